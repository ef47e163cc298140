// The journal: every run's rows gathered from the caches (or read once), cut to the answer's bound
// and written as one text, shared by every answer sending it while no run file changed.
#include <algorithm>

#include "core/errors.hpp"
#include "platform/fs.hpp"
#include "runs/sessionfiles_cache.hpp"

namespace pelorin::sessionfiles {

using namespace caching;

std::optional<std::vector<std::string>> caching::journal_names(const std::string& dir) {
  platform::PathInfo ds = platform::what_is(dir);
  if (ds.err || ds.kind != platform::Kind::Folder) return std::nullopt;
  platform::Listing l = platform::list_dir(dir);
  if (l.err) throw core::OsError::from_errno(l.err, dir);
  std::vector<std::string> names = _names_in(l);
  std::erase_if(names, [](const std::string& f) { return !_ends_with_json(f); });
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<Stamp> caching::stamp_of(const std::string& path) {
  platform::PathInfo st = platform::what_is(path);
  if (st.err) return std::nullopt;
  return Stamp{st.mtime_ns, uint64_t(st.size)};
}

namespace {

// Every run's rows as views into the runs' texts, which `held` keeps alive whatever another
// request does to the cache meanwhile; at most the journal's bound of them, the newest kept.
struct Gathered {
  struct Ref {
    double at;
    const char* text;
    size_t size;
  };
  std::vector<Rows> held;
  std::vector<Ref> trades;
  int64_t sessions = 0, skipped = 0;
  size_t left = 0;
};

// Nothing when there is no runs folder. `ordered`: oldest close first, as the answer lists them;
// without it the rows come in no set order.
std::optional<Gathered> gather(const Folder& folder, bool ordered) {
  Asking asking;
  const std::string dir = _where(folder);
  std::optional<std::vector<std::string>> names = journal_names(dir);
  if (!names) return std::nullopt;
  size_t journal_most;
  {
    std::lock_guard g(caches().mu);
    journal_most = caches().bounds.journal_most;
  }
  Gathered out;
  auto by_close = [](const Gathered::Ref& a, const Gathered::Ref& b) { return a.at < b.at; };
  for (const std::string& f : *names) {
    const std::string path = _join(dir, f);
    Got result = read_run(path, absolute(path), f, folder, stamp_of(path), _own_name(f, folder));
    if (!result.run) {
      ++out.skipped;
      continue;
    }
    ++out.sessions;
    const RunRows& rr = *result.rows;
    out.held.push_back(result.rows);
    for (const RunRows::Row& r : rr.rows) out.trades.push_back({r.at, rr.text.data() + r.from, r.size});
    if (out.trades.size() > 2 * journal_most) {
      std::stable_sort(out.trades.begin(), out.trades.end(), by_close);
      out.left += out.trades.size() - journal_most;
      out.trades.erase(out.trades.begin(), out.trades.end() - long(journal_most));
    }
  }
  if (ordered || out.trades.size() > journal_most) std::stable_sort(out.trades.begin(), out.trades.end(), by_close);
  if (out.trades.size() > journal_most) {
    out.left += out.trades.size() - journal_most;
    out.trades.erase(out.trades.begin(), out.trades.end() - long(journal_most));
  }
  return out;
}

}  // namespace

namespace {

// The bytes of the journal's text made of `g`, about: its rows and at most 96 around them.
size_t text_bytes(const std::optional<Gathered>& g) {
  size_t total = 96;
  if (g)
    for (const Gathered::Ref& r : g->trades) total += r.size + 2;
  return total;
}

std::string text_of(const std::optional<Gathered>& g) {
  if (!g) return R"({"trades": [], "sessions": 0, "unreadable": 0})";
  const size_t total = text_bytes(g);
  std::string out;
  out.reserve(total);
  out += R"({"trades": [)";
  for (size_t i = 0; i < g->trades.size(); ++i) {
    if (i) out += ", ";
    out.append(g->trades[i].text, g->trades[i].size);
  }
  out += R"(], "sessions": )" + std::to_string(g->sessions) + R"(, "unreadable": )" + std::to_string(g->skipped) +
         R"(, "left": )" + std::to_string(g->left) + "}";
  return out;
}

}  // namespace

std::string journal_text(const Folder& folder) { return text_of(gather(folder, true)); }

json::Object journal(const Folder& folder) { return json::parse(journal_text(folder)).as_object(); }

namespace {

// What a journal's text was made from: the folder, the bounds, and every run file's name, time
// and size. The same signature makes the same text.
std::string journal_signature(const Folder& folder) {
  const std::string dir = _where(folder);
  std::string sig = dir;
  {
    Caches& c = caches();
    std::lock_guard g(c.mu);
    sig += '\n' + std::to_string(c.bounds.journal_most) + ' ' + std::to_string(c.bounds.journaled_rows) + ' ' +
           std::to_string(c.bounds.listed_most);
  }
  platform::PathInfo ds = platform::what_is(dir);
  if (ds.err || ds.kind != platform::Kind::Folder) return sig + "\nnone";
  platform::Listing l = platform::list_dir(dir);
  if (l.err) return sig + "\nunlisted";
  std::vector<std::string> names = _names_in(l);
  std::sort(names.begin(), names.end());
  for (const std::string& f : names) {
    if (!_ends_with_json(f)) continue;
    platform::PathInfo st = platform::what_is(_join(dir, f));
    sig += '\n' + f + '\t' + (st.err ? std::string("-") : std::to_string(st.mtime_ns) + ' ' + std::to_string(st.size));
  }
  return sig;
}

// The last journal text made, while any answer still sends it: readers of an unchanged journal
// share one text, and one reader makes it while the others wait for it.
struct SharedJournal {
  std::mutex making;
  std::string signature;
  std::weak_ptr<const std::string> text;
};
SharedJournal& shared_journal() {
  static SharedJournal& j = *new SharedJournal;
  return j;
}

}  // namespace

std::shared_ptr<const std::string> journal_shared(const Folder& folder, const RoomFor& room) {
  SharedJournal& j = shared_journal();
  for (;;) {
    size_t bytes = 0;
    {
      std::lock_guard g(j.making);
      std::string sig = journal_signature(folder);
      if (sig == j.signature)
        if (auto text = j.text.lock()) return text;
      std::optional<Gathered> rows = gather(folder, true);
      bytes = text_bytes(rows);
      if (!room || room(bytes, false)) {
        auto text = std::make_shared<const std::string>(text_of(rows));
        j.signature = std::move(sig);
        j.text = text;
        return text;
      }
    }
    // Waited for with nothing held: neither the lock nor the rows, which may be a run's text an
    // older save left behind. The runs may have changed meanwhile: they are gathered again.
    room(bytes, true);
  }
}

}  // namespace pelorin::sessionfiles
