// The configuration payload, the offered list and the instrument rows, and the conversion rate.
#include "server/routes/payloads.hpp"


#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cmath>
#include <optional>
#include <utility>

#include "core/civil.hpp"
#include "core/errors.hpp"
#include "core/thread.hpp"
#include "download/fetch.hpp"
#include "platform/fs.hpp"
#include "published/endpoints.hpp"
#include "published/portable.hpp"
#include "settings/paths.hpp"
#include "server/routes/routes_internal.hpp"
#include "settings/version.hpp"
#include "sources/net.hpp"
#include "store/store.hpp"
#include "update/update.hpp"

namespace pelorin::server {
namespace {

// Builds the configuration payload, the instrument rows and the dollar rates the routes send.
// available() returns the last offered list at once and, when it is old, starts _refresh_available
// on a thread, which asks the servers through _index_from_any and stores the result with a raised
// version. _catalog_payload joins the catalog, that list and the records on disk into rows, while
// _catalog_signature sums up the same inputs so that a cached text can be told from a stale one.
// The offered list is shared state and is touched only under _available_lock.
struct PayloadClock {
  std::mutex m;
  std::function<double()> now;
};
PayloadClock& payload_clock() {
  static PayloadClock& c = *new PayloadClock;
  return c;
}

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double payload_now() {
  auto& c = payload_clock();
  std::function<double()> f;
  {
    std::lock_guard<std::mutex> lock(c.m);
    // Copied under the lock and called outside it, so a clock function that is slow or sets the
    // clock again cannot block on this mutex.
    f = c.now;
  }
  return f ? f() : wall_now();
}

using core::days_from_civil;

// "YYYY-MM" into its year and month; false for any other text.
bool year_month(std::string_view s, int& year, int& month) noexcept {
  // The length test comes first: the fixed positions read below exist only in a text of seven
  // characters.
  if (s.size() != 7 || s[4] != '-') return false;
  for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u})
    if (s[i] < '0' || s[i] > '9') return false;
  year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  month = (s[5] - '0') * 10 + (s[6] - '0');
  // "2024-13" fails here with year and month already written, so callers may use the two only
  // after a true result.
  return month >= 1 && month <= 12;
}

// A whole figure as an integer, so 5 reads 5 and not 5.0; others as they are.
json::Value figure(double v) {
  // The bound lies below 2^53, where a double still holds each whole number exactly, so the cast
  // loses nothing; 2.5, NaN and infinities stay doubles.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9e15) return json::Value(int64_t(v));
  return json::Value(v);
}

// An entry's count: the value unless it is absent, null or zero.
json::Value count_or_zero(const json::Object* entry, std::string_view key) {
  if (!entry) return 0;
  const json::Value* v = entry->find(key);
  if (!v || v->is_null()) return 0;
  if (v->is_number() && v->as_double() == 0) return 0;
  return *v;
}

json::Value value_or_null(const json::Object* entry, std::string_view key) {
  if (!entry) return nullptr;
  const json::Value* v = entry->find(key);
  return v ? *v : json::Value(nullptr);
}

json::Value meta_or(const json::Object& meta, std::string_view key, json::Value dflt) {
  const json::Value* v = meta.find(key);
  return v ? *v : std::move(dflt);
}

}  // namespace

// ---- the configuration payload ----------------------------------------------------------------

json::Object _config_payload() {
  const std::string data = paths::data_dir();
  json::Object p;
  p.reserve(12);
  p.set("standing", update::standing());
  p.set("sessions_dir", paths::sessions_dir());
  p.set("free", fetch::free_space(data));
  p.set("history_unplugged", paths::_drive_gone(data));
  p.set("frozen", paths::FROZEN);
  p.set("heartbeat", heartbeat().to_json());
  const std::string file = paths::config_file();
  p.set("config_file", file);
  p.set("config_exists", platform::is_file(file));
  p.set("proxy", sources::net::get_proxy());
  p.set("mirror", paths::mirror());
  p.set("version", std::string(version::VERSION));
  p.set("language", paths::language());
  return p;
}

