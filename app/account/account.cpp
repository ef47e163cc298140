// This version has no sales-server client: no pairing is ever started.
#include "account/account.hpp"

#include "core/utf8.hpp"
#include "platform/fs.hpp"
#include "settings/paths.hpp"

namespace pelorin::account {

std::string _token_path() {
  std::string root = paths::_profile_root();
  if (!root.empty() && root.back() != '/') root += '/';
  return root + "account.json";
}

json::Object _held() noexcept {
  try {
    platform::ReadResult got = platform::read_file(_token_path());
    if (got.err || got.bytes.rfind("\xEF\xBB\xBF", 0) == 0 || !core::utf8::valid(got.bytes)) return {};
    json::Value v = json::parse(got.bytes);
    if (!v.is_object()) return {};
    return std::move(v.as_object());
  } catch (...) {  // a session file that cannot be read is no session
    return {};
  }
}

bool google_came_back(const std::string&, const std::string&) noexcept { return false; }

}  // namespace pelorin::account
