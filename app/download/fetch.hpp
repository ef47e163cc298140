// The download core. For now it holds only the free-space figures every download and the
// configuration answer share; the jobs, plans and manifests arrive with the downloads.
//
// Threads: any. MIN_FREE_BYTES() is read from the environment once, on first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelorin::fetch {

inline constexpr int64_t GIB = 1073741824;
inline constexpr int64_t DEFAULT_MIN_FREE_GB = 8;

// The free space a download keeps on the store's drive: CORVANE_MIN_FREE_GB (a whole number of
// GiB, blanks around it allowed; unset or unreadable gives 8) times 1 GiB. Fixed at first use.
int64_t MIN_FREE_BYTES() noexcept;
// The same rule on a given setting text (nullptr: unset). For tests and for MIN_FREE_BYTES.
int64_t _min_free_from(const char* setting) noexcept;

// Free bytes (available to this user) on the drive holding `at`, by default paths::data_dir(),
// measured at the nearest existing folder on the way up. When the system cannot tell, twice
// MIN_FREE_BYTES(). Never raises.
int64_t free_space(const std::optional<std::string>& at = std::nullopt) noexcept;

}  // namespace pelorin::fetch