// ---- the offered list -------------------------------------------------------------------------

Available& _available() {
  static Available& a = *new Available;
  return a;
}

std::mutex& _available_lock() {
  static std::mutex& m = *new std::mutex;
  return m;
}

// Never waits for the network: the caller gets a copy of what is held, which is empty until the
// first refresh has ended.
std::map<std::string, json::Object, std::less<>> available() {
  std::map<std::string, json::Object, std::less<>> copy;
  bool due = false;
  {
    std::lock_guard<std::mutex> lock(_available_lock());
    Available& a = _available();
    copy = a.by_symbol;
    // The test and the flag under one hold: two callers never both start a refresh.
    due = wall_now() - a.at >= AVAILABLE_TTL && !a.fetching;
    if (due) a.fetching = true;
  }
  if (due) {
    try {
      core::start_thread("offered-list", [] { _refresh_available(); });
    } catch (...) {
      std::lock_guard<std::mutex> lock(_available_lock());
      // No thread will clear the flag in this case; left set, it would keep any later refresh from
      // starting.
      _available().fetching = false;
    }
  }
  return copy;
}

namespace {

struct IndexTimeouts {
  std::mutex m;
  double single = 30, race = 45;
};
IndexTimeouts& index_timeouts() {
  static IndexTimeouts& t = *new IndexTimeouts;
  return t;
}

}  // namespace

void _set_index_timeouts(double single, double race) {
  std::lock_guard<std::mutex> lock(index_timeouts().m);
  index_timeouts().single = single;
  index_timeouts().race = race;
}

std::mutex& _endpoints_asking() {
  static std::mutex& m = *new std::mutex;
  return m;
}

void _refresh_endpoints() noexcept {
  // Whoever finds the lock taken leaves at once, as a refresh is already being made; waiting would
  // only ask again straight after it.
  std::unique_lock<std::mutex> asking(_endpoints_asking(), std::try_to_lock);
  if (!asking.owns_lock()) return;
  try {
    (void)endpoints::refresh();
  } catch (...) {
  }
}

std::pair<paths::MirrorEntry, json::Object> _index_from_any() {
  try {
    // Nothing waits for this thread. The server order is read right below, so a list it brings in
    // may count only from a later call.
    core::start_thread("server-list", [] { _refresh_endpoints(); });
  } catch (...) {
  }
  const std::vector<paths::MirrorEntry> servers = paths::mirror_order();
  if (servers.empty()) throw core::Refusal("there is no history server address in this build");
  double single, race;
  {
    std::lock_guard<std::mutex> lock(index_timeouts().m);
    single = index_timeouts().single;
    race = index_timeouts().race;
  }
  // A single server is asked on the caller's thread, and its error goes straight to the caller.
  if (servers.size() == 1) {
    json::Object index = portable::mirror_index(servers[0].url, single, 2);
    paths::remember_mirror(servers[0].id);
    return {servers[0], std::move(index)};
  }
  // Every server at once: a blocked one costs nothing while another answers. The queue outlives
  // this call, since the workers that lose the race still put their answers on it.
  struct Answer {
    bool ok;
    paths::MirrorEntry server;
    json::Object index;
    std::exception_ptr error;
  };
  struct Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Answer> answers;
  };
  auto queue = std::make_shared<Queue>();
  size_t started = 0;
  std::exception_ptr first_error;
  for (const auto& server : servers) {
    try {
      core::start_thread("index-race", [queue, server, race] {
        Answer a{false, server, {}, nullptr};
        try {
          a.index = portable::mirror_index(server.url, race, 1);
          a.ok = true;
        } catch (...) {
          a.error = std::current_exception();
        }
        // Each started worker puts exactly one answer here, a failure included; the loop below
        // counts on that and would wait forever for a missing one.
        std::lock_guard<std::mutex> lock(queue->m);
        queue->answers.push_back(std::move(a));
        queue->cv.notify_all();
      });
      // Counts only threads that did start. One that could not leaves its error in first_error and
      // no answer to wait for.
      ++started;
    } catch (...) {
      if (!first_error) first_error = std::current_exception();
    }
  }
  for (size_t taken = 0; taken < started; ++taken) {
    Answer a;
    {
      std::unique_lock<std::mutex> lock(queue->m);
      // The condition is tested before sleeping, so an answer queued before this wait began is not
      // missed.
      queue->cv.wait(lock, [&] { return !queue->answers.empty(); });
      a = std::move(queue->answers.front());
      queue->answers.pop_front();
    }
    // The first good index wins, in order of arrival and not of the server list; the threads still
    // asking are left to finish.
    if (a.ok) {
      paths::remember_mirror(a.server.id);
      return {a.server, std::move(a.index)};
    }
    if (!first_error) first_error = a.error;
  }
  // Never null here: with two or more servers and no good answer, each has left an error, from its
  // start or from its request.
  std::rethrow_exception(first_error);
}

