// Fetching an instrument's pieces from one history server.
#include <algorithm>

#include "core/errors.hpp"
#include "download/fetch.hpp"
#include "platform/fs.hpp"
#include "published/portable.hpp"
#include "published/portable_internal.hpp"
#include "published/whole.hpp"
#include "settings/paths.hpp"
#include "sources/net.hpp"
#include "store/store.hpp"

namespace pelorin::portable {
namespace {

// One instrument is brought up to date from a server's listing: its entry is found, the pieces
// already held are set aside, and the rest are downloaded, checked, imported and recorded one at a
// time. The store's writer hold is taken before the held record is read and kept through the last
// import. A piece that proves bad does not stop those after it; the failure is raised once at the
// end, and what was imported by then stays recorded. Too little disk space ends the run at once.
std::string text_at(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v || v->is_null()) return {};
  return v->is_string() ? v->as_string() : json::dump_line(*v);
}

struct Piece {
  std::string part;  // "" for an entry published as one file
  std::string file;
  json::Object row;  // bytes, sha, ... as listed
};

// Whether an import failure means the piece is not what it claims to be (the server's fault) rather
// than trouble here.
bool damaged_by(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const BadArchive&) {
    return true;
  } catch (const ShapeFault&) {
    return true;
  } catch (const json::ParseError&) {
    return true;
  } catch (const core::Refusal&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

json::Object MirrorFetchResult::to_json() const {
  json::Array rows;
  for (const auto& r : instruments) rows.push_back(r.to_json());
  json::Object o{{"symbol", symbol}, {"bytes", bytes}, {"instruments", std::move(rows)}};
  if (already) o.set("already", true);
  if (behind) o.set("behind", true);
  return o;
}

// Drops from a copy of the held record the pieces whose minutes the store no longer backs, so that
// fetch_pieces asks for them again; parts.json itself is left alone.
json::Object _still_held(const std::string& symbol, const json::Object& have, const json::Object& entry) {
  const Bounds bounds = part_bounds(_now());
  json::Object copy = have;
  const json::Value* parts = entry.find("parts");
  if (!parts || !parts->is_array()) return copy;
  for (const auto& r : parts->as_array()) {
    if (!r.is_object()) continue;
    const json::Object& row = r.as_object();
    const std::string name = _part_name(row);
    const int64_t want = published::whole_or(row.find("bars"));
    auto span = std::find_if(bounds.begin(), bounds.end(), [&](const auto& b) { return b.first == name; });
    // Without a record, a calendar span or a stated bar count there is nothing to compare, so
    // whatever the copy holds stands.
    if (!copy.contains(name) || span == bounds.end() || want == 0) continue;
    const auto [start, end] = span->second;
    if (double(store::count_between(symbol, start, end)) < double(want) * HELD_SHARE) {
      copy.erase(name);
      continue;
    }
    const json::Value* last = row.find("last");
    if (last && last->is_int()) {
      const int64_t t = last->as_int();
      // The last listed minute must also be present: for t = 600 a bar is sought from 600 up to,
      // not including, 660. A t outside today's span for that name is not tested.
      if (start <= t && t < end && store::count_between(symbol, t, t + 60) == 0) copy.erase(name);
    }
  }
  return copy;
}

namespace {

MirrorFetchResult fetch_pieces(const std::string& base, const std::string& symbol, const json::Object& index,
                               const json::Object& entry, const Progress& progress, const OnBytes& on_bytes,
                               const OnStage& on_stage) {
  auto say = [&](const char* text) {
    if (on_stage) on_stage(text);
  };
  const json::Object have = _still_held(symbol, _parts_held(symbol), entry);
  std::vector<Piece> wanted;
  const json::Value* parts = entry.find("parts");
  const bool pieces = parts && parts->is_array() && !parts->as_array().empty();
  if (pieces) {
    for (const auto& r : parts->as_array()) {
      const json::Object& row = r.as_object();
      const std::string name = _part_name(row);
      const json::Value* held = have.find(name);
      const std::string sha = text_at(row, "sha");
      if (held && held->is_string() && held->as_string() == sha) continue;
      wanted.push_back({name, text_at(row, "file"), row});
    }
  } else {
    // A single-file entry gets no part name or sha here, so it is wanted on every call, skips the
    // exact size check and leaves no held record.
    json::Object row{{"bytes", entry.find("bytes") ? *entry.find("bytes") : json::Value(0)}, {"sha", ""}};
    wanted.push_back({"", text_at(entry, "file"), row});
  }
  const std::string created = text_at(index, "created"), newest = text_at(have, NEWEST_INDEX);
  MirrorFetchResult result;
  result.symbol = symbol;
  // In the fixed-width UTC form that created_now writes, string order is also time order.
  if (pieces && !created.empty() && !newest.empty() && created < newest) {
    // An older listing never replaces a piece that is held; it may still bring one not held.
    bool older = false;
    std::erase_if(wanted, [&](const Piece& p) {
      const bool held = have.contains(p.part);
      older = older || held;
      return held;
    });
    // If an older listing has A, which is held in another version, and B, which is not held, A is
    // dropped and B is still fetched; behind is set only when nothing is left.
    if (older && wanted.empty()) {
      say("already up to date");
      result.already = result.behind = true;
      return result;
    }
  }
  if (wanted.empty()) {
    say("already up to date");
    result.already = true;
    return result;
  }
  const std::string scratch = paths::root() + "/incoming";
  if (int e = platform::make_dirs(scratch, 0755); e) throw core::OsError::from_errno(e, scratch);
  int64_t total = 0, got = 0;
  for (const auto& p : wanted) total += std::max<int64_t>(0, published::whole_or(p.row.find("bytes")));

  bool damaged = false;
  std::vector<ImportRow> kept;
  for (const auto& p : wanted) {
    const int64_t stated = published::whole_or(p.row.find("bytes"));
    if (!plain_name(p.file) || stated > PIECE_MOST) {
      damaged = true;
      continue;
    }
    const int64_t need = _room_for(p.row);
    const int64_t free = std::min(_free_space(std::nullopt), _free_space(scratch));
    if (free < need) throw DiskFull();
    // A name of its own in the shared scratch folder: another instrument's fetch may be downloading
    // a piece of the same file name at this moment.
    const std::string path = scratch + "/" + _upper(symbol) + "-" + platform::random_hex(8) + "-" + p.file;
    const int64_t done_before = got;
    const int64_t most = _cap(p.row.find("bytes"));
    // The destructor runs on every way out of this pass, so the scratch file is removed after
    // success, a continue or a throw alike.
    struct Cleanup {
      std::string path;
      ~Cleanup() { platform::remove_file(path); }
    } cleanup{path};
    std::optional<std::string> accepted;
    // The second pass is for content that was too long or failed the checks below; o.attempts
    // applies inside each download call.
    for (int attempt = 0; attempt < 2 && !accepted; ++attempt) {
      say("downloading");
      // Cast to uint64_t below, -1 would turn into the largest possible limit.
      if (most < 0) continue;  // a negative stated size: nothing can be read under it
      try {
        sources::net::DownloadOptions o;
        o.timeout = 120;
        o.attempts = 3;
        // A second pass must start from nothing, since the rejected bytes of the first may still
        // be at path.
        o.resume = false;
        o.most = uint64_t(most);
        o.on_progress = [&](uint64_t received, uint64_t) {
          // Counts on from the pieces accepted so far, so the figure can step back when an attempt
          // is repeated or a piece is given up.
          if (on_bytes) on_bytes(done_before + int64_t(received), total);
        };
        sources::net::download(base + "/" + p.file, path, o);
      } catch (const core::TooLarge&) {
        continue;
      }
      platform::ReadResult r = platform::read_file(path);
      if (r.err) throw core::OsError::from_errno(r.err, path);
      if (!p.part.empty() && stated != 0 && int64_t(r.bytes.size()) != stated) continue;
      const std::string sha = text_at(p.row, "sha");
      if (!sha.empty() && sha16(r.bytes) != sha) continue;
      accepted = std::move(r.bytes);
    }
    if (!accepted) {
      damaged = true;
      continue;
    }
    got += int64_t(accepted->size());
    say("adding it to your history");
    ImportResult imported;
    try {
      imported = import_bundle(in_memory(std::move(*accepted)), progress, symbol, true);
    } catch (...) {
      // A failure that damaged_by does not blame on the piece leaves the loop with its own type.
      if (!damaged_by(std::current_exception())) throw;
      damaged = true;
      continue;
    }
    kept.insert(kept.end(), imported.instruments.begin(), imported.instruments.end());
    // Recorded only after the import succeeded: stopping between the two costs a repeated
    // download, while the reverse order could mark minutes as held that never arrived.
    if (!p.part.empty()) _remember_part(symbol, p.part, text_at(p.row, "sha"), created);
  }
  if (damaged) throw Damaged();
  for (const auto& row : kept) {
    auto it = std::find_if(result.instruments.begin(), result.instruments.end(),
                           [&](const ImportRow& r) { return r.symbol == row.symbol; });
    if (it == result.instruments.end()) {
      result.instruments.push_back(row);
    } else {
      // One row per symbol: the latest row replaces the earlier one except for added, which
      // accumulates, so 100 then 40 gives 140.
      const int64_t sum = it->added + row.added;
      *it = row;
      it->added = sum;
    }
  }
  result.bytes = got;
  return result;
}

}  // namespace

MirrorFetchResult mirror_fetch(const std::string& base_url, const std::string& symbol, const Progress& progress,
                               const OnBytes& on_bytes, const OnStage& on_stage) {
  const std::string base = _trimmed(base_url);
  if (on_stage) on_stage("finding it");
  const json::Object index = mirror_index(base);
  const json::Object* entry = nullptr;
  // mirror_index has already checked that these members exist with these types, so they are used
  // without tests; the first match wins.
  for (const auto& e : index.find("instruments")->as_array())
    if (_upper(e.get("symbol")->as_string()) == _upper(symbol)) {
      entry = &e.as_object();
      break;
    }
  if (!entry) throw core::Refusal(std::string(NOT_ON_SERVER));
  auto hold = store::writer(symbol);
  return fetch_pieces(base, symbol, index, *entry, progress, on_bytes, on_stage);
}

}  // namespace pelorin::portable
