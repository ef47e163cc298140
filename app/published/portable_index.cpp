// The mirror index and its shape check; held pieces, read caps and room.
#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/utf8.hpp"
#include "download/fetch.hpp"
#include "platform/fs.hpp"
#include "published/portable.hpp"
#include "published/portable_internal.hpp"
#include "published/whole.hpp"
#include "sources/net.hpp"
#include "store/store.hpp"

namespace pelorin::portable {
namespace {

// A server's listing is fetched, decoded and checked as a whole before it is handed on; one
// malformed entry rejects all of it, which lets later code read the checked members without
// testing them again. The record of imported pieces is kept in parts.json in each instrument's
// store folder, where a failed read counts as an empty record but a failed write throws. Sizes
// stated by the listing are turned into a download cap, a check on the received bytes and a
// disk-space requirement.
bool numbers(const json::Value& v) {
  if (!v.is_object()) return false;
  for (auto key : INDEX_NUMBERS) {
    const json::Value* n = v.get(key);
    if (!n || n->is_null()) continue;
    if (!n->is_number()) return false;
    if (n->is_double() && !std::isfinite(n->as_double())) return false;
  }
  return true;
}

bool piece(const json::Value& v, bool under_parts) {
  const json::Value* f = v.get("file");
  if (!f || !f->is_string() || f->as_string().empty()) return false;
  if (!under_parts) return true;
  const json::Value* sha = v.get("sha");
  // Here part may be null but not missing, while sha must be text and may be empty.
  return v.get("part") != nullptr && sha && sha->is_string();
}

int64_t stated_of(const json::Object& row) { return published::whole_or(row.find("bytes")); }

}  // namespace

bool _index_readable(const json::Value& index) noexcept {
  try {
    if (!index.is_object()) return false;
    const json::Value* list = index.get("instruments");
    if (!list || !list->is_array()) return false;
    for (const auto& entry : list->as_array()) {
      if (!numbers(entry)) return false;
      const json::Value* sym = entry.get("symbol");
      if (!sym || !sym->is_string()) return false;
      for (std::string_view key : {"parts", "years"}) {
        const json::Value* rows = entry.get(key);
        if (!rows || rows->is_null()) continue;
        if (!rows->is_array()) return false;
        for (const auto& row : rows->as_array())
          if (!numbers(row) || !piece(row, key == "parts")) return false;
      }
      const json::Value* parts = entry.get("parts");
      const bool no_parts = !parts || parts->is_null() || (parts->is_array() && parts->as_array().empty());
      // Without rows under parts the entry needs its own file, even if it lists years, because
      // fetch_pieces then takes that file.
      if (no_parts && !piece(entry, false)) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

json::Object mirror_index(const std::string& base_url, double timeout, int attempts) {
  const std::string base = _trimmed(base_url);
  if (base.empty()) throw core::Refusal(std::string(NO_SERVER_SAID));
  std::string body;
  try {
    body = sources::net::fetch(base + "/" + std::string(INDEX),
                               {.timeout = timeout, .attempts = attempts, .most = uint64_t(INDEX_MOST)});
  } catch (const core::NotFound&) {
    throw NothingPublished();
  }
  std::string_view text = body;
  // These three bytes are a UTF-8 byte order mark, which is not JSON white space, so it is dropped
  // before parsing.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!core::utf8::valid(text)) throw core::Refusal(std::string(BAD_INDEX_SAID));
  json::Value v;
  try {
    v = json::parse(text);
  } catch (const json::ParseError&) {
    throw core::Refusal(std::string(BAD_INDEX_SAID));
  }
  if (!_index_readable(v)) throw core::Refusal(std::string(BAD_INDEX_SAID));
  return std::move(v.as_object());
}

// ---- held pieces -------------------------------------------------------------------------------

std::string _parts_path(const std::string& symbol) { return store::sym_dir(symbol) + "/parts.json"; }

// An unreadable or malformed record comes back empty, which makes its pieces count as not held and
// be downloaded again.
json::Object _parts_held(const std::string& symbol) noexcept {
  try {
    platform::ReadResult r = platform::read_file(_parts_path(symbol));
    if (r.err || !core::utf8::valid(r.bytes)) return {};
    json::Value v = json::parse(r.bytes);
    return v.is_object() ? std::move(v.as_object()) : json::Object{};
  } catch (...) {
    return {};
  }
}

// Reads, changes and rewrites the whole record through a fixed temporary name, so two calls for
// one symbol must not overlap; mirror_fetch reaches it under the writer hold.
void _remember_part(const std::string& symbol, const std::string& part, const std::string& sha,
                    const std::string& created) {
  json::Object held = _parts_held(symbol);
  held.set(part, sha);
  const json::Value* stamp = held.find(NEWEST_INDEX);
  const std::string newest = stamp && stamp->is_string() ? stamp->as_string() : "";
  // The stamp only moves forward, so importing a missing piece from an older listing does not hide
  // that a newer one was seen.
  if (!created.empty() && created > newest) held.set(NEWEST_INDEX, created);
  const std::string dir = store::sym_dir(symbol);
  if (int e = platform::make_dirs(dir, 0755); e) throw core::OsError::from_errno(e, dir);
  const std::string path = _parts_path(symbol), tmp = path + ".tmp";
  // Written beside the record first: a write that fails part-way leaves the existing parts.json as
  // it was.
  if (int e = platform::write_file(tmp, _sorted_pretty(held), 0644); e) throw core::OsError::from_errno(e, tmp);
  if (int e = platform::rename_replace(tmp, path); e) throw core::OsError::from_errno(e, path);
}

// ---- caps and room -----------------------------------------------------------------------------

int64_t _cap(const json::Value* stated) {
  const int64_t n = published::whole_or(stated);
  // A size of 0 counts as unstated and gives the full PIECE_MOST; a negative size passes through
  // min unchanged, and fetch_pieces tests for it.
  return n == 0 ? PIECE_MOST : std::min(n, PIECE_MOST);
}

json::Object piece_entry(const json::Object& entry, std::string_view name) {
  for (std::string_view key : {"parts", "years"}) {
    const json::Value* rows = entry.find(key);
    if (!rows || !rows->is_array()) continue;
    for (const auto& row : rows->as_array()) {
      const json::Value* f = row.get("file");
      if (f && f->is_string() && f->as_string() == name && row.is_object()) return row.as_object();
    }
  }
  const json::Value* f = entry.find("file");
  // A single-file entry serves as its own row; a name found nowhere gives an empty object.
  if (f && f->is_string() && f->as_string() == name) return entry;
  return {};
}

int64_t piece_most(const json::Object& entry, std::string_view name) {
  const json::Object row = piece_entry(entry, name);
  return _cap(row.find("bytes"));
}

bool piece_matches(std::string_view blob, const json::Object& row, std::string_view) {
  const int64_t stated = stated_of(row);
  if (stated != 0 && int64_t(blob.size()) != stated) return false;
  const json::Value* sha = row.find("sha");
  // A row without a sha has nothing more to compare and is accepted; a sha that is not text is
  // refused.
  if (!sha || sha->is_null() || (sha->is_string() && sha->as_string().empty())) return true;
  return sha->is_string() && sha16(blob) == sha->as_string();
}

int64_t _room_for(const json::Object& piece) {
  const int64_t size = std::max<int64_t>(0, stated_of(piece));
  // M1_MOST + 8 x size, never past the most any download asks for (and never overflowing).
  const int64_t most = fetch::MIN_FREE_BYTES();
  // Dividing the limit avoids computing 8 * size first: a stated 2^61 would give 2^64, beyond
  // int64_t.
  if (size > (most - M1_MOST) / 8) return most;
  return std::min(most, M1_MOST + 8 * size);
}

// White space goes before slashes, since a trailing blank would hide them: "a/b// " becomes "a/b",
// and "///" becomes empty, which mirror_index refuses.
std::string _trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace pelorin::portable
