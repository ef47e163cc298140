// Bundles: export, opening and describing, and the import into the store.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>

#include "core/errors.hpp"
#include "download/fetch.hpp"
#include "platform/fs.hpp"
#include "published/portable.hpp"
#include "published/portable_internal.hpp"
#include "published/whole.hpp"
#include "settings/paths.hpp"
#include "settings/paths_internal.hpp"
#include "store/catalog.hpp"
#include "store/store.hpp"

namespace pelorin::portable {
namespace {

// A value that is not text is answered as its JSON text, so a symbol given as the number 7 becomes
// "7" and goes on to the same name checks as any other.
std::string text_of(const json::Value& v) { return v.is_string() ? v.as_string() : json::dump_line(v); }

[[noreturn]] void os_fail(int err, const std::string& path) { throw core::OsError::from_errno(err, path); }

// The offset is literal text, so the fields must already be in UTC. With a four-digit year the
// result is 25 characters, which fits the buffer with its terminator.
std::string iso_utc(int64_t t) {
  const store::DateTime d = store::from_unix(double(t));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", d.year, d.month, d.day, d.hour, d.minute,
                d.second);
  return buf;
}

// Looks at the last path segment alone and skips its leading dots: "a.b/eur" and ".eur" have no
// extension, "eur.zip" has one, and so does "eur." with its bare final dot.
bool has_extension(const std::string& path) {
  const auto slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto first = base.find_first_not_of('.');
  if (first == std::string::npos) return false;
  return base.find('.', first) != std::string::npos;
}

// Needs an absolute path, since it relies on finding a slash. "/a.cvdata" gives "/" rather than an
// empty string.
std::string parent_of(const std::string& abs) {
  const auto slash = abs.find_last_of('/');
  return slash == 0 ? "/" : abs.substr(0, slash);
}

// Bytes already in memory are shared, not copied. A path is read whole here, so a file that cannot
// be read fails as an OsError before any archive is opened.
std::shared_ptr<const std::string> bytes_of(const Source& source) {
  if (const auto* m = std::get_if<InMemory>(&source)) return m->bytes;
  const std::string& path = std::get<std::string>(source);
  platform::ReadResult r = platform::read_file(path);
  if (r.err) os_fail(r.err, path);
  return std::make_shared<const std::string>(std::move(r.bytes));
}

// How a bundle is named in a sentence: the file as it was given; bytes in memory are a piece
// received from a history server, whose address is never said.
std::string bundle_named(const Source& source) {
  if (const auto* path = std::get_if<std::string>(&source)) return *path;
  return "received";
}

// An entry of the bundle parsed as JSON. A parse error stays one (a piece that fails so is
// damaged), but its text names the bundle and the entry, not only the parser's position.
json::Value parsed_entry(const Archive& z, const std::string& entry, const std::string& bundle) {
  const std::string bytes = z.read(entry, MANIFEST_MOST);
  try {
    return json::parse(bytes);
  } catch (const json::ParseError& e) {
    throw json::ParseError("The history bundle " + bundle + " cannot be read: its " + entry +
                               " is not JSON (" + e.what() + ").",
                           e.offset());
  }
}

// A missing description is a refusal, while one that does not parse stays a ParseError. The parsed
// value may be of any JSON type, so a caller must check its shape before using it.
json::Value info_of(const Archive& z, const std::string& bundle) {
  if (!z.has(MANIFEST)) throw core::Refusal(std::string(NOT_A_BUNDLE_SAID));
  return parsed_entry(z, std::string(MANIFEST), bundle);
}

// The units of a manifest list that are text; the rest of a list of the wrong shape is skipped.
void units_into(const json::Value* list, std::set<std::string>& out) {
  // A null pointer stands for a key that is absent, so callers pass a lookup's result straight in.
  // Gathering into one set drops duplicates and leaves the units sorted.
  if (!list || !list->is_array()) return;
  for (const auto& u : list->as_array())
    if (u.is_string()) out.insert(u.as_string());
}

}  // namespace

