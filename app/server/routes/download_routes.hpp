// The job table: every long job the page follows, one progress record per key (an instrument's
// upper-case symbol, or "__update__" for the installer download), and the download job's starter.
//
// Keys keep the place they were first entered; a new job of a key replaces a finished record in
// that place; records stay for the rest of the run. Lock order: _jobs_lock() before a record's
// own lock, never the other way round; job threads never take _jobs_lock(). The cancel mark is an
// atomic flag written without any lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "download/fetch.hpp"
#include "published/portable.hpp"
#include "server/server.hpp"

namespace pelorin::server {

using Job = std::shared_ptr<fetch::Progress>;

// An ordered map from key to record. Read and changed only while _jobs_lock() is held.
class JobTable {
 public:
  Job find(const std::string& key) const;
  // Enters `job` under `key`: in the key's old place when it had one, else last.
  void put(const std::string& key, Job job);
  const std::vector<std::pair<std::string, Job>>& items() const noexcept { return items_; }
  // Tests only: forgets `key`'s record, so each test starts without one.
  void _forget(const std::string& key);

 private:
  std::vector<std::pair<std::string, Job>> items_;
};

JobTable& _jobs();
std::mutex& _jobs_lock();

// Sentence of a start for an instrument the program does not download itself.
inline constexpr std::string_view NOT_DIRECT_SAID = "That instrument comes from the history server.";

// Starts (or finds) the download job of body["symbol"] and answers its snapshot. Refuses an
// unknown symbol (catalog::UnknownInstrument, answered 400 "not found"), an instrument of the
// history servers (NOT_DIRECT_SAID), a `from`/`to` that is not text or not a YYYY-MM-DD date.
json::Object start_download(const json::Object& body);
// The route's form: answers start_download(body) through h._json.
void _start_download(Handler& h, const json::Object& body);
// Starts (or finds) the mirror fetch job of body["symbol"]: a thread that asks the history servers
// in order (or only body["url"]) for the pieces the disk lacks. Refuses an unknown symbol and, with
// no server at all, NO_SERVER_IN_BUILD. Lives in download_routes_mirror.cpp.
inline constexpr std::string_view NO_SERVER_IN_BUILD = "there is no history server address in this build";
json::Object start_mirror_get(const json::Object& body);
void _start_mirror_get(Handler& h, const json::Object& body);
// Test seam: what the job calls in place of portable::mirror_fetch (empty restores it).
using MirrorFetch = std::function<portable::MirrorFetchResult(const std::string& url, const std::string& symbol,
                                                              const portable::OnBytes& on_bytes,
                                                              const portable::OnStage& on_stage)>;
void _set_mirror_fetch(MirrorFetch f);
// {"jobs": [snapshot, ...]} in table order.
json::Object job_list();
// Sets the cancel mark of the upper-cased symbol's job; whether there was one.
bool cancel_job(const std::string& symbol);

namespace routes {
// The route table's branches: POST download, any other download, POST download/cancel.
void _download_post(Handler& h, const Query& q);
void _download_get(Handler& h, const Query& q);
void _download_cancel(Handler& h, const Query& q);
}  // namespace routes

}  // namespace pelorin::server
