// The helpers of sessionfiles, for its own tests and benchmarks. Not for other modules.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "platform/fs.hpp"
#include "runs/sessionfiles.hpp"

namespace pelorin::sessionfiles {

inline constexpr double ROW_MOST = 1e15;
inline constexpr int64_t MOST_TICKET = 2147483647;
inline constexpr int64_t TIME_MOST = 4102444800;

std::string _where(const Folder& folder = std::nullopt);
std::string _session_file(const std::string& name, const Folder& folder = std::nullopt);
bool _own_name(const std::string& f, const Folder& folder = std::nullopt);
std::string _fold(std::string_view name);
std::string _same_run(const std::string& path, const Folder& folder = std::nullopt);
std::mutex& _lock_for(const std::string& path);
void _write_run(const std::string& path, const std::string& run_text);
// Whether a parsed value keeps to the strict number rules: no NaN or infinity, no integer of more
// than 16 digits.
bool _strict(const json::Value& v) noexcept;
// The run in the file, or nothing (logged once per reading). Never raises.
std::optional<json::Value> _read(const std::string& path);
bool _run_shape(const json::Value& data) noexcept;
std::mutex& _parsing();
// The names in a listing, and whether one is a run's file.
std::vector<std::string> _names_in(const platform::Listing& l);
bool _ends_with_json(std::string_view f);
// `name` in `dir`, one slash between.
std::string _join(const std::string& dir, std::string_view name);

// ---- closed rows and the journal ----
std::optional<double> _number(const json::Value& v) noexcept;
// The first n characters (code points) of UTF-8 text: a cut never splits a character.
std::string _cut_chars(std::string_view s, size_t n);
std::optional<json::Value> _word(const json::Value& v);
std::optional<json::Value> _field(std::string_view k, const json::Value& v);
bool _restorable(const json::Value& t) noexcept;
std::vector<const json::Value*> _kept_closed(const json::Value* account, const json::Value* now);
int64_t _positions(const json::Value* account, const json::Value* now);
double _closed_at(const json::Object& t) noexcept;
std::optional<std::vector<json::Object>> _journal_rows(const std::string& path, const std::string& f,
                                                       const Folder& folder = std::nullopt);
// The same of a run already read.
std::vector<json::Object> _journal_rows_of(const json::Value& run, const std::string& f);

// A run's journal rows as the answer writes them: every row's text one after the other in `text`,
// and per row its close time and place, in the order the run keeps them; beside each, the key the
// page gives the row it reads (`keys`, the same way); and the run's line of the saved-run list less
// its name and its file's time and size, so one reading serves the list, the journal and the
// question which closed trades no run holds.
struct RunRows {
  struct Row {
    double at;
    size_t from, size;
    size_t key_from = 0, key_size = 0;
  };
  std::string text;
  std::string keys;
  std::vector<Row> rows;
  json::Value symbol, time;
  int64_t trades = 0;
  size_t bytes() const { return text.size() + keys.size() + rows.size() * sizeof(Row); }
  std::string_view key(const Row& r) const { return std::string_view(keys).substr(r.key_from, r.key_size); }
};
// What the question needs of a run, kept apart from the rows' texts: per row, in the run's order,
// its close time (where the journal's cut falls) and its key, with the key's hash to find it.
struct RunKeys {
  struct Row {
    uint64_t hash;
    double at;
    uint32_t from, size;
  };
  std::string text;
  std::vector<Row> rows;
  std::string_view key(const Row& r) const { return std::string_view(text).substr(r.from, r.size); }
  size_t bytes() const { return text.size() + rows.size() * sizeof(Row); }
};
// The keys of `rr`, taken out of it (its `keys` are left empty).
RunKeys _keys_of(RunRows& rr);
uint64_t _key_hash(std::string_view key) noexcept;
// A number as JavaScript's String(n) writes it (shortest round trip; -0 as "0").
void _append_js_number(std::string& out, double d);
// The rows in one pass over the file, without a tree; logs an unreadable file as `_read` does.
std::optional<RunRows> _journal_texts(const std::string& path, const std::string& f,
                                      const Folder& folder = std::nullopt);
// The same through the parsed tree and `_journal_rows`: the reference the one-pass reader must equal.
std::optional<RunRows> _journal_texts_tree(const std::string& path, const std::string& f,
                                           const Folder& folder = std::nullopt);

// Seams: the cache and answer bounds (0 puts back the constant), and the caches emptied.
struct Bounds {
  size_t listed_most = LISTED_MOST;
  size_t journal_most = JOURNAL_MOST;
  size_t journaled_rows = JOURNALED_ROWS;
  size_t keyed_rows = KEYED_ROWS;
};
void _set_bounds(Bounds b);
void _forget_caches();
size_t _listed_size();
size_t _journaled_size();
// Files and rows the question's keys are held for.
size_t _keyed_size();
size_t _keyed_rows();
// Called by `warm` with each file's name before reading it, no lock held; {} for none.
void _set_warm_hook(std::function<void(const std::string&)> hook);

}  // namespace pelorin::sessionfiles
