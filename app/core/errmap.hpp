// The one place errno becomes the Windows error number the program's rules are written in.
#pragma once
#include <optional>

namespace pelorin::core {

// ENOSPC -> 112, EACCES/EPERM -> 5, EBUSY/ETXTBSY -> 32 (sharing violation), ENOENT -> 2,
// ENOTDIR -> 3, ENODEV/ENXIO -> 21 (drive not ready), EROFS -> 19, EEXIST -> 183; others none.
std::optional<int> winerror_from_errno(int err) noexcept;

}  // namespace pelorin::core
