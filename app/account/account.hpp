// The client of the sales server: the session file, the one request every account operation makes,
// who is signed in, the support contact, the ways in, recovery keys and their sheet, the
// authenticator, the password and signing out.
//
// The page never holds the session: the token lives in account.json (mode 0600) in the profile
// folder and goes to the sales server as the cookie cv_session, never to a redirected request.
// Every request thread may call any of these. The session file's merges and removal hold the
// re-entrant _keep_lock; the support memo is asked by one thread at a time (_support_lock);
// the two-step tickets are single lookups in a table of their own lock. Nothing here writes a
// password, code, key, secret or token to the log.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace pelorin::account {

// ---- values --------------------------------------------------------------------------------
inline constexpr double TIMEOUT = 25;       // seconds for what the person started
inline constexpr double LOOK_TIMEOUT = 6;   // seconds for what the program asks by itself
inline constexpr size_t ANSWER_MOST = 4194304;
inline constexpr size_t ERROR_MOST = 65536;  // bytes of an error body read for its sentence
inline constexpr double UNREACHABLE_FOR = 10.0;
inline constexpr std::string_view CANNOT_REACH = "Could not reach the account server. Check the connection and try again.";
inline constexpr std::string_view UNREADABLE = "The account server's answer could not be read. Try again in a moment.";
inline constexpr std::string_view TOO_LARGE = "the server's answer was far too large";
inline constexpr std::string_view NO_ROUTE = "that server does not have this yet";
// A redirect of a request that carries a password, a code or the session, to anywhere but the
// account server itself over https.
inline constexpr std::string_view SENT_ELSEWHERE =
    "The account server sent this request on to another address, so it was not sent: a password or "
    "session goes only to the account server itself. Try again later.";
inline constexpr std::string_view ELSEWHERE =
    "Your account was signed in somewhere else, so it was signed out here. Sign in again to use it on this computer.";
inline constexpr std::string_view NOT_RECOGNISED = "The account server did not recognise this session.";
inline constexpr std::string_view HALF_GONE = "That sign-in took too long. Sign in again.";
inline constexpr std::string_view KEY_NOT_SAVED =
    "The key could not be saved in your Documents folder. Write it down by hand instead.";
inline constexpr double SUPPORT_FRESH = 3600;  // seconds a good support answer is kept
inline constexpr double SUPPORT_RETRY = 300;   // seconds after a miss before asking again

// The base address every request uses, fixed when the module loads (see _home).
std::string HOME();
// The hosts besides HOME's on which a sign-in link may lie (a build setting).
const std::vector<std::string>& GOOGLE_HOSTS();
// The support name, without "@" (a build setting shared with the alerts bot).
const std::string& SUPPORT_TELEGRAM();
// The alerts bot's name: the same build setting, never replaced by what the sales server says.
const std::string& ALERT_BOT();

// ---- the failure kinds: refusals, so every caller that passes refusals on passes these ----
class Unauthorised : public core::Refusal {  // 401 or 403 with a sentence: the session is over
 public:
  using core::Refusal::Refusal;
  const char* kind() const noexcept override { return "Unauthorised"; }
};
class NoSuchRoute : public core::Refusal {  // 404: the server does not know the path
 public:
  using core::Refusal::Refusal;
  const char* kind() const noexcept override { return "NoSuchRoute"; }
};
class Offline : public core::Refusal {  // nothing answered at all
 public:
  using core::Refusal::Refusal;
  const char* kind() const noexcept override { return "Offline"; }
};

// ---- the session file ------------------------------------------------------------------------
// Held by every merge and removal of the session file (re-entrant: a merge may read through
// callers that hold it already); readers take no lock, since the file is only replaced whole.
std::recursive_mutex& _keep_lock();
std::string _token_path();
// The session file's object; an empty object when it is missing, unreadable, not UTF-8 JSON (a
// leading byte-order mark counts as not valid) or not an object. Takes no lock. Never raises.
json::Object _held() noexcept;
// Lays `fields` over the file under _keep_lock, making the profile folder when missing; raises
// the disk's error, leaving the old file in place.
void _keep(const json::Object& fields);
// _keep, swallowing the disk's error (for memos a refusing disk may lose).
void _remember(const json::Object& fields);
// Removes the file under _keep_lock; a file already gone or a refused removal is ignored.
void forget() noexcept;

