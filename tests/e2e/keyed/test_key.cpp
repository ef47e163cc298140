// The program the update's end-to-end tests drive: the ordinary program with the tests' own
// publisher key in place of the build's, so that manifests a test signs open in it. Linked ahead
// of the core library, these definitions stand in for the library's own _key module; the program
// ./run builds never carries them. The private half lives in tests/e2e/update.test.js.
#include "published/_key.hpp"

namespace pelorin::_key {

std::string_view PUBLIC_KEY() noexcept { return "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664"; }
std::string_view SPARE_KEY() noexcept { return ""; }
std::string_view RETIRED_KEYS() noexcept { return ""; }

const std::vector<MirrorRow>& MIRRORS() {
  static const std::vector<MirrorRow>& rows = *new std::vector<MirrorRow>{};
  return rows;
}

std::string_view MIRROR() noexcept { return {}; }

}  // namespace pelorin::_key
