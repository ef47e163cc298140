// What the page draws and replays: the instrument list, funding stamps, bars, meta records,
// dollar rates and the ticks of one hour. None looks at the method or reads a body.
//
// A symbol from the query reaches the store (or the tick cache beside it) only when it names a
// catalog instrument: the store finds folders by name, and "../x" must never become a path.
#include "core/errors.hpp"
#include "feeds/livefeed.hpp"
#include "feeds/ticks.hpp"
#include "server/routes/payloads.hpp"
#include "server/routes/routes_internal.hpp"
#include "store/catalog.hpp"
#include "store/store.hpp"

namespace pelorin::server::routes {
namespace {

json::Array names(const auto& list) {
  json::Array out;
  for (std::string_view n : list) out.emplace_back(std::string(n));
  return out;
}

const catalog::Instrument* listed(const std::string& upper) {
  const auto& by = catalog::BY_SYMBOL();
  auto it = by.find(upper);
  return it == by.end() ? nullptr : it->second;
}

}  // namespace

namespace {
// The list as sent, shared by every answer in flight until the rows change: a client that reads
// slowly holds one reference, not a tree and a text of its own, and the text counts once against
// the bound on answers in flight however many send it.
struct ListText {
  std::mutex m;      // guards the two fields
  std::mutex build;  // one build at a time: a crowd arriving at a change builds the list once
  std::string signature;
  std::shared_ptr<const std::string> text;
};
ListText& list_text() {
  static ListText& t = *new ListText;
  return t;
}
std::shared_ptr<const std::string> cached(ListText& t, const std::string& signature) {
  std::lock_guard<std::mutex> lock(t.m);
  return t.text && t.signature == signature ? t.text : nullptr;
}
}  // namespace

void _instruments(Handler& h, const Query&) {
  // Steps settled by another process (the command-line downloader) count from its next answer.
  catalog::refresh_steps();
  ListText& t = list_text();
  std::string signature = _catalog_signature();
  std::shared_ptr<const std::string> text = cached(t, signature);
  if (!text) {
    std::lock_guard<std::mutex> building(t.build);
    signature = _catalog_signature();
    text = cached(t, signature);
    if (!text) {
      json::Object list;
      list.set("instruments", _catalog_payload());
      list.set("groups", names(catalog::GROUPS));
      list.set("timeframes", names(store::TF_ORDER));
      // The tree goes before anything is sent; only the text lives on.
      text = std::make_shared<const std::string>(json::dump_line(json::Value(std::move(list)), true));
      std::lock_guard<std::mutex> lock(t.m);
      t.signature = signature;
      t.text = text;
    }
  }
  h._hold_shared(text.get(), text->size());
  h._send(200, *text, mime_for(".json"));
}

void _funding(Handler& h, const Query& q) {
  const std::string symbol = _upper(q.get("symbol"));
  const catalog::Instrument* inst = listed(symbol);
  json::Array stamps;
  if (inst)
    for (const store::FUNDING& f : store::load_funding(symbol))
      stamps.emplace_back(json::Array{json::Value(int64_t(f.t)), json::Value(double(f.rate))});
  // A market watched on Live alone has its stamps on the web host, not here.
  if (inst && stamps.empty() && livefeed::remote(symbol))
    if (auto host = livefeed::funding(symbol)) stamps = std::move(*host);
  json::Object answer;
  answer.set("symbol", symbol);
  answer.set("market", inst ? inst->market : std::string());
  answer.set("published", inst != nullptr && inst->funded);
  answer.set("stamps", std::move(stamps));
  h._json(answer);
}

void _meta(Handler& h, const Query& q) {
  const std::string& symbol = _need(q, "symbol");
  // Unchanged to the store, which finds the folder by name; a name of no instrument has none.
  if (!listed(_upper(symbol))) {
    h._json(json::Object{});
    return;
  }
  store::repair_on_read(symbol);
  h._json(store::read_meta(symbol));
}

void _rate_route(Handler& h, const Query& q) {
  const std::string& quote = _need(q, "quote");
  const std::string& at_text = _need(q, "at");
  const int64_t at = _query_whole(q, "at", 0);
  json::Object got = _rate(quote, at);
  const json::Value* exact = got.find("exact");
  if (!(exact && exact->is_bool() && exact->as_bool()) && livefeed::watches_any()) {
    // The host is asked only for an account that watches markets from it, with `at` as sent.
    if (auto live = livefeed::rate(quote, at_text)) {
      h._json(*live);
      return;
    }
  }
  h._json(got);
}

void _live_which(Handler& h, const Query& q) { h._json(livefeed::which_all(q.get("fresh") == "1")); }

void _live(Handler& h, const Query& q) {
  auto [status, answer] = livefeed::live(q.get("symbol"), q.get("since", "0"));
  h._json(answer, status);
}

void _ticks(Handler& h, const Query& q) {
  const std::string& symbol = _need(q, "symbol");
  (void)_need(q, "at");
  const int64_t at = _query_whole(q, "at", 0);
  ticks::TickReply got;
  if (listed(_upper(symbol))) {
    got = ticks::get(symbol, at);
  } else {
    if (at < 0 || at >= ticks::WHEN_LIMIT) throw core::Refusal(std::string(NOT_READABLE));
    got.symbol = _upper(symbol);
    got.hour = at - at % ticks::HOUR;
    got.how = "this instrument has no tick source";
  }
  if (!got.rows || got.rows->empty()) {
    h._json(json::Object{{"symbol", got.symbol},
                         {"hour", got.hour},
                         {"ticks", got.ticks},
                         {"how", got.how},
                         {"bytes", 0}});
    return;
  }
  const std::vector<store::TICK>& rows = *got.rows;
  std::string_view bytes(reinterpret_cast<const char*>(rows.data()), rows.size() * sizeof(store::TICK));
  h._answer(200,
            Headers{{"Content-Type", std::string(OCTET_STREAM)},
                    {"Content-Length", std::to_string(bytes.size())},
                    {"X-Tick-Count", std::to_string(rows.size())},
                    {"X-Tick-Hour", std::to_string(got.hour)},
                    {"Cache-Control", "no-store"}},
            bytes);
}

}  // namespace pelorin::server::routes
