// The update state file, the manifest's reader and builder, withdrawal and standing, the server
// orders and the failures in words.
#include "update/update.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include "build_config.hpp"
#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/unicode.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"
#include "published/ed25519.hpp"
#include "published/portable.hpp"
#include "settings/version.hpp"
#include "sources/net.hpp"
#include "update/update_internal.hpp"

namespace pelorin::update {

namespace {

// Keeps what update checks learned in one JSON file, turns raw manifest bytes into a checked
// object, and answers from the two whether this copy was withdrawn. Data goes one way: the
// envelope is decoded, its signature verified over the decoded bytes, and the body parsed and
// checked for shape, so the later readers get an object whose version and installer members have
// known types. The state helpers share one re-entrant lock, and a write merges over what the file
// holds at that moment. Servers are split into two disjoint groups by the release host, which a
// setter guarded by its own mutex can replace. Most readers answer an empty or zero value on bad
// input, while opening a manifest throws a refusal.
std::mutex& seam_lock() {
  static std::mutex& m = *new std::mutex;
  return m;
}
std::optional<std::string>& host_seam() {
  // Allocated once and never destroyed, so a thread still running while the process exits finds it
  // alive.
  static auto& h = *new std::optional<std::string>;
  return h;
}

std::string_view trim(std::string_view s) {
  // The set is fixed here rather than taken from isspace, so the result does not depend on the
  // locale.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Empty text is not a number here, so callers may index or convert after a true answer without a
// length check of their own.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The pointer looks into `o` and is valid only while `o` lives unchanged. A missing member and one
// of another type both give null, so callers handle a single case.
const json::Object* object_at(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->is_object() ? &v->as_object() : nullptr;
}

// Strict standard Base64, and canonical: bits the padding drops must be zero, or two texts would
// decode to the same bytes. Only the canonical text encodes back to itself.
std::optional<std::string> unbase64(std::string_view s) {
  auto bytes = core::base64::decode(s);
  // For example, QQ== and QR== both carry the byte 'A'; they differ only in the four dropped bits,
  // and only QQ== equals its own re-encoding.
  if (bytes && core::base64::encode(*bytes) != s) return std::nullopt;
  return bytes;
}

std::optional<std::string> unhex(std::string_view s) {
  // Two digits make one byte, so an odd length is refused up front; this also keeps s[i + 1] below
  // inside the text.
  if (s.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int a = val(s[i]), b = val(s[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    // Either letter case is accepted: "4a" and "4A" both give 4 * 16 + 10 = 74.
    out.push_back(char(a * 16 + b));
  }
  return out;
}

}  // namespace

std::string _without_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string _text_at(const json::Object& o, std::string_view key) {
  // A missing member, a member of another type and an empty string all come back as "", so a
  // caller cannot tell them apart.
  const json::Value* v = o.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// ---- small shared readers -----------------------------------------------------------------------

std::string _text_form(const json::Value& v) { return v.is_string() ? v.as_string() : json::dump_line(v); }

bool _version_shaped(std::string_view text) noexcept {
  std::string_view s = trim(text);
  int runs = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
    ++runs;
    if (i == s.size()) return runs == 3;
    if (s[i] != '.' || runs == 3) return false;
    ++i;
  }
}

namespace {

// A whole number from a JSON value: an integer, a number without its fraction, digit text; 0 for
// anything else (true and false included). Saturates at the int64 range.
std::int64_t whole_of(const json::Value* v) noexcept {
  constexpr auto top = std::numeric_limits<std::int64_t>::max();
  if (!v) return 0;
  try {
    if (v->is_int()) return v->as_int();
    // A big integer does not fit in int64, so only its sign matters: it becomes the smallest or
    // the largest value.
    if (v->is_bigint()) return v->as_bigint().digits.starts_with('-') ? std::numeric_limits<std::int64_t>::min() : top;
    if (v->is_double()) {
      double d = v->as_double();
      // NaN is the one value unequal to itself; converting it to an integer would be undefined.
      if (!(d == d)) return 0;
      // The bound lies a little under 2^63 (about 9.223e18), so the cast below only sees values
      // that int64 can hold.
      if (d >= 9.2e18) return top;
      if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    if (v->is_string()) {
      std::string_view s = trim(v->as_string());
      // Set for a plus sign as well as a minus: it says that a sign has to be skipped, since
      // from_chars takes no plus. The sign itself is applied on return.
      bool neg = !s.empty() && (s[0] == '-' || s[0] == '+');
      std::string_view digits = neg ? s.substr(1) : s;
      // Empty text leaves here too, so reading s[0] further down is within bounds. Text with a
      // fraction such as "12.7" gives 0, while the number 12.7 gives 12.
      if (!all_digits(digits)) return 0;
      std::int64_t out = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
      // from_chars leaves `out` untouched when the digits overflow, so without this line a huge
      // number would read as 0.
      if (ec == std::errc::result_out_of_range) out = top;
      return s[0] == '-' ? -out : out;
    }
  } catch (...) {
  }
  return 0;
}

}  // namespace

// Stricter than whole_of, which it ends in: a size that is signed text or has a fraction counts as
// not stated instead of being rounded. 0 therefore means "unknown", not "empty file".
std::int64_t _installer_bytes(const json::Object& manifest) noexcept {
  try {
    const json::Object* inst = object_at(manifest, "installer");
    if (!inst) return 0;
    const json::Value* b = inst->find("bytes");
    if (!b || b->is_bool()) return 0;
    // whole_of would accept "+5" or "-5"; a size in text has to be digits alone.
    if (b->is_string() && !all_digits(trim(b->as_string()))) return 0;
    if (b->is_double() && b->as_double() != static_cast<double>(static_cast<std::int64_t>(b->as_double()))) return 0;
    std::int64_t n = whole_of(b);
    return n < 0 ? 0 : n;
  } catch (...) {
    return 0;
  }
}

// ---- the state file -----------------------------------------------------------------------------

std::string _state_path() { return paths::_profile_root() + "/update.json"; }

// Re-entrant because _remember holds it while calling _state, which takes it again. A plain mutex
// would deadlock there.
std::recursive_mutex& _state_lock() {
  static std::recursive_mutex& m = *new std::recursive_mutex;
  return m;
}

// Reads the file anew on each call. Failure of any kind looks the same as an empty state, so
// callers must treat each member as possibly absent or of the wrong type.
json::Object _state() noexcept {
  try {
    std::lock_guard g(_state_lock());
    platform::ReadResult r = platform::read_file(_state_path());
    if (r.err) return {};
    json::Value v = json::parse(r.bytes);
    if (!v.is_object()) return {};
    return std::move(v.as_object());
  } catch (...) {
    return {};
  }
}

void _remember(const json::Object& fields) noexcept {
  try {
    // Held from the read to the write, so two threads that remember different fields cannot
    // overwrite each other's change.
    std::lock_guard g(_state_lock());
    json::Object merged = _state();
    // The merge is one level deep: a nested object such as `last` is replaced whole, and members
    // not named in `fields` stay. If the file could not be read, the merge starts from an empty
    // object.
    for (const auto& [k, v] : fields) merged.set(k, v);
    paths::ensure_profile();
    paths::write_aside(_state_path(), json::dump_line(merged, true));
  } catch (...) {
    // A state that cannot be written stays as it was; the next check writes again.
  }
}

// ---- the signed manifest ------------------------------------------------------------------------

std::string verifying_key() { return ed25519::PUBLIC_KEY(); }

// Checks the types that later readers rely on and returns the name of the first bad field. An
// absent or null installer is fine, and so is an installer without some of its members; a member
// that is present must have the right type.
std::string _odd(const json::Object& manifest) {
  const json::Value* version = manifest.find("version");
  if (!version || !version->is_string() || !_version_shaped(version->as_string())) return "version";
  const json::Value* inst = manifest.find("installer");
  if (!inst || inst->is_null()) return "";
  if (!inst->is_object()) return "installer";
  const json::Object& io = inst->as_object();
  for (const char* member : {"as", "sha256"}) {
    const json::Value* m = io.find(member);
    if (m && !m->is_string()) return std::string("installer.") + member;
  }
  if (const json::Value* b = io.find("bytes")) {
    // A number with a decimal point is refused even when its fraction is zero. Negative integers
    // pass here and are turned into 0 by _installer_bytes.
    bool fine = b->is_int() || b->is_bigint() || (b->is_string() && all_digits(trim(b->as_string())));
    if (!fine) return "installer.bytes";
  }
  return "";
}

// The envelope is a JSON object with the body as Base64 text in `signed` and the signature as hex
// in `sig`. The steps must keep their order: decode, verify, parse, check the shape. Each refusal
// has its own sentence, and on success `version` is a string of three numbers and `installer`, if
// present, is an object.
json::Object open_manifest(std::string_view raw) {
  std::string key = verifying_key();
  // Without a key nothing can be verified, so the manifest is refused before its bytes are looked
  // at.
  if (key.empty()) throw core::Refusal("this build cannot check update signatures");
  std::string body, sig;
  try {
    json::Value env = json::parse(raw);
    if (!env.is_object()) throw core::Failure("the envelope is not an object");
    // Both members must be strings, because the signature covers the exact bytes inside `signed`.
    // Signing the JSON itself would make spacing and member order matter.
    const json::Value* signed_ = env.get("signed");
    const json::Value* s = env.get("sig");
    if (!signed_ || !s || !signed_->is_string() || !s->is_string()) throw core::Failure("a member is missing");
    auto b = unbase64(signed_->as_string());
    auto h = unhex(s->as_string());
    if (!b || !h) throw core::Failure("a member does not decode");
    body = std::move(*b);
    sig = std::move(*h);
  } catch (...) {
    // Whatever went wrong while unpacking becomes one sentence, and the exact cause stays attached
    // as the nested exception.
    std::throw_with_nested(core::Refusal("that is not an update manifest"));
  }
  // The wrong length is refused before any arithmetic is done on it.
  if (sig.size() != 64 || !ed25519::publisher_signed(body, sig, key))
    throw core::Refusal("that update was not signed by this publisher");
  json::Value v = json::parse(body);  // only the publisher's own bytes reach the parser
  const json::Value* version = v.get("version");
  if (!v.is_object() || !json::truthy(version)) throw core::Refusal("that update manifest says nothing");
  json::Object m = std::move(v.as_object());
  // The signature only proves who wrote the body. One whose fields have other types than this copy
  // expects is refused whole, and the log gets the field's name while the refusal's text leaves it
  // out.
  std::string odd = _odd(m);
  if (!odd.empty()) {
    log::warn("update", "a signed manifest is not shaped the way this copy reads it", {{"field", odd}});
    throw core::Refusal("that update manifest is not shaped the way this copy reads it");
  }
  // A null installer means the same as none, so it is removed and later readers need to handle
  // only absence.
  if (const json::Value* inst = m.find("installer"); inst && inst->is_null()) m.erase("installer");
  for (const char* k : {"notes", "notes_fa"})
    if (const json::Value* n = m.find(k); n && !n->is_string()) m.set(k, "");
  return m;
}

// The file is closed when `f` goes out of scope, so the digest says nothing about what the path
// holds afterwards. A caller that goes on to use the file should open it once and pass it to the
// other overload.
std::string _digest(const std::string& path) {
  platform::File f;
  if (int err = f.open(path, platform::Access::Read)) throw core::OsError::from_errno(err, path);
  return _digest(f);
}

std::string _digest(const platform::File& f) {
  // The smart pointer frees the context on the throwing paths too, such as a read error halfway
  // through.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw core::Failure("SHA-256 is not available");
  constexpr size_t BLOCK = 1048576;
  std::unique_ptr<char[]> buf(new char[BLOCK]);
  for (int64_t off = 0;;) {
    size_t got = 0;
    // Reads at an explicit offset, so the result does not depend on where the file was read
    // before. A short read is fine, as `off` moves by what actually arrived; only zero bytes ends
    // the loop.
    if (int err = f.read_at(buf.get(), BLOCK, off, got)) throw core::OsError::from_errno(err, f.path());
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), got);
    off += static_cast<int64_t>(got);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &n);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first: the byte 0xAF becomes "af". The 32 bytes of SHA-256 give 64 characters.
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

// Builds only the unsigned body; the envelope that open_manifest expects is not made here. Files
// are read from `root` for their hash and size, so they must be in place and unchanged during the
// call, and one that cannot be read ends the build with an exception.
json::Object build_manifest(const std::string& root, const std::string& new_version,
                            const std::vector<std::string>& files, const std::string& base_url,
                            const std::string& notes, const std::string& notes_fa, const std::string& installer,
                            bool needs_installer, const std::optional<Withdrawn>& withdrawn) {
  auto base_name = [](const std::string& p) {
    auto at = p.find_last_of("/\\");
    return at == std::string::npos ? p : p.substr(at + 1);
  };
  auto size_of = [](const std::string& p) {
    platform::PathInfo i = platform::what_is(p);
    if (i.err) throw core::OsError::from_errno(i.err, p);
    return i.size;
  };
  // Sorting a copy makes the list independent of the order in which the caller named the files.
  std::vector<std::string> sorted = files;
  std::sort(sorted.begin(), sorted.end());  // bytes of UTF-8 sort as code points
  json::Array records;
  for (const std::string& rel : sorted) {
    std::string path = rel;
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string full = root + "/" + path;  // a backslash is the publisher's folder separator too
    // The published name carries the version, so releases can sit side by side: "bin/tool.dll" for
    // 1.4.0 becomes "1.4.0-tool.dll".
    std::string as = new_version + "-" + base_name(rel);
    json::Object r{{"path", path}, {"as", as}, {"sha256", _digest(full)}, {"bytes", size_of(full)}};
    if (!base_url.empty()) r.set("url", _without_slashes(base_url) + "/" + as);
    records.push_back(std::move(r));
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // `released_on` is the UTC day of the same instant as `released`, so the two agree whatever the
  // builder's time zone.
  gmtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  json::Object body{{"version", new_version}, {"released", static_cast<int64_t>(now)}, {"released_on", day},
                    {"notes", notes},         {"notes_fa", notes_fa},                  {"files", std::move(records)}};
  // Written only when true; absence means false.
  if (needs_installer) body.set("needs_installer", true);
  // An installer path that names no existing file is left out without an error, and the manifest
  // then offers no installer.
  if (!installer.empty() && platform::is_file(installer))
    body.set("installer", json::Object{{"as", base_name(installer)}, {"sha256", _digest(installer)},
                                       {"bytes", size_of(installer)}});
  if (withdrawn) {
    if (!withdrawn->blocked.empty()) {
      json::Array b;
      for (const auto& v : withdrawn->blocked) b.push_back(v);
      body.set("blocked", std::move(b));
    }
    if (!withdrawn->blocked_below.empty()) body.set("blocked_below", withdrawn->blocked_below);
  }
  return body;
}

// ---- withdrawal and standing --------------------------------------------------------------------

std::pair<std::set<std::string>, std::string> _blocks(const json::Object& manifest) noexcept {
  std::pair<std::set<std::string>, std::string> out;
  try {
    // Only values shaped exactly like a version count: 123 read as 123.0.0 would stop every copy.
    if (const json::Value* b = manifest.find("blocked"); b && b->is_array())
      for (const json::Value& e : b->as_array())
        if (e.is_string() && _version_shaped(e.as_string())) out.first.insert(std::string(trim(e.as_string())));
    const json::Value* below = manifest.find("blocked_below");
    if (json::truthy(below) && below->is_string() && _version_shaped(below->as_string()))
      out.second = std::string(trim(below->as_string()));
  } catch (...) {
  }
  return out;
}

bool _is_blocked(const json::Object& manifest, std::string_view mine) noexcept {
  try {
    // An empty `mine` stands for the running version.
    std::string me = mine.empty() ? std::string(version::VERSION) : std::string(mine);
    auto [exact, below] = _blocks(manifest);
    if (exact.count(me)) return true;
    // The limit itself is not withdrawn: with blocked_below 2.1.0, version 2.0.9 is blocked and
    // 2.1.0 is not.
    return !below.empty() && version::newer(below, me);
  } catch (...) {
    // A failure here counts as not blocked, so trouble in reading never stops a copy that works.
    return false;
  }
}

json::Object standing() noexcept {
  const std::string current(version::VERSION);
  try {
    json::Object held = _state();
    const json::Object* manifest = object_at(held, "manifest");
    // `succeeded` is written only after a manifest was opened, so zero means that no check has
    // succeeded yet and nothing can be said against this copy.
    if (whole_of(held.find("succeeded")) == 0) return {{"state", "ok"}, {"current", current}};
    if (manifest && !manifest->empty() && _is_blocked(*manifest)) {
      std::string url;
      std::string from = _text_at(held, "manifest_from");
      // The address is built from the remembered manifest and the server it came from. If that
      // gives nothing, the address in the last answer is used, and it may still be empty.
      if (!from.empty()) url = where_to_get_it(*manifest, from);
      if (url.empty())
        if (const json::Object* last = object_at(held, "last")) url = _text_at(*last, "url");
      return {{"state", "blocked"}, {"current", current}, {"version", _text_at(*manifest, "version")}, {"url", url}};
    }
    return {{"state", "ok"}, {"current", current}};
  } catch (...) {
    // Building the answer can itself throw, for example when memory runs out, and an exception
    // leaving a noexcept function would end the process.
    try {
      return {{"state", "ok"}, {"current", current}};
    } catch (...) {
      return {};
    }
  }
}

// ---- servers and files --------------------------------------------------------------------------

void _set_release_host(std::optional<std::string> host) {
  std::lock_guard g(seam_lock());
  host_seam() = std::move(host);
}

std::string release_host() {
  std::lock_guard g(seam_lock());
  return host_seam() ? *host_seam() : std::string(build::UPDATE_RELEASE_HOST);
}

namespace {

bool on_release(const paths::MirrorEntry& e, const std::string& host) {
  // An empty host would match every address as a plain substring; it matches none.
  return !host.empty() && e.url.find(host) != std::string::npos;
}

}  // namespace

// Gives the servers outside the release host in their given order, or the whole list when there
// are none. Together with checkin_order it covers each server exactly once: for own A and release
// R, this gives A and the other gives R; for R alone, this gives R and the other nothing.
std::vector<paths::MirrorEntry> update_order(const std::optional<Servers>& order) {
  Servers all = order ? *order : paths::mirror_order();
  std::string host = release_host();
  Servers own;
  for (const auto& e : all)
    if (!on_release(e, host)) own.push_back(e);
  return own.empty() ? all : own;
}

std::vector<paths::MirrorEntry> checkin_order(const std::optional<Servers>& order) {
  Servers all = order ? *order : paths::mirror_order();
  std::string host = release_host();
  bool any_own = std::any_of(all.begin(), all.end(), [&](const auto& e) { return !on_release(e, host); });
  Servers rest;
  // With no own server update_order already returned the whole list, so an empty answer here keeps
  // the same servers from being asked twice.
  if (!any_own) return rest;
  for (const auto& e : all)
    if (on_release(e, host)) rest.push_back(e);
  return rest;
}

std::vector<std::string> manifests_for(bool early) {
  // Early copies read both files, since the general one may hold the newer version; _better
  // settles which counts.
  if (early) return {std::string(EARLY_MANIFEST), std::string(MANIFEST)};
  return {std::string(MANIFEST)};
}

std::string where_to_get_it(const json::Object& manifest, std::string_view base) {
  std::string name = installer_name(manifest);
  // An empty answer means there is nothing to fetch. Callers must test for it, as no bare server
  // address is returned.
  if (name.empty()) return "";
  return _without_slashes(base) + "/" + name;
}

std::string installer_name(const json::Object& manifest) {
  const json::Object* inst = object_at(manifest, "installer");
  if (!inst) return "";
  std::string as = _text_at(*inst, "as");
  // The name becomes a file in the update folder: a path or a dot name is no installer.
  if (as.empty() || !portable::plain_name(as)) return "";
  return as;
}

std::string installer_sha256(const json::Object& manifest) {
  const json::Object* inst = object_at(manifest, "installer");
  return inst ? _text_at(*inst, "sha256") : std::string();
}

// ---- failures in words --------------------------------------------------------------------------

namespace {

// Rethrowing is the way to learn the type behind an exception_ptr. The catch also matches derived
// types, so an exception wrapped by throw_with_nested still counts as its outer kind. Null matches
// nothing.
template <class T>
bool is_kind(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const T&) {
    return true;
  } catch (...) {
  }
  return false;
}

std::string text_of(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "";
}

// The network location of a URL: after "//" up to the next "/", "?" or "#".
std::string host_of(std::string_view base) {
  auto at = base.find("//");
  if (at == std::string_view::npos) return "";
  auto rest = base.substr(at + 2);
  auto end = rest.find_first_of("/?#");
  return std::string(rest.substr(0, end));
}

// A dot before the word joins it to a longer name, so "example.org" inside "cdn.example.org" is
// left alone. After the word a dot does not count, because it may just end a sentence.
bool wordish_before(char32_t c) { return core::unicode::letter_or_number(c) || c == '_' || c == '.' || c == '-'; }
bool wordish_after(char32_t c) { return core::unicode::letter_or_number(c) || c == '_' || c == '-'; }

// Replaces every occurrence of `word` in `said` that stands on its own.
std::string replace_standing(const std::string& said, const std::string& word, const std::string& with) {
  // `word` must not be empty: find would match at `from` each time and the loop would never
  // advance. _said drops empty words before calling.
  std::string out;
  size_t from = 0;
  for (;;) {
    size_t at = said.find(word, from);
    if (at == std::string::npos) break;
    bool alone = true;
    if (at > 0) {
      // The neighbour has to be a whole character, and the last byte before the match may be only
      // the tail of a multi-byte one, so the text is decoded first.
      auto before = core::unicode::code_points(said.substr(0, at));
      if (!before.empty() && wordish_before(before.back())) alone = false;
    }
    if (alone && at + word.size() < said.size()) {
      // Four bytes hold the longest UTF-8 character, so the first one decoded is complete even if
      // the slice cuts a later one.
      auto after = core::unicode::code_points(said.substr(at + word.size(), 4));
      if (!after.empty() && wordish_after(after.front())) alone = false;
    }
    if (alone) {
      out += said.substr(from, at - from);
      out += with;
    } else {
      out += said.substr(from, at - from + word.size());
    }
    // Continues behind the match in both cases, so inserted text is never searched again.
    from = at + word.size();
  }
  out += said.substr(from);
  return out;
}

}  // namespace

// TLS trouble counts as unreachable as well as being offline, since either way the server gave no
// usable answer. Callers use this to skip a server's remaining files.
bool _unreachable(std::exception_ptr e) noexcept {
  try {
    if (!e) return false;
    if (is_kind<sources::net::Offline>(e)) return true;
    if (sources::net::is_offline(e)) return true;
    return sources::net::tls_trouble(e) != sources::net::TlsTrouble::None;
  } catch (...) {
    return false;
  }
}

bool _missing(std::exception_ptr e) noexcept {
  try {
    return is_kind<sources::net::NotFound>(e);
  } catch (...) {
    return false;
  }
}

std::string _said(std::exception_ptr e, std::string_view base_in, std::string_view name_in) noexcept {
  try {
    if (_missing(e)) return "not there";
    // Words chosen by the failure's kind, never by one TLS library's message texts.
    auto tls = sources::net::tls_trouble(e);
    // Must come before the _unreachable test, which is true for this case too and would hide the
    // more precise words.
    if (tls == sources::net::TlsTrouble::Unverified) return "the secure connection did not verify";
    if (_unreachable(e)) return "did not answer";
    std::string said = text_of(e);
    if (is_kind<sources::net::Blocked>(e)) {
      // Cuts the text before the address: "HTTP 403 from ..." becomes "refused (HTTP 403)".
      // Without " from " the whole text is kept.
      std::string part = said.substr(0, said.find(" from "));
      if (part.empty()) part = "HTTP 403";
      return "refused (" + part + ")";
    }
    if (tls != sources::net::TlsTrouble::None) return "the secure connection failed";
    std::string base(base_in), name(name_in);
    // Matches the address that was asked only if `base` has no trailing slash; the callers strip
    // it first.
    std::string address = base + "/" + name;
    std::string giving = "giving up on " + address + ": ";
    if (said.starts_with(giving)) said = said.substr(giving.size());
    std::string host = host_of(base);
    std::string bare = host.substr(0, host.find(':'));
    std::vector<std::string> words;
    for (const std::string& w : {address, base, host, bare})
      if (!w.empty() && std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    // Longest first, because the shorter words are parts of the longer ones. If the base went
    // first, the full address would turn into "the mirror/update.json" and no longer be found as a
    // whole.
    std::stable_sort(words.begin(), words.end(), [](const std::string& a, const std::string& b) {
      return core::unicode::code_points(a).size() > core::unicode::code_points(b).size();
    });
    // The full address becomes the file's name, and the base, the host and the host without its
    // port become "the mirror", so the sentence still says which file failed.
    for (const std::string& w : words) said = replace_standing(said, w, w == address ? name : "the mirror");
    return said;
  } catch (...) {
    return "";
  }
}

}  // namespace pelorin::update
