// The mirror fetch job: one instrument's published history from the history servers, one server
// after another until one delivers, in the job table beside the download jobs.
#include <cstdio>
#include <exception>

#include "core/errors.hpp"
#include "core/thread.hpp"
#include "published/portable_internal.hpp"
#include "published/whole.hpp"
#include "server/routes/download_routes.hpp"
#include "server/routes/routes_internal.hpp"
#include "settings/paths.hpp"
#include "settings/paths_internal.hpp"
#include "store/catalog.hpp"
#include "store/store.hpp"

namespace pelorin::server {
namespace {

// Runs at most one unfinished fetch per symbol, each on its own thread. start_mirror_get checks
// the request, files a fresh record in the job table under the symbol and hands it to walk. walk
// asks the servers in order and writes bytes, stage text and outcome into that record under the
// record's own lock. The request is answered with a snapshot of the record, so its caller sees a
// job under way and not its result. The fetch itself goes through a replaceable function, looked
// up anew for each server.
struct FetchSeam {
  std::mutex m;
  MirrorFetch f;
};
// Never destroyed, so a fetch thread still running while the process exits finds a live mutex.
FetchSeam& fetch_seam() {
  static FetchSeam& s = *new FetchSeam;
  return s;
}

portable::MirrorFetchResult fetch_from(const std::string& url, const std::string& symbol,
                                       const portable::OnBytes& on_bytes, const portable::OnStage& on_stage) {
  MirrorFetch f;
  {
    // Held only for the copy: a fetch can take long, and calling it under the lock would block
    // _set_mirror_fetch for all that time.
    std::lock_guard hold(fetch_seam().m);
    f = fetch_seam().f;
  }
  if (f) return f(url, symbol, on_bytes, on_stage);
  return portable::mirror_fetch(url, symbol, {}, on_bytes, on_stage);
}

int64_t meta_bars(const std::string& symbol) {
  const json::Object meta = store::read_meta(symbol);
  return published::whole_or(meta.find("bars"));
}

bool is_damaged(std::exception_ptr e) {
  // Rethrowing a null exception_ptr is undefined, and walk asks this also when no server failed.
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const portable::Damaged&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool running(const Job& job) {
  // start_mirror_get calls this with the table lock held, so the order is table first, then job;
  // code that holds a job's lock must not reach for the table's.
  std::lock_guard hold(job->lock);
  return !job->finished;
}

void walk(const Job& job, const std::string& symbol, const std::vector<paths::MirrorEntry>& servers) {
  auto on_bytes = [job](int64_t got, int64_t total) {
    std::lock_guard hold(job->lock);
    job->done = got;
    // A total of zero means the size is not known, and the bytes so far stand in for it: 500 of 0
    // is recorded as 500 of 500.
    job->total = total ? total : got;
  };
  auto on_stage = [job](const std::string& text) {
    std::lock_guard hold(job->lock);
    job->message = text;
  };
  // However the job ends, its record says so last; an unexpected error still reaches the thread
  // hook after this has run.
  struct Final {
    Job job;
    // The lock guards in walk are declared after this object and so are released before it is
    // destroyed; moved below them, it would wait for a lock its own thread holds.
    ~Final() {
      std::lock_guard hold(job->lock);
      job->finished = true;
      if (job->total != 0) job->done = job->total;
    }
  } final{job};

  std::exception_ptr first_error;
  bool behind = false;
  for (size_t i = 0; i < servers.size(); ++i) {
    const auto& server = servers[i];
    try {
      if (i > 0) {
        on_stage("finding it");
        // Clears both figures, or the last server's progress would show while the next one is
        // being asked.
        on_bytes(0, 0);
      }
      const portable::MirrorFetchResult r = fetch_from(server.url, symbol, on_bytes, on_stage);
      // A server that is behind is passed over only while another is left to ask; the last one's
      // answer is taken as it is.
      if (r.behind && i + 1 < servers.size()) {
        behind = true;
        continue;
      }
    } catch (const portable::DiskFull& full) {
      // Not the server's fault: no other server is asked.
      const double free_gb = double(portable::_free_space(std::nullopt)) / 1000000000.0;
      char entry[64];
      std::snprintf(entry, sizeof entry, "disk: %.1f GB free", free_gb);
      std::lock_guard hold(job->lock);
      job->failed.push_back(entry);
      job->bars = meta_bars(symbol);
      job->message = job->stop_said = full.what();
      return;
    } catch (...) {
      // The first failure is the one reported at the end; later ones are dropped.
      if (!first_error) first_error = std::current_exception();
      continue;
    }
    // "given" marks an address that came with the request, which is not an entry of the server
    // list to be remembered.
    if (!server.id.empty() && server.id != "given") paths::remember_mirror(server.id);
    const int64_t bars = meta_bars(symbol);
    std::lock_guard hold(job->lock);
    job->bars = bars;
    job->message.clear();
    return;
  }
  std::lock_guard hold(job->lock);
  // Reached when no server ended the walk. If the first was behind and the second failed, the job
  // still ends without an error, unless the failure kept was Damaged.
  if (behind && !is_damaged(first_error)) {
    job->bars = meta_bars(symbol);
    job->message.clear();
    return;
  }
  if (is_damaged(first_error)) job->bars = meta_bars(symbol);
  if (first_error) {
    job->failed.push_back(core::what_of(first_error, "unknown error"));
    job->message = fetch::why_it_stopped(first_error);
  }
}

}  // namespace

void _set_mirror_fetch(MirrorFetch f) {
  std::lock_guard hold(fetch_seam().m);
  fetch_seam().f = std::move(f);
}

json::Object start_mirror_get(const json::Object& body) {
  std::string symbol;
  if (const json::Value* v = body.find("symbol"); v && !v->is_null()) symbol = routes::_upper(routes::_text_form(*v));
  (void)catalog::get(symbol);  // refuses an unknown symbol, the empty one included
  std::string url;
  if (const json::Value* v = body.find("url"); v && routes::_truthy(*v)) url = routes::_text_form(*v);
  url = paths::_strip(url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  const std::vector<paths::MirrorEntry> servers =
      url.empty() ? paths::mirror_order() : std::vector<paths::MirrorEntry>{{"given", "", url}};
  if (servers.empty()) throw core::Refusal(std::string(NO_SERVER_IN_BUILD));

  Job job;
  {
    // The look-up and the put share one hold, so two requests for a symbol cannot both start a
    // job. The later one gets the running job's snapshot, even if it names another url.
    std::lock_guard table(_jobs_lock());
    if (Job now = _jobs().find(symbol); now && running(now)) return now->snapshot();
    job = std::make_shared<fetch::Progress>(symbol, 0);
    job->message = "starting";
    _jobs().put(symbol, job);
  }
  try {
    // The job is captured by value, so the record outlives its place in the table.
    core::start_thread("mirror-" + symbol, [job, symbol, servers] { walk(job, symbol, servers); });
  } catch (...) {
    std::lock_guard hold(job->lock);  // a record left running would refuse every later start
    job->failed.push_back(core::what_of(std::current_exception(), "unknown error"));
    job->message = fetch::why_it_stopped(std::current_exception());
    job->finished = true;
    throw;
  }
  return job->snapshot();
}

void _start_mirror_get(Handler& h, const json::Object& body) { h._json(start_mirror_get(body)); }

}  // namespace pelorin::server
