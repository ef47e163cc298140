// The kept documents' routes: a POST lays the body's `value` over the kind's document, any other
// method reads the document whole. Merging, limits and locks are the documents module's own.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "account/documents.hpp"
#include "platform/fs.hpp"
#include "server/answer_room.hpp"
#include "server/routes/routes_internal.hpp"

namespace pelorin::server::routes {
namespace {

// The answer text of each kind last read, while any answer still sends it: readers of an
// unchanged document share one text, counted once. It is made again when the file's time or size
// changed, or a write went through here since.
struct Read {
  std::string path;
  int64_t mtime_ns = -1, size = -1;
  uint64_t writes = 0;
  std::weak_ptr<const std::string> text;
};
struct Reads {
  std::mutex m;
  std::map<std::string, Read> of;
  std::atomic<uint64_t> writes{0};
};
Reads& reads() {
  static Reads& r = *new Reads;
  return r;
}

// A document's answer text is at most about three times its file (a character of two bytes is
// written as an escape of six), and its parsed value is made beside it.
constexpr uint64_t TEXT_PER_BYTE = 3;

void write_kind(Handler& h, const std::string& kind) {
  const json::Object body = h._body();
  const json::Value* value = body.find("value");
  json::Object done = documents::write(kind, value ? *value : json::Value());
  ++reads().writes;
  // Kept now: its answer (a stamp for every entry taken) goes out whatever the crowd holds.
  h._wrote();
  h._json(std::move(done));
}

// The kept text of `kind` when it was made from the file as it is now, else none. Under r.m.
std::shared_ptr<const std::string> kept_text(Reads& r, const std::string& kind, const std::string& path,
                                             const platform::PathInfo& st, uint64_t writes) {
  auto it = r.of.find(kind);
  if (it == r.of.end() || st.err) return nullptr;
  const Read& k = it->second;
  if (k.path != path || k.writes != writes || k.mtime_ns != st.mtime_ns || k.size != st.size) return nullptr;
  return k.text.lock();
}

void read_kind(Handler& h, const std::string& kind) {
  const std::string path = documents::_path(kind);
  const uint64_t writes = reads().writes.load();
  const platform::PathInfo st = platform::what_is(path);
  auto& r = reads();
  std::shared_ptr<const std::string> text;
  {
    std::lock_guard g(r.m);
    text = kept_text(r, kind, path, st, writes);
  }
  if (!text) {
    // Room for the making is taken first, so a crowd of readers waits its turn rather than each
    // holding a copy; the first to get the lock makes the text, the rest find it made.
    h._make_room(st.err ? SMALL_ANSWER : TEXT_PER_BYTE * uint64_t(st.size) + SMALL_ANSWER);
    std::lock_guard g(r.m);
    text = kept_text(r, kind, path, st, writes);
    if (!text) {
      {
        json::Value tree = json::Object{{"value", documents::read(kind)}};
        text = std::make_shared<const std::string>(json::dump_line(tree, true));
      }
      if (text->size() >= LARGE_VALUE_TEXT) give_heap_back();
      // Stamped as the file was before the read: a change during it makes the next read anew.
      r.of[kind] = Read{path, st.err ? -1 : st.mtime_ns, st.err ? -1 : st.size, writes, text};
    }
  }
  h._hold_shared(text.get(), text->size());
  h._send(200, *text, mime_for(".json"));
}

}  // namespace

void _diary_post(Handler& h, const Query&) { write_kind(h, "diary"); }
void _diary_get(Handler& h, const Query&) { read_kind(h, "diary"); }
void _drawings_post(Handler& h, const Query&) { write_kind(h, "drawings"); }
void _drawings_get(Handler& h, const Query&) { read_kind(h, "drawings"); }
void _shots_post(Handler& h, const Query&) { write_kind(h, "shots"); }
void _shots_get(Handler& h, const Query&) { read_kind(h, "shots"); }
void _reviews_post(Handler& h, const Query&) { write_kind(h, "reviews"); }
void _reviews_get(Handler& h, const Query&) { read_kind(h, "reviews"); }

}  // namespace pelorin::server::routes