// ---- shared helpers ----------------------------------------------------------------------------

std::string _confined(const std::string& store, std::string_view name) {
  // Works on the text of the path alone, so nothing has to exist. Backslashes become slashes
  // first, so that "..\x" is seen to climb. With the store at /s, "A/M1.bin" gives "/s/A/M1.bin"
  // and "A/../../x" gives "/x"; the caller compares the result with the store's own prefix.
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  // A name with a drive letter or a leading slash is kept as it stands instead of being joined to
  // the store. Joining would turn "/etc/x" into a path inside the store and hide that it was
  // absolute.
  const bool drive = n.size() >= 2 && n[1] == ':' && std::isalpha(static_cast<unsigned char>(n[0]));
  std::string joined = drive || n.starts_with('/') ? n : store + "/" + n;
  // Normalising can leave a trailing slash, as for "A/.", so it is stripped below to give a folder
  // one spelling; the root "/" is kept.
  std::string s = std::filesystem::path(joined).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Sorts the top-level keys only, by byte value; objects nested in the values keep their own order.
// Anything but an object is written as it is.
std::string _sorted_pretty(const json::Value& v) {
  if (!v.is_object()) return json::dump_pretty(v);
  std::vector<const json::Object::Item*> items;
  for (const auto& item : v.as_object()) items.push_back(&item);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  json::Object out;
  for (auto* item : items) out.set(item->first, item->second);
  return json::dump_pretty(out);
}

bool _worth_sending(std::string_view name) noexcept {
  return std::find(std::begin(SENDABLE), std::end(SENDABLE), name) != std::end(SENDABLE);
}

std::unique_ptr<Archive> _open(const Source& source) { return std::make_unique<Archive>(bytes_of(source)); }

json::Value info(const Source& source) { return info_of(*_open(source), bundle_named(source)); }

json::Object ImportRow::to_json() const { return json::Object{{"symbol", symbol}, {"bars", bars}, {"added", added}}; }

json::Object ImportResult::to_json() const {
  json::Array rows;
  for (const auto& r : instruments) rows.push_back(r.to_json());
  return json::Object{{"instruments", std::move(rows)}};
}

// ---- export ------------------------------------------------------------------------------------

ExportResult export_(const std::vector<std::string>& symbols, const std::string& dest_in, const Progress& progress,
                     std::optional<Span> span) {
  return _export(symbols, dest_in, progress, span, nullptr);
}

// `held` is an already open M1 file, or null. It serves only a span export that ends up with a
// single instrument, and it must stay open and unchanged in length until this returns.
ExportResult _export(const std::vector<std::string>& symbols, const std::string& dest_in, const Progress& progress,
                     std::optional<Span> span, const store::BarFile* held) {
  std::vector<std::string> packed;
  for (const auto& s : symbols) {
    // Symbols are upper-cased before the folder test, and those without a store folder are dropped
    // silently. The export is refused only when none is left.
    const std::string sym = _upper(s);
    if (platform::is_folder(store::sym_dir(sym))) packed.push_back(sym);
  }
  if (packed.empty()) throw core::Refusal(std::string(NONE_DOWNLOADED_SAID));

  // The suffix is added only to a name without an extension: "out/eur" becomes "out/eur.cvdata",
  // "out/eur.zip" stays. Making the path absolute afterwards guarantees the slash parent_of needs.
  std::string dest = dest_in;
  if (!has_extension(dest)) dest += SUFFIX;
  dest = paths::_absolute(dest);
  if (int e = platform::make_dirs(parent_of(dest), 0755); e) os_fail(e, parent_of(dest));

  // The clock is read once, so `created`, the stamp of bundle.json and the test for a recent span
  // all use the same moment.
  const int64_t now = int64_t(_now());
  json::Array rows;
  // `owned` keeps the records alive and `loaded` holds views into them, so an element of `owned`
  // must outlast its view. Both are filled only for a span without a usable held file.
  std::vector<store::Records> owned(packed.size());
  std::vector<std::span<const store::BAR>> loaded(packed.size());
  const store::BarFile* m1 = held && packed.size() == 1 ? held : nullptr;
  int64_t m1_lo = 0, m1_hi = 0;  // the span's records in `m1`
  for (size_t i = 0; i < packed.size(); ++i) {
    const std::string& sym = packed[i];
    const json::Object meta = store::read_meta(sym);
    json::Object row{{"symbol", sym}};
    if (!span) {
      // A whole bundle repeats the counts of the meta record, while a span's row is counted from
      // the bars themselves, because the meta record describes the whole file.
      row.set("bars", _meta_or(meta, "bars", 0));
      row.set("first", _meta_or(meta, "first", nullptr));
      row.set("last", _meta_or(meta, "last", nullptr));
    } else {
      row.set("span", json::Array{span->start, span->end});
      if (m1) {
        m1_lo = store::_seek_index(*m1, m1->count, span->start);
        // The upper index is never let below the lower one, so a span whose end precedes its start
        // yields an empty slice and not a negative count.
        m1_hi = std::max(m1_lo, store::_seek_index(*m1, m1->count, span->end));
        row.set("bars", m1_hi - m1_lo);
        row.set("first", m1_hi > m1_lo ? json::Value(int64_t(m1->stamp(m1_lo))) : json::Value(nullptr));
        row.set("last", m1_hi > m1_lo ? json::Value(int64_t(m1->stamp(m1_hi - 1))) : json::Value(nullptr));
      } else {
        owned[i] = store::load(sym, "M1");
        loaded[i] = owned[i];
        const auto& bars = loaded[i];
        // The span is half open. For bars at 60, 120 and 180 and the span [60, 180), lo is 0 and
        // hi is 2: two bars, first 60, last 120. The max keeps the unsigned hi - lo from wrapping
        // round.
        const size_t lo = _first_at_least(bars, span->start), hi = std::max(lo, _first_at_least(bars, span->end));
        row.set("bars", int64_t(hi - lo));
        row.set("first", hi > lo ? json::Value(int64_t(bars[lo].t)) : json::Value(nullptr));
        row.set("last", hi > lo ? json::Value(int64_t(bars[hi - 1].t)) : json::Value(nullptr));
      }
    }
    row.set("has_spread", _meta_or(meta, "has_spread", false));
    rows.push_back(std::move(row));
  }
  json::Object manifest{{"format", 1}, {"instruments", rows}};
  if (!span) manifest.set("created", iso_utc(now));

  ZipWriter zip;
  uint16_t now_date, now_time;
  _dos_stamp(now, now_date, now_time);
  auto put = [&](std::string_view name, std::string_view data) {
    if (span)
      zip.add(name, data, DOS_DATE_1980, 0, ATTR_0600);
    else
      zip.add(name, data, now_date, now_time, ATTR_0600);
  };
  put(MANIFEST, json::dump_pretty(manifest));
  for (size_t i = 0; i < packed.size(); ++i) {
    const std::string& sym = packed[i];
    const std::string dir = store::sym_dir(sym);
    platform::Listing listing = platform::list_dir(dir);
    if (listing.err) os_fail(listing.err, dir);
    std::vector<std::string> names;
    for (const auto& e : listing.entries)
      if (_worth_sending(e.name) && platform::is_file(dir + "/" + e.name)) names.push_back(e.name);
    // The order of a folder listing is not dependable, and entry order is part of the bundle's
    // bytes, so without this sort equal bars could give different digests.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string entry = sym + "/" + name, file = dir + "/" + name;
      if (!span) {
        platform::ReadResult r = platform::read_file(file);
        if (r.err) os_fail(r.err, file);
        const platform::PathInfo pi = platform::what_is(file);
        uint16_t d, t;
        _dos_stamp(pi.mtime, d, t);
        // The high 16 bits of a zip entry's external attributes carry the Unix mode: 0100000 marks
        // a regular file and the low bits are its permissions, so mode 0644 becomes 0100644
        // shifted left by 16.
        zip.add(entry, r.bytes, d, t, (0100000u | (pi.mode & 07777u)) << 16);
      } else if (name == "M1.bin" && m1) {
        // The slice is read from the file in chunks rather than loaded first. The writer's offsets
        // count from the start of the slice, so the byte position of record m1_lo is added to
        // each.
        const int64_t base = m1_lo * int64_t(sizeof(store::BAR));
        zip.add_read(entry, uint64_t(m1_hi - m1_lo) * sizeof(store::BAR),
                     [&](uint64_t offset, char* out, size_t len) {
                       size_t got = 0;
                       if (int e = m1->file().read_at(out, len, base + int64_t(offset), got)) os_fail(e, m1->path);
                       // The entry's size was fixed from the record count before reading began, so
                       // a short read has to end the export; carrying on would pack bytes that
                       // were never read.
                       if (got < len) throw core::Failure(m1->path + " became shorter while it was packed");
                     },
                     DOS_DATE_1980, 0, ATTR_0600);
      } else if (name == "M1.bin") {
        const auto& bars = loaded[i];
        const size_t lo = _first_at_least(bars, span->start), hi = std::max(lo, _first_at_least(bars, span->end));
        put(entry, std::string_view(reinterpret_cast<const char*>(bars.data() + lo), (hi - lo) * sizeof(store::BAR)));
      } else if (name == "manifest.json") {
        // With now at 1000000, a span ending at 740800 or later carries the manifest and one
        // ending at 740799 does not. A span's meta.json matches no branch here and so is left out.
        if (span->end >= OPEN_END || span->end >= now - MANIFEST_RECENT) {
          platform::ReadResult r = platform::read_file(file);
          if (r.err) os_fail(r.err, file);
          put(entry, r.bytes);
        }
      }
    }
    // The view is cleared before the records it points into. Every instrument was loaded in the
    // first loop, so letting each go once packed brings memory down as the export proceeds.
    loaded[i] = {};
    owned[i] = {};
    if (progress) progress(int64_t(i + 1), int64_t(packed.size()), sym);
  }
  const std::string bytes = zip.finish();
  const std::string sha = sha16(bytes);
  // The bundle is written under a neighbouring name and then renamed over the target, so a failed
  // write leaves an earlier file at `dest` as it was. Keeping both in one folder lets the rename
  // stay within one file system.
  const std::string part = dest + ".part";
  if (int e = platform::write_file(part, bytes, 0644); e) os_fail(e, part);
  if (int e = platform::rename_replace(part, dest); e) os_fail(e, dest);
  const platform::PathInfo written = platform::what_is(dest);
  return ExportResult{dest, written.err ? int64_t(bytes.size()) : written.size, sha, std::move(rows)};
}

