#include "core/errors.hpp"

#include <cstring>

#include "core/errmap.hpp"

namespace pelorin::core {

OsError OsError::from_errno(int err, std::string filename, std::string filename2, std::source_location where) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant returns the text
  return OsError(err, text, std::move(filename), std::move(filename2), winerror_from_errno(err), where);
}

}  // namespace pelorin::core
