// Which version this copy is, and the one way versions are compared.
//
// VERSION is set once, as the CMake project version; the installer, the update manifest and the
// running program all read this one value. A version is major.minor.patch; odd text reads as
// 0 where it does not read, so it sorts oldest and is never newer. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "build_config.hpp"

namespace pelorin::version {

inline constexpr std::string_view VERSION = build::VERSION;

using Tuple = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// The first three dot-separated parts as whole numbers (sign and blanks allowed); a part that is
// missing or does not read counts 0. An empty text stands for VERSION. Never raises.
Tuple as_tuple(std::string_view text = "") noexcept;
// `offered` is later than `than` (VERSION when empty; an empty `offered` stands for VERSION too).
bool newer(std::string_view offered, std::string_view than = "") noexcept;

}  // namespace pelorin::version
