// The proxy in force: the setting, a local proxy found when the direct path was refused, or the
// machine's own proxy variables.
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "sources/net_internal.hpp"

namespace pelorin::sources::net {
namespace {

struct ProxyState {
  std::mutex mu;
  std::string setting;  // normalised, "" for none
  std::string curl;     // the setting in libcurl's form
  std::string found;    // a local proxy that got through, libcurl's form
  std::vector<std::string> local = {
      // The usual listeners of the proxy tools people on filtered networks run.
      "http://127.0.0.1:10809", "socks5h://127.0.0.1:10808", "http://127.0.0.1:7890",
      "socks5h://127.0.0.1:1080"};
};
ProxyState& state() {
  static ProxyState& s = *new ProxyState;
  return s;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const char* env(const char* lower_name, const char* upper_name) {
  const char* v = std::getenv(lower_name);
  if (v && *v) return v;
  v = std::getenv(upper_name);
  if (v && *v) return v;
  return nullptr;
}

bool has_port(std::string_view netloc) {
  auto at = netloc.rfind('@');
  if (at != std::string_view::npos) netloc.remove_prefix(at + 1);
  if (!netloc.empty() && netloc.front() == '[') {
    auto close = netloc.find(']');
    return close != std::string_view::npos && close + 1 < netloc.size() && netloc[close + 1] == ':';
  }
  return netloc.find(':') != std::string_view::npos;
}

}  // namespace

std::string _normalise_proxy(const std::string& url) {
  std::string s(trim(url));
  if (s.empty()) return s;
  if (s.find("://") == std::string::npos) s = "http://" + s;
  return s;
}

std::string _curl_proxy(const std::string& setting) {
  std::string s = _normalise_proxy(setting);
  if (s.empty()) return s;
  auto sep = s.find("://");
  std::string scheme = lower(std::string_view(s).substr(0, sep));
  std::string_view rest = std::string_view(s).substr(sep + 3);
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  bool open = netloc.find('[') != std::string_view::npos;
  bool close = netloc.find(']') != std::string_view::npos;
  if (open != close)
    throw core::Refusal("The proxy address cannot be read: it has an unbalanced [ or ].", s);
  if (netloc.empty()) throw core::Refusal("The proxy address cannot be read: it names no host.", s);
  // libcurl reads socks:// as SOCKS4; the program speaks SOCKS5 to every socks proxy.
  if (scheme == "socks" || scheme == "socks5") return "socks5://" + std::string(netloc);
  if (scheme == "socks5h") return "socks5h://" + std::string(netloc);
  // Any other scheme is a plain HTTP proxy; without a port it is port 80 (libcurl would say 1080).
  return "http://" + std::string(netloc) + (has_port(netloc) ? "" : ":80");
}

void set_proxy(const std::string& url) {
  std::string setting = _normalise_proxy(url);
  std::string curl = _curl_proxy(setting);  // throws before anything changes
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.setting = std::move(setting);
  s.curl = std::move(curl);
  s.found.clear();
}

std::string get_proxy() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.setting;
}

void _found_local_proxy(const std::string& curl_proxy) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.setting.empty()) s.found = curl_proxy;
}

std::vector<std::string> _set_local_proxies(std::vector<std::string> addresses) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  std::swap(s.local, addresses);
  return addresses;
}

std::vector<std::string> _local_proxies() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.local;
}

Route _route_for(const std::string& url) {
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (!s.curl.empty()) return {s.curl, {}};
    if (!s.found.empty()) return {s.found, {}};
  }
  return _machine_route(url);
}

Route _machine_route(const std::string& url) {
  // The machine's own settings, read here rather than by libcurl, which would take socks://
  // for SOCKS4.
  bool https = lower(std::string_view(url).substr(0, 8)) == "https://";
  const char* v = https ? env("https_proxy", "HTTPS_PROXY") : env("http_proxy", "HTTP_PROXY");
  if (!v) v = env("all_proxy", "ALL_PROXY");
  if (!v) return {};
  Route r;
  try {
    r.proxy = _curl_proxy(v);
  } catch (const core::Refusal&) {
    return {};  // an unreadable variable is no proxy
  }
  if (const char* np = env("no_proxy", "NO_PROXY")) r.noproxy = np;
  return r;
}

}  // namespace pelorin::sources::net
