/*
 * Packs, checks, stores and fetches the signed list of servers. A blob is the magic, a two-byte
 * length, the JSON body and a 64-byte signature; build writes that form and parse accepts it only
 * after the publisher's signature holds. refresh returns the held copy while it is fresh,
 * otherwise asks the built-in mirrors in turn, passes each answer through parse and stores the
 * first one not older than the held list. The stored file in the profile folder is the state that
 * lasts between calls, and its fetched stamp is set here, not by the publisher.
 */
#include "published/endpoints.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>

#include "core/errors.hpp"
#include "platform/fs.hpp"
#include "published/ed25519.hpp"
#include "published/endpoints_internal.hpp"
#include "published/whole.hpp"
#include "settings/paths.hpp"
#include "sources/net.hpp"

namespace pelorin::endpoints {
namespace {

// An empty function means the system clock.
struct Clock {
  std::mutex m;
  std::function<double()> now;
};
Clock& clock_seam() {
  static Clock& c = *new Clock;
  return c;
}

double now() {
  std::function<double()> f;
  {
    std::lock_guard hold(clock_seam().m);
    // Copied under the lock and called outside it, so a replacement clock may itself call
    // _set_clock without a deadlock.
    f = clock_seam().now;
  }
  if (f) return f();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Orders object keys at every depth so that equal content gives one text whatever order it was
// built in. Arrays keep their order, which carries meaning.
json::Value sorted(const json::Value& v) {
  if (v.is_array()) {
    json::Array out;
    for (const auto& e : v.as_array()) out.push_back(sorted(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<const json::Object::Item*> items;
  for (const auto& item : v.as_object()) items.push_back(&item);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  json::Object out;
  for (auto* item : items) out.set(item->first, sorted(item->second));
  return out;
}

using json::truthy;

// The issued stamp of a list: 0 when missing or null; nullopt for anything but a whole number of
// seconds that an int64 holds. A stamp such as 1e300 would outrank every later list for good.
std::optional<int64_t> issued(const json::Object& list) {
  const json::Value* v = list.find("issued");
  if (!v || v->is_null()) return 0;
  if (v->is_int()) return v->as_int();
  if (!v->is_double()) return std::nullopt;
  const double d = v->as_double();
  // The range is tested before the cast, which is undefined for values that do not fit. The
  // negated form also turns away NaN, and the upper bound is exclusive because 2^63 itself is one
  // too many. So 1700.0 gives 1700, while 1700.5 gives nullopt.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d)) return std::nullopt;
  return int64_t(d);
}

}  // namespace

void _set_clock(std::function<double()> f) {
  std::lock_guard hold(clock_seam().m);
  clock_seam().now = std::move(f);
}

std::string _sorted_compact(const json::Value& v) { return json::dump_compact(sorted(v)); }

// Neither signs nor checks: the signature has to be made over exactly the text of _sorted_compact,
// as parse verifies those bytes.
std::string build(const json::Value& body, std::string_view signature) {
  const std::string text = _sorted_compact(body);
  if (text.size() > 65535) throw core::Refusal("a server list body is at most 65535 bytes");
  std::string out(MAGIC);
  // High byte first: a body of 300 bytes is written as 0x01 0x2c, and 65535 is the most two bytes
  // can hold.
  out.push_back(char(text.size() >> 8));
  out.push_back(char(text.size() & 0xff));
  out += text;
  out += signature;
  return out;
}

json::Object parse(std::string_view blob) {
  if (ed25519::PUBLIC_KEY().empty())
    throw core::Refusal("this build has no publisher key and cannot check the list");
  if (blob.size() < 6 || blob.substr(0, 4) != MAGIC) throw core::Refusal("that is not a server list");
  const size_t n = (size_t(uint8_t(blob[4])) << 8) | uint8_t(blob[5]);
  // Must come before the slices below, which rely on the full length. A body of 300 bytes needs a
  // blob of at least 370.
  if (blob.size() < 6 + n + 64) throw core::Refusal("that server list is incomplete");
  const std::string_view body = blob.substr(6, n), signature = blob.substr(6 + n, 64);
  // Checked before the JSON is parsed, so text that nobody signed never reaches the parser.
  if (!ed25519::publisher_signed(body, signature)) throw core::Refusal("that server list was not published by us");
  json::Value v = json::parse(body);
  if (!v.is_object()) throw core::Failure("the server list's body is not an object");
  json::Object list = std::move(v.as_object());
  const json::Value* servers = list.find("servers");
  if (!servers || !servers->is_array() || servers->as_array().empty())
    throw core::Refusal("that server list is empty");
  for (const auto& e : servers->as_array()) {
    if (!e.is_object() || !truthy(e.get("id")) || !truthy(e.get("url")))
      throw core::Refusal("that server list has a malformed entry");
    const json::Value& url = *e.get("url");
    // A url that is not a string is turned into its JSON text, which cannot start with http, and
    // so is refused below.
    const std::string text = url.is_string() ? url.as_string() : json::dump_line(url);
    if (!text.starts_with("http://") && !text.starts_with("https://"))
      throw core::Refusal("that server list names something that is not a URL");
  }
  // refresh dereferences the issued stamp of a parsed list without a test and depends on this
  // refusal.
  if (!issued(list)) throw core::Refusal("that server list's issued time is not a whole number of seconds");
  return list;
}

std::string _cache_path() { return paths::_profile_root() + "/servers.json"; }

// A missing, unreadable or malformed file all read as nothing held, which sends refresh to the
// mirrors.
std::optional<json::Object> cached() noexcept {
  try {
    platform::ReadResult r = platform::read_file(_cache_path());
    if (r.err) return std::nullopt;
    json::Value v = json::parse(r.bytes);
    if (!v.is_object() || !v.as_object().contains("servers")) return std::nullopt;
    return std::move(v.as_object());
  } catch (...) {
    return std::nullopt;
  }
}

// Failing to store is not reported; refresh still returns the list, and a later call simply
// fetches again.
void _remember(const json::Object& data) noexcept {
  try {
    if (paths::make_folder(paths::_profile_root(), 0700) != 0) return;
    paths::write_aside(_cache_path(), json::dump_pretty(data));
  } catch (...) {
  }
}

std::optional<json::Object> refresh(bool force) {
  std::optional<json::Object> held = cached();
  if (held && !force) {
    const json::Value* f = held->find("fetched");
    // A missing or null stamp stays 0, which makes the list look very old and leads to a fetch.
    int64_t fetched = 0;
    if (f && !f->is_null()) {
      auto n = published::whole(*f);
      if (!n) throw core::Failure("the held server list's fetched is not a number");
      fetched = *n;
    }
    // A stamp far ahead of the clock (a clock once set wrong) would otherwise stop every refresh.
    const double age = now() - double(fetched);
    if (age < TTL && age > -TTL) return held;
  }
  // A held stamp this copy would refuse (stored by an older copy) orders nothing: a list that
  // verifies now replaces it rather than being held off by it for good.
  const int64_t held_issued = held ? issued(*held).value_or(0) : 0;
  for (const auto& m : paths::baked_mirrors()) {
    json::Object list;
    try {
      std::string base = m.url;
      while (!base.empty() && base.back() == '/') base.pop_back();
      list = parse(sources::net::fetch(base + "/" + std::string(FILE),
                                       {.timeout = 20, .attempts = 1, .most = 1048576}));
    } catch (...) {
      // Whatever goes wrong with one mirror, from the network to a refused list, only moves on to
      // the next.
      continue;
    }
    // Keeps a mirror that lags behind from replacing a newer list, even when force is set. An
    // equal stamp passes, which renews the fetched time.
    if (held && *issued(list) < held_issued) continue;
    list.erase("fetched");
    list.set("fetched", int64_t(now()));
    _remember(list);
    return list;
  }
  // No mirror gave a usable list: the held one is returned even if stale, or nullopt when there is
  // none.
  return held;
}

}  // namespace pelorin::endpoints
