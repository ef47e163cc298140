#include "download/fetch.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "settings/paths.hpp"

namespace pelorin::fetch {

int64_t _min_free_from(const char* setting) noexcept {
  if (!setting) return DEFAULT_MIN_FREE_GB * GIB;
  std::string_view s(setting);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t gb = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), gb);
  // An unreadable setting must not stop the program from starting: the default holds.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return DEFAULT_MIN_FREE_GB * GIB;
  if (gb > INT64_MAX / GIB / 2) gb = INT64_MAX / GIB / 2;  // twice the figure must still fit
  if (gb < INT64_MIN / GIB / 2) gb = INT64_MIN / GIB / 2;
  return gb * GIB;
}

int64_t MIN_FREE_BYTES() noexcept {
  static const int64_t value = _min_free_from(std::getenv("CORVANE_MIN_FREE_GB"));
  return value;
}

int64_t free_space(const std::optional<std::string>& at) noexcept {
  try {
    std::filesystem::path p = at ? std::filesystem::path(*at) : std::filesystem::path(paths::data_dir());
    std::error_code ec;
    p = std::filesystem::absolute(p, ec);
    if (ec) return 2 * MIN_FREE_BYTES();
    // The store folder may not exist yet: its drive is the first folder on the way up that does.
    for (;;) {
      struct statvfs st{};
      if (::statvfs(p.c_str(), &st) == 0) {
        unsigned __int128 bytes = (unsigned __int128)st.f_bavail * (st.f_frsize ? st.f_frsize : st.f_bsize);
        return bytes > (unsigned __int128)INT64_MAX ? INT64_MAX : int64_t(bytes);
      }
      if (errno != ENOENT && errno != ENOTDIR) return 2 * MIN_FREE_BYTES();
      std::filesystem::path up = p.parent_path();
      if (up.empty() || up == p) return 2 * MIN_FREE_BYTES();
      p = up;
    }
  } catch (...) {
    return 2 * MIN_FREE_BYTES();
  }
}

}  // namespace pelorin::fetch
