// Seams of the route table for its own tests and benchmarks. Not for other modules.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "feeds/livefeed.hpp"
#include "server/server.hpp"

namespace pelorin::server::routes {

// The sentence of a family whose part of the program is not in this build yet.
inline constexpr std::string_view NOT_YET = "That is not available in this version yet.";
inline constexpr std::string_view NOT_READABLE = "That was not readable.";

// A whole decimal number: ASCII blanks around it allowed, an optional sign, digits. nullopt for
// anything else. `overflow` (when given) is set for a number past 64 bits, which then answers
// nullopt too.
std::optional<int64_t> _whole_text(std::string_view text, bool* overflow = nullptr) noexcept;
// The query value `name` as a whole number, `dflt` when absent; a refusal naming the text when it
// does not read.
int64_t _query_whole(const Query& q, std::string_view name, int64_t dflt);
// The query value `name`; core::MissingItem naming the key when absent.
const std::string& _need(const Query& q, std::string_view name);
// Whether a value counts as given: null, false, 0, "", [] and {} count as empty.
bool _truthy(const json::Value& v) noexcept;
// The text of a value: a string as it is, anything else as its one-line JSON.
std::string _text_form(const json::Value& v);
// Upper case of ASCII letters; everything else unchanged.
std::string _upper(std::string_view s);

// The log rows a page event becomes: fields from `d` and the row's other keys, names that clash
// with the row's own columns given a trailing "_".
json::Object _event_fields(const json::Object& row);

// The web host as the bars answer asks it (empty members: the live feed's own answers).
struct BarsHost {
  std::function<bool(std::string_view symbol)> remote;
  std::function<livefeed::BarsAnswer(const std::vector<std::pair<std::string, std::string>>& q)> bars;
};
void _set_bars_host(BarsHost host);

// ---- the branches, one per row of the table (families in their own files) ----
using Branch = void (*)(Handler& h, const Query& q);
void _log_post(Handler& h, const Query& q);
void _log_get(Handler& h, const Query& q);
void _log_report(Handler& h, const Query& q);
void _faults_post(Handler& h, const Query& q);
void _faults_get(Handler& h, const Query& q);
void _log_wipe(Handler& h, const Query& q);
void _instruments(Handler& h, const Query& q);
void _funding(Handler& h, const Query& q);
void _bars_route(Handler& h, const Query& q);
void _meta(Handler& h, const Query& q);
void _rate_route(Handler& h, const Query& q);
void _ticks(Handler& h, const Query& q);
// The web host's watch list (fresh=1 asks it again) and its live minutes of one market.
void _live_which(Handler& h, const Query& q);
void _live(Handler& h, const Query& q);
void _alive(Handler& h, const Query& q);
void _config_post(Handler& h, const Query& q);
void _config_get(Handler& h, const Query& q);
void _prefs_post(Handler& h, const Query& q);
void _prefs_get(Handler& h, const Query& q);
void _shotdir_post(Handler& h, const Query& q);
void _shotdir_get(Handler& h, const Query& q);
// The history servers and the network diagnosis (mirror_routes.cpp).
void _mirror_post(Handler& h, const Query& q);
void _mirror_listing(Handler& h, const Query& q);
void _mirror_get(Handler& h, const Query& q);
void _diagnose_post(Handler& h, const Query& q);
void _diagnose_get(Handler& h, const Query& q);
// Challenge texts made and opened (challenge_routes.cpp).
void _challenge(Handler& h, const Query& q);
void _challenge_code(Handler& h, const Query& q);
// Screenshots and share cards (shot_routes.cpp).
void _shot(Handler& h, const Query& q);
void _card(Handler& h, const Query& q);
void _cardclip(Handler& h, const Query& q);
void _reveal(Handler& h, const Query& q);
void _shotremove(Handler& h, const Query& q);
void _shotfile(Handler& h, const Query& q);
void _savefile(Handler& h, const Query& q);
// The folder cards (folder_routes.cpp); the picker's wait is shortened by the tests.
void _folders_route(Handler& h, const Query& q);
void _setfolder(Handler& h, const Query& q);
void _openfolder(Handler& h, const Query& q);
void _pickfolder(Handler& h, const Query& q);
void _set_pick_seconds(double seconds);
// The person's own indicator files (indicator_routes.cpp).
void _indicators_post(Handler& h, const Query& q);
void _indicators_get(Handler& h, const Query& q);
// Saved runs and the journal (session_routes.cpp).
void _sessions_post(Handler& h, const Query& q);
void _sessions_list(Handler& h, const Query& q);
void _session_delete(Handler& h, const Query& q);
void _session_open(Handler& h, const Query& q);
void _journal(Handler& h, const Query& q);
// The prop rule book, the MetaTrader 5 export and the chat programs (outside_routes.cpp).
void _props(Handler& h, const Query& q);
void _mt5export(Handler& h, const Query& q);
void _mt5send(Handler& h, const Query& q);
void _mt5open(Handler& h, const Query& q);
void _mt5diag(Handler& h, const Query& q);
void _apps(Handler& h, const Query& q);
void _openapp(Handler& h, const Query& q);
// The kept documents (document_routes.cpp): POST writes, any other method reads.
void _diary_post(Handler& h, const Query& q);
void _diary_get(Handler& h, const Query& q);
void _drawings_post(Handler& h, const Query& q);
void _drawings_get(Handler& h, const Query& q);
void _shots_post(Handler& h, const Query& q);
void _shots_get(Handler& h, const Query& q);
void _reviews_post(Handler& h, const Query& q);
void _reviews_get(Handler& h, const Query& q);
// Who is signed in, and the account's actions by `do` (account_routes.cpp).
void _account_get(Handler& h, const Query& q);
void _account_post(Handler& h, const Query& q);
// A family whose part of the program is not in this build: the refusal NOT_YET.
void _not_yet(Handler& h, const Query& q);

enum class Method { Post, Get, Any };
struct Row {
  std::string_view route;  // exact, or a prefix when `prefix`
  Method method;
  Branch branch;
  bool prefix = false;
};
// The table in the order it is tested.
const std::vector<Row>& _table();
// The branch the table runs for `method` and `route`, nullptr for none (the 404).
Branch _branch_for(const std::string& method, const std::string& route);

}  // namespace pelorin::server::routes
