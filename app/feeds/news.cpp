// Stand-in: the calendar module replaces this file.
#include "feeds/news.hpp"

#include "settings/paths.hpp"

namespace pelorin::news {

json::Object refresh() noexcept { return json::Object{{"ok", true}, {"changed", false}}; }

void keep_current() noexcept {}

std::string path() {
  std::string root = paths::root();
  if (!root.empty() && root.back() != '/') root += '/';
  return root + "news.json";
}

}  // namespace pelorin::news
