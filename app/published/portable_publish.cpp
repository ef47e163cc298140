// Publishing: an instrument's minutes cut into the calendar's pieces, and the listing of them.
#include <algorithm>
#include <cstdio>

#include "core/errors.hpp"
#include "platform/fs.hpp"
#include "published/portable.hpp"
#include "published/portable_internal.hpp"
#include "published/whole.hpp"
#include "settings/paths.hpp"
#include "settings/paths_internal.hpp"
#include "store/store.hpp"

namespace pelorin::portable {
namespace {

void make_folder(const std::string& dir) {
  if (int e = platform::make_dirs(dir, 0755); e) throw core::OsError::from_errno(e, dir);
}

std::string created_now() {
  const store::DateTime d = store::from_unix(double(int64_t(_now())));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", d.year, d.month, d.day, d.hour, d.minute,
                d.second);
  return buf;
}

}  // namespace

json::Object publish_one(const std::string& symbol, const std::string& out_dir, std::optional<double> now) {
  const json::Object meta = store::read_meta(symbol);
  // One open file for every piece: a merge that replaces the file meanwhile does not mix two
  // versions of the minutes into one publication.
  store::BarFile bars(store::bar_path(symbol, "M1"), symbol);
  bars.enter();
  if (!bars.is_open() || bars.count == 0) throw core::Refusal(symbol + " has no bars to publish");

  json::Array parts;
  int64_t bytes = 0, count = 0, newest = 0;
  for (const auto& [piece, span] : part_bounds(now ? now : std::optional<double>(_now()))) {
    const int64_t lo = store::_seek_index(bars, bars.count, span.start), hi = store::_seek_index(bars, bars.count, span.end);
    if (hi <= lo) continue;
    const std::string name = symbol + "-" + piece + std::string(SUFFIX);
    const ExportResult r = _export({symbol}, out_dir + "/" + name, {}, span, &bars);
    const int64_t last = int64_t(bars.stamp(hi - 1));
    parts.push_back(json::Object{{"part", piece},
                                 {"file", name},
                                 {"bytes", r.bytes},
                                 {"bars", hi - lo},
                                 {"sha", r.sha},
                                 {"last", last}});
    bytes += r.bytes;
    count += hi - lo;
    newest = std::max(newest, last);
  }
  return json::Object{{"symbol", symbol},
                      {"parts", std::move(parts)},
                      {"bytes", bytes},
                      {"bars", count},
                      {"first", _meta_or(meta, "first", nullptr)},
                      {"last", newest ? json::Value(newest) : _meta_or(meta, "last", nullptr)},
                      {"has_spread", _meta_or(meta, "has_spread", false)}};
}

json::Object write_index(const json::Array& entries, const std::string& out_dir) {
  make_folder(out_dir);
  json::Object index{{"format", 2}, {"created", created_now()}, {"instruments", entries}};
  // Replaced whole: a listing cut short by a crash would be published by the next upload. So
  // would a temporary a killed publish left here: those go first.
  // The folder is the person's choice: only the index is ours there.
  paths::sweep_asides(out_dir, paths::only_names({std::string(INDEX)}));
  paths::write_aside_bytes(out_dir + "/" + std::string(INDEX), json::dump_pretty(json::Value(index)), 0644);
  return index;
}

PublishResult publish(const std::vector<std::string>& symbols, const std::string& out_dir, const Progress& progress) {
  make_folder(out_dir);
  json::Array entries;
  int64_t bytes = 0;
  for (size_t i = 0; i < symbols.size(); ++i) {
    const std::string sym = _upper(symbols[i]);
    const json::Object meta = store::read_meta(sym);
    if (published::whole_or(meta.find("bars")) <= 0) continue;
    json::Object entry = publish_one(sym, out_dir);
    bytes += published::whole_or(entry.find("bytes"));
    entries.push_back(std::move(entry));
    if (progress) progress(int64_t(i + 1), int64_t(symbols.size()), sym);
  }
  PublishResult result{paths::_absolute(out_dir), write_index(entries, out_dir), bytes};
  return result;
}

}  // namespace pelorin::portable
