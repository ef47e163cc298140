// The store's layout: timeframe names, time conversions, folders and paths, the bar-file reader,
// the whole-file writer with its replace, and the per-instrument writer hold.
#include "store/store.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "platform/fs.hpp"
#include "settings/paths.hpp"
#include "store/store_internal.hpp"

namespace pelorin::store {

// ---- test seam ---------------------------------------------------------------------------------
namespace {
struct HookSlot {
  std::mutex mu;
  TestHook hook;
  std::atomic<bool> set{false};
};
HookSlot& hook_slot() {
  static HookSlot& h = *new HookSlot;
  return h;
}
}  // namespace

void _set_test_hook(TestHook hook) {
  auto& s = hook_slot();
  std::lock_guard g(s.mu);
  s.set = bool(hook);
  s.hook = std::move(hook);
}

void _test_point(std::string_view point, const std::string& path) {
  auto& s = hook_slot();
  if (!s.set.load(std::memory_order_relaxed)) return;
  TestHook h;
  {
    std::lock_guard g(s.mu);
    h = s.hook;
  }
  if (h) h(point, path);
}

// ---- timeframes --------------------------------------------------------------------------------
int64_t stored_seconds(std::string_view tf) noexcept {
  for (const auto& t : TIMEFRAMES)
    if (t.name == tf) return t.seconds;
  return 0;
}

int64_t period_of(std::string_view tf) noexcept {
  if (int64_t s = stored_seconds(tf)) return s;
  if (tf.size() < 2 || tf.size() > 5) return 0;
  char unit = tf[0];
  if (unit != 'M' && unit != 'H') return 0;
  if (tf[1] < '1' || tf[1] > '9') return 0;
  int64_t n = 0;
  for (size_t i = 1; i < tf.size(); ++i) {
    if (tf[i] < '0' || tf[i] > '9') return 0;
    n = n * 10 + (tf[i] - '0');
  }
  if (unit == 'M') return n <= 1439 ? n * 60 : 0;
  return n <= 23 ? n * 3600 : 0;
}

bool canonical(std::string_view tf) noexcept {
  int64_t p = period_of(tf);
  if (p == 0) return false;
  if (stored_seconds(tf)) return true;
  if (p % 3600 == 0) return p < 86400 && tf == "H" + std::to_string(p / 3600);
  return tf == "M" + std::to_string(p / 60);
}

// ---- time --------------------------------------------------------------------------------------
std::string DateTime::ymd() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

int64_t to_unix(const DateTime& dt) noexcept {
  using namespace std::chrono;
  auto d = sys_days(year_month_day(year(dt.year), month(unsigned(dt.month)), day(unsigned(dt.day))));
  return d.time_since_epoch().count() * 86400 + int64_t(dt.hour) * 3600 + int64_t(dt.minute) * 60 + dt.second;
}

DateTime from_unix(double t) noexcept {
  using namespace std::chrono;
  int64_t s = int64_t(t);  // toward zero
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rest = s - days * 86400;
  year_month_day ymd{sys_days(std::chrono::days(days))};
  DateTime out;
  out.year = int(ymd.year());
  out.month = int(unsigned(ymd.month()));
  out.day = int(unsigned(ymd.day()));
  out.hour = int(rest / 3600);
  out.minute = int(rest / 60 % 60);
  out.second = int(rest % 60);
  return out;
}

// ---- folders and paths -------------------------------------------------------------------------
std::string folder_name(std::string_view symbol) {
  // A symbol may come straight from a request: one that could name a path outside its own
  // folder (a separator, NUL, "." or "..", or nothing at all, which is the store root) is refused.
  bool bad = symbol.empty() || symbol == "." || symbol == ".." ||
             symbol.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (bad) throw core::Refusal("that is not an instrument symbol", std::string(symbol));
  std::string out(symbol);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  return out;
}

std::string sym_dir(std::string_view symbol) { return paths::data_dir() + "/" + folder_name(symbol); }
std::string bar_path(std::string_view symbol, std::string_view tf) {
  // The timeframe names a file too: only a timeframe name may do so.
  if (period_of(tf) == 0) throw core::Refusal("that is not a timeframe", std::string(tf));
  return sym_dir(symbol) + "/" + std::string(tf) + ".bin";
}
std::string meta_path(std::string_view symbol) { return sym_dir(symbol) + "/meta.json"; }
std::string funding_path(std::string_view symbol) { return sym_dir(symbol) + "/funding.bin"; }

std::string symbol_for_folder(std::string_view name) noexcept {
  try {
    // The catalogue does not change while the program runs: the map is made once.
    static const auto& by_folder = *[] {
      auto* m = new std::map<std::string, std::string, std::less<>>;
      for (auto& s : _catalog_symbols()) (*m)[folder_name(s)] = s;
      return m;
    }();
    auto it = by_folder.find(name);
    return it == by_folder.end() ? std::string() : it->second;
  } catch (...) {
    return {};
  }
}

int rename_old_folders() noexcept {
  int moved = 0;
  try {
    std::string root = paths::data_dir();
    platform::Listing listing = platform::list_dir(root);
    if (listing.err) return 0;
    auto symbols = _catalog_symbols();
    for (auto& entry : listing.entries) {
      const std::string& name = entry.name;
      if (entry.kind != platform::Kind::Folder) continue;
      std::string from = root + "/" + name;
      std::string up = name;
      for (char& ch : up)
        if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
      if (std::find(symbols.begin(), symbols.end(), up) == symbols.end()) continue;
      std::string want = root + "/" + folder_name(up);
      if (platform::what_is(want, false).kind != platform::Kind::None) continue;
      if (platform::rename_replace(from, want) == 0) ++moved;
    }
  } catch (...) {
  }
  return moved;
}

// ---- reading -----------------------------------------------------------------------------------
namespace {

[[noreturn]] void raise_errno(int e, const std::string& path) {
  if (e == ENOENT) throw core::FileMissing(path);
  throw core::OsError::from_errno(e, path);
}

int64_t fd_size(const platform::File& f) {
  int64_t n = 0;
  if (int e = f.size(n)) throw core::OsError::from_errno(e, f.path());
  return n;
}

// Up to `len` bytes at `off`; answers the bytes read (fewer only at the end of the file).
int64_t pread_full(const platform::File& f, void* buf, int64_t len, int64_t off) {
  size_t got = 0;
  if (int e = f.read_at(buf, size_t(len), off, got)) throw core::OsError::from_errno(e, f.path());
  return int64_t(got);
}


}  // namespace

platform::File _open_to_read(const std::string& path) {
  // A reader meets a writer's replace only in the instant of the move; on a platform that
  // refuses the open then, a few short retries wait it out.
  platform::File f;
  for (int attempt = 1;; ++attempt) {
    int e = f.open(path, platform::Access::Read);
    if (!e) return f;
    bool permission = e == EACCES || e == EPERM;
    if (!permission || attempt >= 15) raise_errno(e, path);
    platform::pause(0.02);
  }
}

BarFile::BarFile(std::string path_, std::string symbol_) : path(std::move(path_)), symbol(std::move(symbol_)) {
  if (!platform::exists(path)) return;
  platform::File f = _open_to_read(path);
  look_(f);
}

BarFile::~BarFile() { leave(); }

void BarFile::look_(const platform::File& f) {
  damaged = false;
  count = 0;
  int64_t size = fd_size(f);
  unsigned char head[4] = {0, 0, 0, 0};
  int64_t got = pread_full(f, head, 4, 0);
  uint32_t h = 0;
  std::memcpy(&h, head, 4);
  seen_ = true;
  seen_head_ = h;
  seen_size_ = size;
  if (got >= 4 && h == 0) {
    damaged = true;
    return;
  }
  count = size / int64_t(sizeof(BAR));
}

void BarFile::enter() {
  leave();
  if (count == 0) return;
  f_ = _open_to_read(path);
  try {
    int64_t size = fd_size(f_);
    uint32_t h = 0;
    unsigned char head[4] = {0, 0, 0, 0};
    pread_full(f_, head, 4, 0);
    std::memcpy(&h, head, 4);
    if (!seen_ || h != seen_head_ || size != seen_size_) {
      look_(f_);
      if (count == 0) leave();
    }
  } catch (...) {
    leave();
    throw;
  }
}

void BarFile::leave() noexcept { (void)f_.close(); }

int64_t BarFile::read_into(int64_t index, int64_t records, BAR* out) const {
  if (records <= 0 || !f_.is_open() || index < 0) return 0;
  int64_t got = pread_full(f_, out, records * int64_t(sizeof(BAR)), index * int64_t(sizeof(BAR)));
  return got / int64_t(sizeof(BAR));
}

std::string BarFile::read(int64_t index, int64_t records) const {
  if (records <= 0 || !f_.is_open() || index < 0) return {};
  std::string out(size_t(records * int64_t(sizeof(BAR))), '\0');
  int64_t got = pread_full(f_, out.data(), int64_t(out.size()), index * int64_t(sizeof(BAR)));
  out.resize(size_t(got));
  return out;
}

uint32_t BarFile::stamp(int64_t index) const {
  if (!f_.is_open() || index < 0) return 0;
  unsigned char b[4];
  if (pread_full(f_, b, 4, index * int64_t(sizeof(BAR))) < 4) return 0;
  uint32_t t;
  std::memcpy(&t, b, 4);
  return t;
}

int64_t _seek_index(const BarFile& bars, int64_t n, int64_t target) {
  int64_t lo = 0, hi = n;
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (int64_t(bars.stamp(mid)) < target)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

namespace {
std::vector<BAR> read_range(BarFile& bars, int64_t lo, int64_t n, size_t room = 0) {
  std::vector<BAR> out;
  if (n <= 0) return out;
  out.reserve(size_t(n) + room);
  out.resize(size_t(n));
  int64_t got = bars.read_into(lo, n, out.data());
  out.resize(size_t(got));
  return out;
}
}  // namespace

Records load(std::string_view symbol, std::string_view tf) {
  if (tf == "W1") _w1_current(symbol);
  Records out;
  BarFile bars(bar_path(symbol, tf), std::string(symbol));
  if (bars.count == 0) return out;
  bars.enter();
  if (!bars.is_open() || bars.count == 0) return out;
  out.resize(size_t(bars.count));
  out.resize(size_t(bars.read_into(0, bars.count, out.data())));
  return out;
}

// ---- large room --------------------------------------------------------------------------------
namespace {
constexpr size_t HUGE_PAGE = size_t(2) << 20;
constexpr size_t KEPT_BLOCKS = 2;
struct Block {
  void* map = nullptr;  // the mapping, HUGE_PAGE-aligned
  size_t bytes = 0;     // its length
};
struct Blocks {
  std::mutex mu;
  std::vector<Block> kept;
};
Blocks& blocks() {
  static Blocks& b = *new Blocks;
  return b;
}
size_t rounded(size_t bytes) { return (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE; }
}  // namespace

void* _big_room(size_t bytes) {
  const size_t want = rounded(bytes);
  {
    // A kept block that fits and is not much larger: its pages are most likely still there.
    auto& b = blocks();
    std::lock_guard g(b.mu);
    for (size_t i = 0; i < b.kept.size(); ++i)
      if (b.kept[i].bytes >= want && b.kept[i].bytes <= want * 2) {
        void* p = b.kept[i].map;
        b.kept.erase(b.kept.begin() + long(i));
        return p;
      }
  }
  // Aligned to a huge page and marked for them: a load then takes a few hundred faults, not one
  // per 4 KiB page of the file.
  void* raw = ::mmap(nullptr, want + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto at = (reinterpret_cast<uintptr_t>(raw) + HUGE_PAGE - 1) & ~uintptr_t(HUGE_PAGE - 1);
  const size_t lead = at - reinterpret_cast<uintptr_t>(raw);
  if (lead) ::munmap(raw, lead);
  if (HUGE_PAGE - lead) ::munmap(reinterpret_cast<void*>(at + want), HUGE_PAGE - lead);
  (void)::madvise(reinterpret_cast<void*>(at), want, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(at);
}

void _forget_room() noexcept {
  auto& b = blocks();
  std::vector<Block> drop;
  {
    std::lock_guard g(b.mu);
    drop.swap(b.kept);
  }
  for (auto& k : drop) ::munmap(k.map, k.bytes);
}

void _give_back_room(void* p, size_t bytes) noexcept {
  const size_t have = rounded(bytes);
  // The kernel may take a kept block's pages back whenever it needs them; until then a reuse finds
  // them in place. Said before the block is shared: a taker's writes must not come first.
  (void)::madvise(p, have, MADV_FREE);
  auto& b = blocks();
  Block drop{};
  {
    std::lock_guard g(b.mu);
    try {
      b.kept.push_back(Block{p, have});
    } catch (...) {
      ::munmap(p, have);
      return;
    }
    if (b.kept.size() > KEPT_BLOCKS) {
      drop = b.kept.front();
      b.kept.erase(b.kept.begin());
    }
  }
  if (drop.map) ::munmap(drop.map, drop.bytes);
}

std::vector<BAR> _load_with_room(std::string_view symbol, std::string_view tf, size_t room) {
  BarFile bars(bar_path(symbol, tf), std::string(symbol));
  if (bars.count == 0) {
    std::vector<BAR> none;
    none.reserve(room);
    return none;
  }
  bars.enter();
  auto out = read_range(bars, 0, bars.count, room);
  bars.leave();
  return out;
}

std::vector<BAR> window(std::string_view symbol, std::string_view tf, int64_t t0, int64_t t1, int64_t limit,
                        int64_t head) {
  if (limit < 0 || head < 0) return {};
  if (stored_seconds(tf) == 0) return {};
  if (tf == "W1") _w1_current(symbol);
  BarFile bars(bar_path(symbol, tf), std::string(symbol));
  if (bars.count == 0) return {};
  bars.enter();
  int64_t n = bars.count;
  if (n == 0 || !bars.is_open()) return {};
  int64_t lo = _seek_index(bars, n, t0);
  int64_t hi = _seek_index(bars, n, t1);
  if (limit != 0 && hi - lo > limit) lo = hi - limit;
  if (head != 0 && hi - lo > head) hi = lo + head;
  if (hi <= lo) return {};
  auto out = read_range(bars, lo, hi - lo);
  bars.leave();
  return out;
}

int64_t count_between(std::string_view symbol, int64_t t0, int64_t t1, std::string_view tf) {
  if (stored_seconds(tf) == 0) return 0;
  BarFile bars(bar_path(symbol, tf), std::string(symbol));
  if (bars.count == 0) return 0;
  bars.enter();
  int64_t n = bars.count;
  if (n == 0 || !bars.is_open()) return 0;
  return std::max<int64_t>(0, _seek_index(bars, n, t1) - _seek_index(bars, n, t0));
}

int64_t bar_count(std::string_view symbol, std::string_view tf) {
  if (stored_seconds(tf) == 0) return 0;
  return BarFile(bar_path(symbol, tf), std::string(symbol)).count;
}

// ---- writing -----------------------------------------------------------------------------------
void _replace(const std::string& tmp, const std::string& dest, std::optional<double> patience) {
  // Windows refuses a rename over a file a reader holds open; Linux lets it through at once, so
  // the retry runs only where the platform (or a test's fault hook) refuses.
  double limit = patience.value_or(REPLACE_PATIENCE);
  double waited = 0.0;
  for (int i = 0;; ++i) {
    int e = platform::rename_replace(tmp, dest);
    if (e == 0) {
      auto slash = dest.rfind('/');
      platform::sync_dir(slash == std::string::npos ? std::string(".") : dest.substr(0, slash));
      return;
    }
    if (e != EACCES && e != EPERM) raise_errno(e, dest);
    if (waited >= limit) {
      // The last refusal travels along as the cause.
      try {
        raise_errno(e, dest);
      } catch (...) {
        std::throw_with_nested(core::OsError(EACCES, "another program holds this file", dest, {}, 32));
      }
    }
    double p = std::min(0.05 * (i + 1), 0.5);
    platform::pause(p);
    waited += p;
  }
}

void _on_disk(const std::string& tmp, std::string_view data) {
  platform::File f;
  if (int e = f.open(tmp, platform::Access::Write, 0644)) raise_errno(e, tmp);
  size_t half = data.size() / 2;
  int e = f.write_all(data.substr(0, half));
  if (!e) {
    _test_point("disk:half", tmp);
    e = f.write_all(data.substr(half));
  }
  // The data must be on the device before the name moves: a power cut in between would leave a
  // bar file of zero bytes in place of the old one.
  if (!e) e = f.sync(true);
  int c = f.close();
  if (!e) e = c;
  if (e) raise_errno(e, tmp);
  _test_point("disk:synced", tmp);
}

void _write_bars_to(const std::string& tmp, const std::string& path, std::span<const BAR> arr,
                    std::string_view /*symbol*/) {
  _on_disk(tmp, std::string_view(reinterpret_cast<const char*>(arr.data()), arr.size_bytes()));
  _replace(tmp, path);
}

void _write_bars(const std::string& path, std::span<const BAR> arr, std::string_view symbol) {
  if (path == bar_path(symbol, "M1")) {
    // Minutes replaced by anyone but the merge: the derived files may differ anywhere.
    auto hold = writer(symbol);
    _mark_changed(symbol, 0);
    return _write_bars_as_is(path, arr, symbol);
  }
  _write_bars_as_is(path, arr, symbol);
}

void _write_bars_as_is(const std::string& path, std::span<const BAR> arr, std::string_view symbol) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos) {
    std::string dir = path.substr(0, slash);
    if (int e = platform::make_dirs(dir, 0755)) raise_errno(e, dir);
  }
  auto hold = writer(symbol);
  std::string tmp = path + ".tmp";
  try {
    _write_bars_to(tmp, path, arr, symbol);
  } catch (...) {
    platform::remove_file(tmp);
    throw;
  }
}

// ---- a new copy from the old one ---------------------------------------------------------------
NewCopy::NewCopy(std::string path) : path_(std::move(path)), tmp_(path_ + ".tmp") {
  if (int e = f_.open(tmp_, platform::Access::Write, 0644)) raise_errno(e, tmp_);
  buf_.reserve(size_t(1 << 20) / sizeof(BAR));
}

NewCopy::~NewCopy() {
  (void)f_.close();
  if (!placed_) platform::remove_file(tmp_);
}

void NewCopy::copy_front(const platform::File& from, int64_t bytes) {
  flush_();
  // Inside the kernel: the held bytes never pass through this process's memory.
  if (int e = f_.copy_from(from, 0, bytes)) raise_errno(e, e == EIO ? from.path() : tmp_);
  bytes_ += bytes;
  _test_point("disk:half", tmp_);
}

void NewCopy::put(std::span<const BAR> bars) {
  flush_();
  if (int e = f_.write_all(std::string_view(reinterpret_cast<const char*>(bars.data()), bars.size_bytes())))
    raise_errno(e, tmp_);
  bytes_ += int64_t(bars.size_bytes());
}

void NewCopy::flush_() {
  if (buf_.empty()) return;
  if (int e = f_.write_all(std::string_view(reinterpret_cast<const char*>(buf_.data()), buf_.size() * sizeof(BAR))))
    raise_errno(e, tmp_);
  bytes_ += int64_t(buf_.size() * sizeof(BAR));
  buf_.clear();
}

void NewCopy::sync() {
  flush_();
  // As _on_disk: the data reaches the device before the name moves.
  if (int e = f_.sync(true)) raise_errno(e, tmp_);
  if (int e = f_.close()) raise_errno(e, tmp_);
  _test_point("disk:synced", tmp_);
}

void NewCopy::place() {
  _replace(tmp_, path_);
  placed_ = true;
}

// ---- the writer hold ---------------------------------------------------------------------------
// Open-file-description locks: a classic F_SETLK lock would vanish as soon as any descriptor of
// writer.lock in this process closed, and does not exclude other threads' descriptors.
bool _lock_file(platform::File& f) noexcept { return f.try_lock(0, 1) == 0; }

void _unlock_file(platform::File& f) noexcept { f.unlock(0, 1); }

namespace {

struct Held {
  int depth = 0;
  platform::File file;
};

struct Writers {
  std::mutex lock;  // guards the two maps' look-ups, insertions and removals, nothing else
  std::map<std::string, std::unique_ptr<std::recursive_mutex>> writers;
  // Invariant: an entry exists exactly while some thread is inside the key's outermost hold, and
  // only that thread reads or changes it.
  std::map<std::string, Held> held;
};
Writers& writers() {
  static Writers& w = *new Writers;
  return w;
}

}  // namespace

void _sweep_asides(const std::string& dir) noexcept {
  static const paths::OursBeside& ours =
      *new paths::OursBeside(paths::only_names({"meta.json", "manifest.json", "parts.json"}));
  paths::sweep_asides(dir, ours);
}

WriterHold::WriterHold(std::string_view symbol, bool wait) : key_(folder_name(symbol)) {
  auto& w = writers();
  std::recursive_mutex* mu;
  {
    std::lock_guard g(w.lock);
    auto& slot = w.writers[key_];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    mu = slot.get();
  }
  if (wait)
    mu->lock();
  else if (!mu->try_lock())
    throw WriterBusy(key_);
  {
    std::lock_guard g(w.lock);
    auto it = w.held.find(key_);
    if (it != w.held.end()) {
      ++it->second.depth;
      mu_ = mu;
      return;
    }
  }
  platform::File file;
  std::string dir;
  try {
    // The store folder is the owner's alone; an instrument's folder inside it is made as usual.
    const std::string store = paths::data_dir();
    if (int e = paths::make_folder(store, 0700)) raise_errno(e, store);
    dir = store + "/" + key_;
    if (int e = platform::make_dirs(dir, 0755)) raise_errno(e, dir);
    std::string lock_path = dir + "/writer.lock";
    if (int e = file.open(lock_path, platform::Access::Append)) raise_errno(e, lock_path);
    double waited = 0.0;
    while (!_lock_file(file)) {
      if (!wait) throw WriterBusy(key_);
      if (waited > WRITER_WAIT) throw core::Failure(key_ + ": another writer has held it for an hour");
      platform::pause(0.05);
      waited += 0.05;
    }
  } catch (...) {
    file.close();
    mu->unlock();
    throw;
  }
  {
    std::lock_guard g(w.lock);
    w.held[key_] = Held{1, std::move(file)};
  }
  mu_ = mu;
  outermost_ = true;
  // A writer killed at its move left its temporary here, and a folder whose files still agree is
  // never repaired: the next writer takes it.
  _sweep_asides(dir);
}

WriterHold::~WriterHold() {
  auto& w = writers();
  auto* mu = static_cast<std::recursive_mutex*>(mu_);
  if (!mu) return;
  platform::File file;
  {
    std::lock_guard g(w.lock);
    auto it = w.held.find(key_);
    if (it != w.held.end()) {
      if (--it->second.depth == 0) {
        file = std::move(it->second.file);
        w.held.erase(it);
      }
    }
  }
  if (file.is_open()) {
    _unlock_file(file);
    file.close();
  }
  mu->unlock();
}

WriterHold writer(std::string_view symbol, bool wait) { return WriterHold(symbol, wait); }

}  // namespace pelorin::store
