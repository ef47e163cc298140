// This version holds no indicator scripts: every name is a missing file.
#include "scripts/custom.hpp"

#include "core/errors.hpp"

namespace pelorin::custom {

std::string read(const std::string& name) { throw core::FileMissing(name); }

std::string redeem(const std::string&) { throw core::FileMissing("that address is not good any more"); }

}  // namespace pelorin::custom