// ---- the request ---------------------------------------------------------------------------
std::string _home();
std::string _version() noexcept;
void _reachable() noexcept;
void _unreachable() noexcept;
double _unreachable_at() noexcept;
// One request to HOME + path. `body` null for none; `method` empty for POST with a body, GET
// without; `timeout` 0 for TIMEOUT. Answers the JSON object (raw: the bytes as a JSON string).
// With `home_only`, an answer that came from another origin than HOME's, after a redirect, is
// refused with SENT_ELSEWHERE as a redirect that is not followed would be.
json::Value _call(const std::string& path, const json::Value& body = nullptr, const std::string& method = {},
                  bool raw = false, double timeout = 0, bool home_only = false);
bool _google_address(const std::string& url) noexcept;

// ---- status --------------------------------------------------------------------------------
json::Object status() noexcept;
json::Object _unchecked(const json::Object& held, const std::string& why);
bool is_early() noexcept;

// ---- support -------------------------------------------------------------------------------
struct SupportMemo {
  double at = 0.0;                  // monotonic seconds the memo counts from
  std::optional<json::Object> got;  // the last contact
};
json::Object support() noexcept;
json::Object _ask_support(SupportMemo& memo, double now) noexcept;
std::string support_name_now() noexcept;

// ---- ways in -------------------------------------------------------------------------------
std::string _name(const std::string& username);
void _signed(const json::Value& got);
json::Object sign_in(const std::string& username, const std::string& password, const std::string& code = {});
json::Object sign_in_code(const std::string& code, const std::string& username = {});
json::Object sign_up(const std::string& username, const std::string& password);
json::Object back_with_key(const std::string& username, const std::string& key, const std::string& password);
json::Object back_with_code(const std::string& username, const std::string& code, const std::string& password);
json::Value ways_back();

// ---- recovery keys and the sheet -----------------------------------------------------------
struct KeyWord {
  std::string_view slot, english;
};
extern const KeyWord KEY_WORDS[9];
json::Value make_key(const std::string& label, const std::string& password);
json::Value drop_key(int64_t key_id, const std::string& password);
json::Object save_key(const std::string& username, const std::string& key, const std::string& qr,
                      const json::Value& words = nullptr);
std::string key_sheet(const std::string& name, const std::string& key, const std::string& qr,
                      const json::Value& words);
std::string _documents();
std::string _escape(std::string_view text);
std::string plain_qr(const std::string& text) noexcept;

// ---- authenticator, password, signing out -----------------------------------------------------
json::Value start_authenticator();
json::Value confirm_authenticator(const std::string& secret, const std::string& code, const std::string& password);
json::Value drop_authenticator(const std::string& password);
json::Object change_password(const std::string& old, const std::string& password);
json::Object sign_out();
json::Object sign_out_everywhere();

// ---- Google sign-in (the browser half comes back through the door) ----------------------------
inline constexpr std::string_view GOOGLE_NO_LINK = "The server did not offer a sign-in with Google.";
inline constexpr std::string_view GOOGLE_NOT_HERE = "That sign-in was not started here.";
inline constexpr std::string_view GOOGLE_NOT_THIS =
    "That is not the Google account this account signs in with. Sign in with Google again, with that one.";
inline constexpr std::string_view GOOGLE_NOT_OPENED = "The server did not open the account.";
// Hands a Google sign-in proof to the pairing `ref` this copy started; false when `ref` or `proof`
// is empty or `ref` names no such pairing. Never raises.
bool google_came_back(const std::string& ref, const std::string& proof) noexcept;
// Whether the sales server offers Google sign-in; never raises.
bool google_ready() noexcept;
// {started, opened, url, minutes}: a pairing, with the browser opened on its address.
json::Object google_start(bool join = false, int port = 0, const std::string& password = {}, bool again = false);
// {waiting: true}, {waiting: false, code_needed | name_yourself | problem}, or the status with done.
json::Object google_poll();
json::Object google_name(const std::string& username);
json::Object google_cancel() noexcept;  // {waiting: false}
json::Object google_drop(const std::string& password);

}  // namespace pelorin::account
