// The account: GET answers who is signed in; POST runs the one action its `do` names, reading the
// action's fields in order before the call, and answers the call's result. The session and the
// half-way tickets stay inside the account client; nothing here logs a field.
#include "account/account.hpp"
#include "desktop/apps.hpp"
#include "server/routes/payloads.hpp"
#include "server/routes/routes_internal.hpp"

namespace pelorin::server::routes {

namespace {

// Whoever is signed in next may be offered other instruments: the offered list is asked again on
// its next reading. Marked before the action runs, whatever its outcome.
void offered_list_stale() {
  std::lock_guard<std::mutex> lock(_available_lock());
  _available().at = 0.0;
}

using Action = json::Value (*)(Handler& h, const json::Object& body);
struct Do {
  std::string_view name;
  bool stale;  // the offered list depends on who is signed in after this
  Action run;
};

const Do ACTIONS[] = {
    {"in", true,
     [](Handler&, const json::Object& b) -> json::Value {
       const std::string username = _text(b, "username"), password = _text(b, "password"), code = _text(b, "code");
       return account::sign_in(username, password, code);
     }},
    {"up", true,
     [](Handler&, const json::Object& b) -> json::Value {
       const std::string username = _text(b, "username"), password = _text(b, "password");
       return account::sign_up(username, password);
     }},
    {"back-key", true,
     [](Handler&, const json::Object& b) -> json::Value {
       const std::string username = _text(b, "username"), key = _text(b, "key"), password = _text(b, "password");
       return account::back_with_key(username, key, password);
     }},
    {"back-code", true,
     [](Handler&, const json::Object& b) -> json::Value {
       const std::string username = _text(b, "username"), code = _text(b, "code"), password = _text(b, "password");
       return account::back_with_code(username, code, password);
     }},
    {"ways", false, [](Handler&, const json::Object&) -> json::Value { return account::ways_back(); }},
    {"key-new", false,
     [](Handler&, const json::Object& b) -> json::Value {
       const std::string label = _text(b, "label"), password = _text(b, "password");
       return account::make_key(label, password);
     }},
    {"key-save", false,
     [](Handler&, const json::Object& b) -> json::Value {
       const std::string username = _text(b, "username"), key = _text(b, "key"), qr = _text(b, "qr");
       const json::Value* words = b.find("words");
       return account::save_key(username, key, qr, words ? *words : json::Value(nullptr));
     }},
    {"key-drop", false,
     [](Handler&, const json::Object& b) -> json::Value {
       const int64_t id = _whole(b, "id");
       const std::string password = _text(b, "password");
       return account::drop_key(id, password);
     }},
    {"totp-start", false, [](Handler&, const json::Object&) -> json::Value { return account::start_authenticator(); }},
    {"totp-confirm", false,
     [](Handler&, const json::Object& b) -> json::Value {
       const std::string secret = _text(b, "secret"), code = _text(b, "code"), password = _text(b, "password");
       return account::confirm_authenticator(secret, code, password);
     }},
    {"totp-drop", false,
     [](Handler&, const json::Object& b) -> json::Value { return account::drop_authenticator(_text(b, "password")); }},
    {"google-ready", false,
     [](Handler&, const json::Object&) -> json::Value { return json::Object{{"ready", account::google_ready()}}; }},
    {"google-start", false,
     [](Handler& h, const json::Object& b) -> json::Value {
       const bool join = json::truthy(b.find("join"));
       const int port = h.server_address().second;
       const std::string password = _text(b, "password");
       const bool again = json::truthy(b.find("again"));
       return account::google_start(join, port, password, again);
     }},
    {"google-poll", true, [](Handler&, const json::Object&) -> json::Value { return account::google_poll(); }},
    {"google-name", true,
     [](Handler&, const json::Object& b) -> json::Value { return account::google_name(_text(b, "username")); }},
    {"google-cancel", false, [](Handler&, const json::Object&) -> json::Value { return account::google_cancel(); }},
    {"google-drop", false,
     [](Handler&, const json::Object& b) -> json::Value { return account::google_drop(_text(b, "password")); }},
    {"out", true, [](Handler&, const json::Object&) -> json::Value { return account::sign_out(); }},
    {"out-all", true, [](Handler&, const json::Object&) -> json::Value { return account::sign_out_everywhere(); }},
    {"password", false,
     [](Handler&, const json::Object& b) -> json::Value {
       const std::string old = _text(b, "old"), password = _text(b, "password");
       return account::change_password(old, password);
     }},
    {"support", false,
     [](Handler&, const json::Object&) -> json::Value {
       json::Object contact = account::support();
       const json::Object present = apps::present();
       const json::Value* tg = present.find("telegram");
       contact.set("telegram_app", tg && tg->is_bool() && tg->as_bool());
       return contact;
     }},
    {"support-open", false,
     [](Handler&, const json::Object&) -> json::Value {
       return apps::open_telegram_chat(account::support_name_now());
     }},
    {"alert-open", false,
     [](Handler&, const json::Object& b) -> json::Value {
       return apps::open_telegram_chat(account::ALERT_BOT(), _text(b, "start"));
     }},
};

}  // namespace

void _account_get(Handler& h, const Query&) { h._json(account::status()); }

void _account_post(Handler& h, const Query&) {
  const json::Object body = h._body();
  const json::Value* d = body.find("do");
  const std::string what = d && d->is_string() ? d->as_string() : std::string();
  for (const Do& a : ACTIONS) {
    if (a.name != what) continue;
    if (a.stale) offered_list_stale();
    h._json(a.run(h, body));
    return;
  }
  throw core::Refusal("nothing to do");
}

}  // namespace pelorin::server::routes