void _refresh_available() noexcept {
  std::map<std::string, json::Object, std::less<>> got;
  try {
    json::Object index = _index_from_any().second;
    if (const json::Value* list = index.find("instruments"); list && list->is_array()) {
      for (const auto& e : list->as_array()) {
        if (!e.is_object()) continue;
        const json::Value* s = e.get("symbol");
        if (s && s->is_string()) got[s->as_string()] = e.as_object();  // a later entry wins
      }
    }
  } catch (...) {
    // A failure part way counts as no list at all, so a half-read index is never stored.
    got.clear();
  }
  try {
    std::lock_guard<std::mutex> lock(_available_lock());
    Available& a = _available();
    const double now = wall_now();
    // After an empty result the time is set back so that the list falls due again in
    // AVAILABLE_RETRY seconds and not after the full AVAILABLE_TTL. This must read `got` before
    // the move below empties it.
    a.at = got.empty() ? now - (AVAILABLE_TTL - AVAILABLE_RETRY) : now;
    a.by_symbol = std::move(got);
    a.fetching = false;
    // Raised on each refresh, even one that brought the same entries, which changes the catalog
    // signature.
    ++a.version;
  } catch (...) {
  }
}

// ---- instrument rows --------------------------------------------------------------------------

void _set_payload_clock(std::function<double()> now) {
  auto& c = payload_clock();
  std::lock_guard<std::mutex> lock(c.m);
  // An empty function brings the system clock back. This clock drives the signature and the
  // estimates; the age of the offered list runs on wall_now().
  c.now = std::move(now);
}

// Any failure, an unreadable data folder included, gives an empty set, so the instruments then
// show as not held.
std::set<std::string, std::less<>> _downloaded() noexcept {
  std::set<std::string, std::less<>> out;
  try {
    const std::string dir = paths::data_dir();
    platform::Listing listing = platform::list_dir(dir);
    if (listing.err) return {};
    for (const auto& e : listing.entries) {
      // A link to a folder counts as a folder.
      if (e.kind != platform::Kind::Folder &&
          !(e.kind == platform::Kind::Link && platform::is_folder(dir + "/" + e.name)))
        continue;
      std::string symbol = store::symbol_for_folder(e.name);
      // Upper case, because the rows look held symbols up by their catalog spelling.
      if (!symbol.empty()) out.insert(routes::_upper(symbol));
    }
  } catch (...) {
    return {};
  }
  return out;
}

