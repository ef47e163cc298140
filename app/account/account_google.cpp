// Sign-in with Google through the system's browser: the sales server pairs this copy with a
// browser sign-in, the browser comes back to /google-done with a proof, and the page's polls
// claim the session. Pairings live in memory only.
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "account/account.hpp"
#include "account/account_google_internal.hpp"
#include "account/account_internal.hpp"
#include "core/unicode.hpp"
#include "platform/spawn.hpp"

namespace pelorin::account {
namespace {

// `lock` guards the members below and is dropped before a request to the sales server. `pairing`
// is never null: a record with an empty `ref` stands for no sign-in under way. The same record can
// be reached from `pairing` and `pairings`, so a change through one is seen through the other.
struct GoogleState {
  std::mutex lock;
  std::shared_ptr<GooglePairing> pairing = std::make_shared<GooglePairing>();
  std::vector<std::shared_ptr<GooglePairing>> pairings;  // in the order they were kept
  ReadyCache ready;
  std::function<bool(const std::string&)> opener;
  std::function<double()> wall;
};
GoogleState& google() {
  static GoogleState& g = *new GoogleState;
  return g;
}

bool open_in_browser(const std::string& url) {
  const std::string xdg = platform::which("xdg-open");
  if (xdg.empty()) return false;
  return platform::spawn_and_forget({xdg, url}, platform::SpawnOptions{.quiet = true});
}

double wall_seconds() {
  {
    std::lock_guard g(google().lock);
    // The set clock runs with the lock held, and std::mutex is not re-entrant, so it must not call
    // back into anything here that takes the lock.
    if (google().wall) return google().wall();
  }
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A field as text: a text as it is, a number in its JSON form, anything else empty.
std::string text_of(const json::Object& a, std::string_view key) {
  const json::Value* v = a.find(key);
  if (!v) return {};
  if (v->is_string()) return v->as_string();
  if (v->is_number()) return json::dump_line(*v);
  return {};
}

// An account object's `id` as a whole number, 0 when it has none.
int64_t id_of(const json::Value* account) {
  // The number 42, the number 42.9 and the text "42" all give 42; the text "abc" makes stoll throw
  // and gives 0.
  if (!account) return 0;
  const json::Value* id = account->get("id");
  if (!id) return 0;
  if (id->is_int()) return id->as_int();
  // The bound stays under the int64_t maximum of about 9.22e18, since casting a double beyond the
  // range is undefined.
  if (id->is_double() && std::isfinite(id->as_double()) && std::fabs(id->as_double()) < 9e18)
    return int64_t(id->as_double());
  if (id->is_string()) {
    try {
      return std::stoll(id->as_string());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// The reference points into `v`, so `v` must outlive it: callers keep the answer in a named value,
// or finish with it in the same expression.
const json::Object& object_of(const json::Value& v) {
  static const json::Object& none = *new json::Object;
  return v.is_object() ? v.as_object() : none;
}

// Clears the record in place instead of swapping the pointer. Its entry in `pairings` loses its
// `ref` too, so a late proof no longer matches it, while a pairing started in the meantime is
// another record and stays.
void empty(const std::shared_ptr<GooglePairing>& p) {
  std::lock_guard g(google().lock);
  *p = GooglePairing{};
}

// Takes the copy and the pointer under one lock. The caller builds its request from the copy
// without holding the lock, and later empties exactly the record it asked about, even if `pairing`
// has moved on.
std::shared_ptr<GooglePairing> current(GooglePairing& copy) {
  std::lock_guard g(google().lock);
  copy = *google().pairing;
  return google().pairing;
}

// The code step: the ticket is held under the empty name, and the pairing is done with.
void code_needed(const json::Object& a, const std::shared_ptr<GooglePairing>& p) {
  _hold_half("", text_of(a, "ticket"));
  empty(p);
}

// A session handed over: kept, then the account kept as seen. A disk that refuses fails here,
// before the pairing is emptied, so the person may try again.
void keep_session(const json::Value& got, const std::string& token) {
  // _keep merges over the old file, so `seen` is cleared in the same write as the token; otherwise
  // the previous account would stand beside a session that is not its own.
  _keep(json::Object{{"token", token}, {"seen", nullptr}});
  _signed(got);
}

}  // namespace

// ---- seams ---------------------------------------------------------------------------------------
GooglePairing _pairing() {
  std::lock_guard g(google().lock);
  return *google().pairing;
}
std::vector<GooglePairing> _pairings() {
  std::lock_guard g(google().lock);
  std::vector<GooglePairing> out;
  for (const auto& p : google().pairings) out.push_back(*p);
  return out;
}
ReadyCache _ready_cache() {
  std::lock_guard g(google().lock);
  return google().ready;
}
// The opener and the clock stay as they were set; only the pairings and the kept answer go.
void _google_reset() {
  std::lock_guard g(google().lock);
  google().pairing = std::make_shared<GooglePairing>();
  google().pairings.clear();
  google().ready = ReadyCache{};
}
void _set_opener(std::function<bool(const std::string&)> opener) {
  std::lock_guard g(google().lock);
  google().opener = std::move(opener);
}
void _set_google_clock(std::function<double()> wall) {
  std::lock_guard g(google().lock);
  google().wall = std::move(wall);
}

// ---- the operations ------------------------------------------------------------------------------

bool google_ready() noexcept {
  try {
    const double now = wall_seconds();
    {
      std::lock_guard g(google().lock);
      // `at` of 0 means nothing is kept yet. A "no" is kept as long as a "yes".
      if (google().ready.at != 0 && now - google().ready.at < READY_KEPT) return google().ready.is;
    }
    bool ready;
    try {
      ready = json::truthy(object_of(_call("/v1/account/google/ready", nullptr, {}, false, LOOK_TIMEOUT)).find("ready"));
    } catch (const core::Refusal&) {
      return false;  // not kept: the next drawing of the window asks again
    }
    std::lock_guard g(google().lock);
    // The age counts from before the request, as `now` was read first. Two callers may both ask,
    // and the later write stands.
    google().ready = ReadyCache{now, ready};
    return ready;
  } catch (...) {
    return false;
  }
}

json::Object google_start(bool join, int port, const std::string& password, bool again) {
  const bool asks_again = again && !join;
  // Asked before any state changes, so a request that throws leaves the earlier pairing current.
  const json::Value got = _call("/v1/account/google/pair", json::Object{{"join", join},
                                                                        {"port", port},
                                                                        {"password", join ? password : std::string()},
                                                                        {"again", asks_again}});
  const json::Object& a = object_of(got);
  auto rec = std::make_shared<GooglePairing>();
  rec->ref = text_of(a, "ref");
  rec->secret = text_of(a, "secret");
  if (asks_again) {
    const json::Object held = _held();
    // The account last seen in the session file is the one google_poll will insist on; 0 makes no
    // such demand.
    rec->again = id_of(held.find("seen"));
  }
  const std::string url = text_of(a, "url");
  const bool usable = !rec->ref.empty() && !url.empty() && _google_address(url);
  std::function<bool(const std::string&)> opener;
  {
    std::lock_guard g(google().lock);
    GoogleState& s = google();
    // The new record becomes current even when its link is refused below, but only a usable one
    // joins `pairings`, where google_came_back looks.
    s.pairing = rec;
    if (usable) {
      std::erase_if(s.pairings, [](const auto& p) { return p->ref.empty(); });
      // An older record with the same `ref` goes first, so the lookup by `ref` finds this one. The
      // loop below then drops the oldest from the front.
      std::erase_if(s.pairings, [&](const auto& p) { return p->ref == rec->ref; });
      s.pairings.push_back(rec);
      while (s.pairings.size() > PAIRINGS_KEPT) s.pairings.erase(s.pairings.begin());
    }
    // Copied out so that the opener runs without the lock.
    opener = s.opener;
  }
  if (!usable) throw core::Refusal(std::string(GOOGLE_NO_LINK));
  bool opened = false;
  try {
    opened = opener ? opener(url) : open_in_browser(url);
  } catch (...) {
    opened = false;  // a browser that does not open leaves the address for the person
  }
  const json::Value* minutes = a.find("minutes");
  return json::Object{{"started", true},
                      {"opened", opened},
                      {"url", url},
                      {"minutes", minutes && !minutes->is_null() ? *minutes : json::Value(PAIRING_MINUTES)}};
}

bool google_came_back(const std::string& ref, const std::string& proof) noexcept {
  try {
    if (ref.empty() || proof.empty()) return false;
    std::vector<char32_t> cps = core::unicode::code_points(proof);
    // Cut by code points, not bytes, so a character of several bytes is not split.
    if (cps.size() > PROOF_MOST) cps.resize(PROOF_MOST);
    const std::string kept_proof = core::unicode::to_utf8(cps);
    std::lock_guard g(google().lock);
    for (const auto& p : google().pairings) {
      if (p->ref.empty() || p->ref != ref) continue;
      p->proof = kept_proof;
      // The browser may return for an older pairing: after starting A and then B, a proof for A
      // makes A current, and the next poll claims A.
      google().pairing = p;
      return true;
    }
    return false;
  } catch (...) {
    return false;
  }
}

json::Object google_poll() {
  GooglePairing now;
  const std::shared_ptr<GooglePairing> rec = current(now);
  if (now.ref.empty()) return json::Object{{"waiting", false}, {"problem", std::string(GOOGLE_NOT_HERE)}};
  const json::Value got = _call("/v1/account/google/claim", json::Object{{"ref", now.ref},
                                                                         {"secret", now.secret},
                                                                         {"proof", now.proof},
                                                                         {"two_step", true}});
  const json::Object& a = object_of(got);
  if (json::truthy(a.find("waiting"))) return json::Object{{"waiting", true}};
  if (json::truthy(a.find("code_needed"))) {
    code_needed(a, rec);
    return json::Object{{"waiting", false}, {"code_needed", true}};
  }
  // The pairing is left filled, since google_name sends its `ref`, `secret` and `proof` again.
  if (json::truthy(a.find("name_yourself")))
    return json::Object{{"waiting", false}, {"name_yourself", true}, {"email", text_of(a, "email")}};
  if (!json::truthy(a.find("token"))) return json::Object{{"waiting", true}};
  // With `again` 7 and an answer for account 9, the poll ends here with a problem and does not
  // reach keep_session.
  if (now.again != 0 && id_of(a.find("account")) != now.again) {
    empty(rec);
    return json::Object{{"waiting", false}, {"problem", std::string(GOOGLE_NOT_THIS)}};
  }
  keep_session(got, text_of(a, "token"));
  empty(rec);
  // The claim was answered, so _call has cleared the unreachable mark and an earlier Offline does
  // not keep status from asking the server.
  json::Object answer = status();
  answer.set("done", true);
  return answer;
}

json::Object google_name(const std::string& username) {
  GooglePairing now;
  const std::shared_ptr<GooglePairing> rec = current(now);
  // A pairing with `again` set is for an account that already exists, so it cannot name a new one.
  if (now.ref.empty() || now.again != 0) return json::Object{{"problem", std::string(GOOGLE_NOT_HERE)}};
  const json::Value got = _call("/v1/account/google/name", json::Object{{"ref", now.ref},
                                                                        {"secret", now.secret},
                                                                        {"username", username},
                                                                        {"proof", now.proof},
                                                                        {"two_step", true}});
  const json::Object& a = object_of(got);
  if (json::truthy(a.find("code_needed"))) {
    code_needed(a, rec);
    return json::Object{{"code_needed", true}};
  }
  // Unlike in google_poll, a missing token is a refusal here, not a wait; the pairing stays, so
  // another name can be tried.
  if (!json::truthy(a.find("token"))) throw core::Refusal(std::string(GOOGLE_NOT_OPENED));
  keep_session(got, text_of(a, "token"));
  empty(rec);
  return status();
}

json::Object google_cancel() noexcept {
  try {
    std::lock_guard g(google().lock);
    *google().pairing = GooglePairing{};
    // With the list empty, a browser that comes back later finds no pairing and google_came_back
    // answers false.
    google().pairings.clear();
  } catch (...) {  // a lock that cannot be taken leaves nothing to cancel; the answer is the same
  }
  return json::Object{{"waiting", false}};
}

json::Object google_drop(const std::string& password) {
  // A refusal, such as one for a wrong password, passes to the caller before status is asked.
  _call("/v1/account/google/drop", json::Object{{"password", password}});
  return status();
}

}  // namespace pelorin::account