// ---- import ------------------------------------------------------------------------------------

void _merge_manifest(const std::string& symbol, const json::Value& incoming) {
  // Joins what both sides know: the union of the `done` and `empty` lists and the later time for
  // each unit in `at`. Only these three keys reach the merged manifest. It is written once at the
  // end, so a failure before that leaves the held one unchanged.
  if (!incoming.is_object()) throw ShapeFault("a download manifest that is not an object", "TypeError");
  const json::Object have = fetch::read_manifest(symbol);
  json::Object merged;
  for (const char* key : {"done", "empty"}) {
    std::set<std::string> units;
    units_into(have.find(key), units);
    units_into(incoming.get(key), units);
    json::Array list;
    for (const auto& u : units) list.push_back(u);
    merged.set(key, std::move(list));
  }
  std::vector<std::pair<std::string, double>> at;
  // The held side is folded first, then the incoming one. A unit held at 100 and arriving at 90
  // stays at 100; a unit first seen with a negative time starts at 0, and a time that is not a
  // number is skipped.
  auto fold = [&](const json::Value* side) {
    if (!side || !side->is_object()) return;
    for (const auto& [unit, t] : side->as_object()) {
      if (!t.is_number()) continue;
      const double v = t.as_double();
      auto it = std::find_if(at.begin(), at.end(), [&](const auto& p) { return p.first == unit; });
      if (it == at.end())
        at.emplace_back(unit, std::max(0.0, v));
      else
        it->second = std::max(it->second, v);
    }
  };
  fold(have.find("at"));
  fold(incoming.get("at"));
  json::Object at_obj;
  for (auto& [unit, t] : at) at_obj.set(unit, t);
  merged.set("at", std::move(at_obj));
  fetch::write_manifest(symbol, merged);
}

