// What the build carries of the publisher: its Ed25519 keys and the compiled-in history servers.
//
// Generated from the CMake cache variables PELORIN_PUBLIC_KEY, PELORIN_SPARE_KEY,
// PELORIN_RETIRED_KEYS and PELORIN_MIRRORS (see README). All empty by default: such a build has no
// published history and refuses every signed list. Constant data; any thread.
#pragma once

#include <string_view>
#include <vector>

namespace pelorin::_key {

struct MirrorRow {
  std::string_view id, name, url;
};

// The main and spare key as 64 hex digits ("" when none); the retired main keys as one text of
// whitespace-separated words, as configured.
std::string_view PUBLIC_KEY() noexcept;
std::string_view SPARE_KEY() noexcept;
std::string_view RETIRED_KEYS() noexcept;
// The compiled-in servers in order of preference, and the first one's address alone.
const std::vector<MirrorRow>& MIRRORS();
std::string_view MIRROR() noexcept;

}  // namespace pelorin::_key
