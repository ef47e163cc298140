// The bars answer: the store's records for one instrument, timeframe and chart clock, sent from
// the stored file as they lie (or rolled up in memory), or a web host's records passed through
// for a market read from the host.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "feeds/livefeed.hpp"
#include "platform/fs.hpp"
#include "server/answer_room.hpp"
#include "server/routes/payloads.hpp"
#include "server/routes/routes_internal.hpp"
#include "store/store.hpp"

namespace pelorin::server {
namespace {

// The live feed as the bars answer sees it; tests put a host of their own in its place.
struct HostSeam {
  std::mutex m;
  routes::BarsHost host;
};
HostSeam& host_seam() {
  static HostSeam& s = *new HostSeam;
  return s;
}
routes::BarsHost host_now() {
  auto& s = host_seam();
  std::lock_guard<std::mutex> lock(s.m);
  return s.host;
}

// Status, then the four headers in their order.
Headers records_head(uint64_t bytes) {
  return {
      {"Content-Type", std::string(OCTET_STREAM)},
      {"Content-Length", std::to_string(bytes)},
      {"X-Bar-Count", std::to_string(bytes / sizeof(store::BAR))},
      {"Cache-Control", "no-store"},
  };
}

// The head and the records in one write.
void send_records(Handler& h, std::string_view bytes) {
  h._answer(200, records_head(bytes.size()), bytes);
}

// A stored stretch, read whole and sent in one call while the answers in flight hold little
// (the usual case: a page or two asking), otherwise straight from its open file a piece at a
// time: however many clients read slowly, the records held stay bounded, not one whole answer
// per client.
void send_stretch(Handler& h, const store::Stretch& s) {
  const uint64_t bytes = uint64_t(s.count()) * sizeof(store::BAR);
  if (bytes == 0) return send_records(h, {});
  if (h._try_room(bytes)) {
    AnswerPages whole{size_t(bytes)};
    const int64_t got = s.bars->read_into(s.lo, s.count(), reinterpret_cast<store::BAR*>(whole.data()));
    return send_records(h, {whole.data(), size_t(got) * sizeof(store::BAR)});
  }
  const platform::File& f = s.bars->file();
  const int64_t from = s.lo * int64_t(sizeof(store::BAR));
  h._answer_pieces(200, records_head(bytes), bytes, [&](uint64_t at, char* into, size_t most) {
    size_t got = 0;
    if (int e = f.read_at(into, most, from + int64_t(at), got)) throw core::OsError::from_errno(e, s.bars->path);
    return got;
  });
}

// The most a rolled window of `limit` candles holds while it is made: the base records read (at
// most store::MOST_SOURCE) and the candles.
uint64_t rolling_bytes(std::string_view tf, const store::Cut& cut, int64_t limit) {
  const int64_t period = store::period_of(tf);
  const int64_t base = period > 0 ? store::stored_seconds(store::_base_for(period, cut)) : 0;
  const int64_t ratio = base > 0 ? std::max<int64_t>(1, period / base) : 1;
  const int64_t source = std::min(store::MOST_SOURCE, (limit + 3) * ratio);
  return uint64_t(source + limit) * sizeof(store::BAR);
}

}  // namespace

void routes::_set_bars_host(BarsHost host) {
  auto& s = host_seam();
  std::lock_guard<std::mutex> lock(s.m);
  s.host = std::move(host);
}

void _bars(Handler& h, const Query& q) {
  const std::string symbol = routes::_upper(routes::_need(q, "symbol"));
  if (!catalog::BY_SYMBOL().count(symbol)) throw core::FileMissing(symbol);
  const std::string tf = q.get("tf", "M1");
  if (!store::canonical(tf)) throw core::FileMissing(tf);
  // A writer killed between the minutes and their timeframes must not leave the chart stale.
  store::repair_on_read(symbol);

  // A market read from the web host, of which nothing is stored here: the host answers, and the
  // query's numbers go to it unread.
  const routes::BarsHost seam = host_now();
  if (seam.remote ? seam.remote(symbol) : livefeed::remote(symbol)) {
    const json::Object meta = store::read_meta(symbol);
    const json::Value* held = meta.find("bars");
    if (!held || !routes::_truthy(*held)) {
      livefeed::BarsAnswer got = seam.bars ? seam.bars(q.items()) : livefeed::bars(q.items());
      if (got.status == 200) {
        send_records(h, got.body);  // unchanged; the count rounds down
        return;
      }
      const int code = (got.status == 401 || got.status == 403 || got.status == 404 || got.status == 429)
                           ? got.status
                           : 503;
      h._json(json::Object{{"error", got.error.empty() ? std::string(livefeed::NOT_NOW) : got.error},
                           {"refused", true}},
              code);
      return;
    }
  }

  const int64_t limit = std::max<int64_t>(std::min<int64_t>(routes::_query_whole(q, "limit", BARS_LIMIT), BARS_MOST), 1);
  const int64_t to = routes::_query_whole(q, "to", BARS_TO);
  const int64_t from = routes::_query_whole(q, "from", 0);
  const store::Cut cut = store::parse_cut(q.get("cut"));
  // A stored stretch goes from its file onto the socket (send_stretch); only candles that must be
  // rolled up are made in memory.
  if (to < from) return send_records(h, {});
  // `from` given pins the start (the replay loading what it will walk through); otherwise the
  // end (a chart drawing the history behind the cursor).
  const bool head = q.has("from");
  const bool direct = catalog::is_direct(symbol);
  const int64_t last = head ? 0 : limit, first = head ? limit : 0;
  if (std::optional<store::Stretch> s = store::window_stored_stretch(symbol, tf, from, to, cut, last, first, direct))
    return send_stretch(h, *s);
  // Rolling holds the base records read and the candles made: room for both is taken first, so a
  // crowd asking for windows waits its turn rather than each holding a copy.
  h._make_room(rolling_bytes(tf, direct ? store::Cut() : cut, limit));
  // Kept for repeats and shared: slow readers of one rolled window hold one copy between them,
  // counted once.
  const auto rolled = store::window_any_shared(symbol, tf, from, to, cut, last, first, direct);
  const uint64_t bytes = rolled->size() * sizeof(store::BAR);
  h._hold_shared(rolled.get(), bytes);
  send_records(h, {reinterpret_cast<const char*>(rolled->data()), size_t(bytes)});
}

}  // namespace pelorin::server