std::string _catalog_signature() {
  std::string sig = paths::data_dir();
  // Whole seconds, because the estimates carry the current second as their last stamp; a text
  // built in one second therefore does not match in the next.
  sig += '\n' + std::to_string(int64_t(std::trunc(payload_now())));
  {
    std::lock_guard<std::mutex> lock(_available_lock());
    const Available& a = _available();
    // The time counts as well as the version: _mirror_post resets it without raising the version.
    sig += '\n' + std::to_string(a.version) + ' ' + std::to_string(a.at) + ' ' + std::to_string(a.by_symbol.size());
  }
  sig += '\n' + std::to_string(catalog::steps_version());
  for (const std::string& symbol : _downloaded()) {
    // Before the record is looked at: a repaired one is what the list must show.
    store::repair_on_read(symbol);
    // Time and size stand for the record's content, which spares reading each one. The set is
    // sorted, so unchanged records give the same text.
    const platform::PathInfo meta = platform::what_is(store::meta_path(symbol));
    sig += '\n' + symbol + ' ' + std::to_string(meta.mtime_ns) + ' ' + std::to_string(meta.size);
  }
  return sig;
}

json::Object _estimated(const catalog::Instrument& inst, double mb_per_year) {
  const double now = payload_now();
  const store::DateTime today = store::from_unix(now);
  int64_t first_day = days_from_civil(inst.first_year, 1, 1);
  int64_t last_day = days_from_civil(today.year, today.month, today.day);
  int y = 0, m = 0;
  if (year_month(inst.first_month, y, m)) {
    first_day = days_from_civil(y, m, 1);
    // Day 28 exists in every month, so no month length is needed. Without a readable first_month
    // this is not reached, and the span runs from 1 January of first_year to today.
    if (year_month(inst.last_month, y, m)) last_day = days_from_civil(y, m, 28);
  }
  // From 2020-01-01 to 2024-01-01 is 1461 days, so 4.0 years; at 10 MB a year that makes 40000000
  // bytes. The floor of 0.1 keeps a span that is empty or runs backwards from giving zero or
  // negative figures.
  const double years = std::max(0.1, double(last_day - first_day) / 365.25);
  const double per_year = catalog::is_direct_group(inst.group) ? 525600.0 : 333000.0;
  json::Object e;
  e.set("bytes", int64_t(std::trunc(mb_per_year * 1000000.0 * years)));
  e.set("bars", int64_t(std::trunc(per_year * years)));
  e.set("first", store::to_unix(store::DateTime{inst.first_year, 1, 1, 0, 0, 0}));
  e.set("last", int64_t(std::trunc(now)));
  return e;
}

json::Array _catalog_payload() {
  const int this_year = store::from_unix(payload_now()).year;
  const auto offered = available();
  const auto held = _downloaded();
  const auto& all = catalog::INSTRUMENTS();
  json::Array rows;
  rows.reserve(all.size());
  for (const auto& listed : all) {
    // Every value comes from get(): a row whose step the catalog lacks shows the remembered one.
    const catalog::Instrument inst = catalog::get(listed.symbol);
    // The record is read only for symbols with a folder; the others take the defaults below, such
    // as 0 bars and a null first stamp.
    const json::Object meta = held.count(inst.symbol) ? store::read_meta(inst.symbol) : json::Object{};
    const catalog::Cost cost = catalog::cost_per_year(inst);
    const bool direct = catalog::is_direct(inst.symbol);
    json::Object estimate;
    // Points into `estimate` or `offered`, both of which outlive the row being built; null means
    // nobody offers the instrument.
    const json::Object* entry = nullptr;
    // A direct instrument shows its estimate even when a server's index lists it too.
    if (direct) {
      estimate = _estimated(inst, cost.mb_per_year);
      entry = &estimate;
    } else if (auto it = offered.find(inst.symbol); it != offered.end()) {
      entry = &it->second;
    }
    json::Object r;
    r.reserve(28);
    r.set("offered", entry != nullptr);
    r.set("direct", direct);
    r.set("offered_bytes", count_or_zero(entry, "bytes"));
    r.set("offered_bars", count_or_zero(entry, "bars"));
    r.set("offered_first", value_or_null(entry, "first"));
    r.set("offered_last", value_or_null(entry, "last"));
    r.set("ticks_from", value_or_null(entry, "ticks_from"));
    r.set("mb_per_year", figure(cost.mb_per_year));
    r.set("seconds_per_year", figure(cost.seconds_per_year));
    r.set("seconds_floor", figure(cost.seconds_floor));
    // Both end years count: 2020 to 2024 gives 5. A first year still ahead gives 1.
    r.set("years_available", std::max(1, this_year - inst.first_year + 1));
    r.set("symbol", inst.symbol);
    r.set("name", inst.name);
    r.set("group", inst.group);
    r.set("point", inst.point);
    r.set("digits", inst.digits);
    r.set("contract", figure(inst.contract));
    r.set("quote", inst.quote);
    r.set("market", inst.market);
    r.set("sibling", inst.sibling);
    r.set("funded", inst.funded);
    r.set("first_year", inst.first_year);
    r.set("bars", meta_or(meta, "bars", 0));
    r.set("first", meta_or(meta, "first", nullptr));
    r.set("last", meta_or(meta, "last", nullptr));
    r.set("has_spread", meta_or(meta, "has_spread", false));
    r.set("bytes", meta_or(meta, "bytes", 0));
    r.set("counts", meta_or(meta, "counts", json::Object{}));
    rows.emplace_back(std::move(r));
  }
  return rows;
}

