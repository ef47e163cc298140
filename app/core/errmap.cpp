/*
 * Maps errno values to Windows numbers with a plain switch; some share one number, as EDQUOT and
 * ENOSPC do, so the errno can't be recovered. Unlisted values, 0 included, give nullopt.
 */
#include "core/errmap.hpp"

#include <cerrno>

namespace pelorin::core {

std::optional<int> winerror_from_errno(int err) noexcept {
  switch (err) {
    case ENOSPC: return 112;
    case EDQUOT: return 112;
    case EACCES: return 5;
    case EPERM: return 5;
    case EBUSY: return 32;
    case ETXTBSY: return 32;
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case ENODEV: return 21;
    case ENXIO: return 21;
    case EROFS: return 19;
    case EEXIST: return 183;
    case EIO: return 1117;
    case ENAMETOOLONG: return 206;
    default: return std::nullopt;
  }
}

}  // namespace pelorin::core