// Runs in stages: open and describe, check every name, then take the instruments one by one.
// `only` narrows the work to the rows matching `symbol` in any ASCII case; when none match, the
// result is empty and not an error.
ImportResult import_bundle(const Source& source, const Progress& progress, const std::string& symbol, bool only,
                           Gathered* into) {
  const std::shared_ptr<const std::string> bytes = bytes_of(source);
  const std::string bundle = bundle_named(source);
  const Archive z(bytes);
  const json::Value description = info_of(z, bundle);

  // The store path must be absolute here, because the confinement checks below compare it as a
  // text prefix.
  const std::string store_dir = paths::_absolute(paths::data_dir());
  if (int e = platform::make_dirs(store_dir, 0755); e) os_fail(e, store_dir);

  if (!description.is_object()) throw ShapeFault("a bundle description that is not an object", "TypeError");
  std::vector<std::string> wanted;
  std::vector<std::pair<std::string, int64_t>> stated;
  if (const json::Value* list = description.get("instruments"); list && !list->is_null()) {
    if (!list->is_array()) throw ShapeFault("a bundle's instruments that are not a list", "TypeError");
    for (const auto& row : list->as_array()) {
      if (!row.is_object()) throw ShapeFault("a bundle row that is not an object", "TypeError");
      const json::Value* s = row.get("symbol");
      if (!s) throw ShapeFault("'symbol'", "KeyError");
      const std::string sym = text_of(*s);
      wanted.push_back(sym);
      const json::Value* b = row.get("bars");
      if (!b || b->is_null()) {
        // Zero means that no count was stated, and leaves the general size cap in force. A count
        // that is not a whole number adds no entry, with the same effect.
        stated.emplace_back(sym, 0);
      } else if (auto n = published::whole(*b)) {
        stated.emplace_back(sym, *n);
      }
    }
  }
  if (only) {
    std::erase_if(wanted, [&](const std::string& s) { return _upper(s) != _upper(symbol); });
  }

  // Confine the whole bundle before anything is merged: an entry or a symbol that leads outside
  // the store, or a symbol that is no plain instrument name, refuses the lot, so a foreign bundle
  // leaves no file outside the store.
  const std::string inside = store_dir + "/";
  for (const auto& name : z.names()) {
    if (name == MANIFEST) continue;
    if (!_confined(store_dir, name).starts_with(inside)) throw core::Refusal(std::string(ESCAPES_SAID) + name);
  }
  for (const auto& sym : wanted) {
    // Both tests are needed: "A/B" stays inside the store yet is no single instrument folder,
    // which plain_name catches.
    if (!plain_name(sym) || !_confined(store_dir, sym).starts_with(inside))
      throw core::Refusal(std::string(ESCAPES_SAID) + sym);
  }

  ImportResult result;
  for (size_t i = 0; i < wanted.size(); ++i) {
    const std::string& sym = wanted[i];
    const std::string m1 = sym + "/M1.bin", man = sym + "/manifest.json";
    // Everything of the instrument that can refuse is read and checked before its first write:
    // an instrument goes in whole (minutes, manifest, meta and timeframes) or stays as it was.
    // The instruments before it stay imported; an unknown one leaves no folder behind.
    (void)catalog::get(sym);
    std::optional<json::Value> manifest;
    if (z.has(man)) {
      manifest = parsed_entry(z, man, bundle);
      if (!manifest->is_object()) throw ShapeFault("a download manifest that is not an object", "TypeError");
    }
    int64_t after = 0, added = 0;
    if (z.has(m1)) {
      int64_t cap = M1_MOST;
      if (only) {
        auto it = std::find_if(stated.begin(), stated.end(), [&](const auto& p) { return p.first == sym; });
        if (it != stated.end() && it->second > 0) {
          // Dividing before multiplying keeps a huge stated count from overflowing. An entry that
          // declares more bytes than its stated bars need is then refused before it is inflated.
          const int64_t by_count = it->second > M1_MOST / int64_t(sizeof(store::BAR)) ? M1_MOST
                                                                                     : it->second * int64_t(sizeof(store::BAR));
          cap = std::min(cap, by_count);
        }
      }
      // Inflated straight into the records the merge takes, one allocation of the declared size
      // (and a record for the byte that shows a lying entry); the merge reuses it for its result,
      // and it is let go before the meta refresh reads the merged file back.
      std::vector<store::BAR> fresh;
      const int64_t size = z.read_to(m1, cap, [&](size_t bytes) {
        // The request is one byte more than the entry declares, and the division rounds down, so a
        // record is added. Three whole bars ask for three records and a byte and get room for
        // four; the resize after the size check trims the spare.
        fresh.resize(bytes / sizeof(store::BAR) + 1);
        return reinterpret_cast<char*>(fresh.data());
      });
      // A leftover part of a record is reported as a ParseError, the same kind as an unreadable
      // manifest. Nothing of this instrument has been written by then.
      if (size % int64_t(sizeof(store::BAR)) != 0) throw json::ParseError(m1 + " is not a whole number of bars", 0);
      fresh.resize(size_t(size) / sizeof(store::BAR));
      if (into) {
        // Here the figures count the bars in this piece, not the store's growth. Bars are appended
        // in order of arrival, with no sorting or removal of duplicates, which is left to the
        // later merge.
        added = after = int64_t(fresh.size());
        if (into->bars.empty())
          into->bars = std::move(fresh);
        else
          into->bars.insert(into->bars.end(), fresh.begin(), fresh.end());
      } else {
        // The count must be taken before the merge. If merging 30 bars takes the store from 100 to
        // 110, `added` is 10.
        const int64_t before = store::bar_count(sym);
        after = store::merge_m1(sym, std::move(fresh));
        added = after - before;
      }
    } else {
      after = store::bar_count(sym);
    }
    // Comes after the minutes so that a merge that throws leaves no unit marked as done without
    // its bars.
    if (manifest) {
      if (into) into->manifests.push_back(std::move(*manifest));
      else _merge_manifest(sym, *manifest);
    }
    const json::Object meta = into ? json::Object{} : store::refresh_meta(sym);
    const json::Value* mb = meta.find("bars");
    // The refreshed meta record's count is preferred. When gathering, `meta` is empty and the
    // piece's own count is reported.
    result.instruments.push_back({sym, mb && mb->is_number() ? published::whole_or(mb) : after, added});
    if (progress) progress(int64_t(i + 1), int64_t(wanted.size()), sym);
  }
  return result;
}

// Changes ASCII letters only and ignores the locale, so other bytes pass through and a symbol
// gives the same folder name on every system.
std::string _upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// Needs bars in ascending time order, as it searches by halving. For times 60, 120 and 180, t = 61
// gives 1, and t = 181 gives 3, the size, so the result must be checked before it is used as an
// index.
size_t _first_at_least(std::span<const store::BAR> bars, int64_t t) {
  return size_t(std::lower_bound(bars.begin(), bars.end(), t,
                                 [](const store::BAR& b, int64_t v) { return int64_t(b.t) < v; }) -
                bars.begin());
}

// A stored null counts as missing and yields the default, while a stored 0 or false is kept.
json::Value _meta_or(const json::Object& meta, std::string_view key, json::Value dflt) {
  const json::Value* v = meta.find(key);
  return v && !v->is_null() ? *v : dflt;
}

}  // namespace pelorin::portable