// ---- the conversion rate ----------------------------------------------------------------------

json::Object _rate(std::string_view quote_in, int64_t at) {
  std::string quote = routes::_upper(quote_in);
  if (quote.empty()) quote = "USD";
  if (quote == "USD") return json::Object{{"quote", quote}, {"rate", 1.0}, {"exact", true}, {"via", ""}};
  constexpr int64_t DAY = 86400, WEEK = 604800;
  // Plain division rounds toward zero and would put times before 1970 in the wrong day: 90000
  // gives 86400, and -1 gives -86400.
  const int64_t day = (at >= 0 ? at / DAY : -((-at + DAY - 1) / DAY)) * DAY;  // toward the past
  // The order matters below: the first pair prices the currency in dollars and is used as it is,
  // the second is turned over, so USDJPY at 150 gives 1/150.
  const std::string pairs[2] = {quote + "USD", "USD" + quote};
  const auto& known = catalog::BY_SYMBOL();
  std::optional<std::pair<std::string, int64_t>> stale;
  for (int i = 0; i < 2; ++i) {
    const std::string& pair = pairs[i];
    if (!known.count(pair)) continue;
    // The last minute that opens before the day begins; the 00:00 minute itself never counts.
    std::vector<store::BAR> last = store::window(pair, "M1", 0, day - 1, 1);
    if (last.empty()) continue;
    const store::BAR& b = last.back();
    const double price = double(b.c) * catalog::get(pair).point;
    // Written this way round so that NaN is refused along with zero, which would otherwise be
    // divided by below.
    if (!(price > 0)) continue;
    // A close up to exactly a week old still counts. An older one is only noted, the first such
    // pair winning, and the other pair gets its chance.
    if (day - int64_t(b.t) > WEEK) {
      if (!stale) stale.emplace(pair, int64_t(b.t));
      continue;
    }
    return json::Object{{"quote", quote},
                        {"rate", i == 0 ? price : 1.0 / price},
                        {"exact", true},
                        {"via", pair},
                        {"at", int64_t(b.t)}};
  }
  // With "exact" false the 1.0 is no price, and "needs" names the pair whose history is lacking. A
  // pair with old bars is named before one with none.
  if (stale)
    return json::Object{{"quote", quote}, {"rate", 1.0},           {"exact", false},
                        {"via", ""},      {"needs", stale->first}, {"at", stale->second}};
  return json::Object{{"quote", quote},
                      {"rate", 1.0},
                      {"exact", false},
                      {"via", ""},
                      {"needs", known.count(pairs[0]) ? pairs[0] : pairs[1]}};
}

}  // namespace pelorin::server
