#include "desktop/apps.hpp"

#include <algorithm>

namespace pelorin::apps {

std::string _plain_name(std::string_view name) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  std::string out(name);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

json::Object present() {
  json::Object out;
  for (auto k : KNOWN) out[k] = false;
  return out;
}

json::Object open_app(std::string_view name) {
  const std::string plain = _plain_name(name);
  if (std::find(KNOWN.begin(), KNOWN.end(), plain) == KNOWN.end())
    return json::Object{{"ok", false}, {"error", NOT_OFFERED}};
  return json::Object{{"ok", false}, {"error", NOT_HERE}};
}

}  // namespace pelorin::apps
