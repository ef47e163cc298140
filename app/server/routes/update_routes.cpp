// /api/update: the check with the installer download's state, the one installer download job,
// and the guarded hand-over.
#include "server/routes/update_routes.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

#include "core/errors.hpp"
#include "core/thread.hpp"
#include "core/utf8.hpp"
#include "platform/fs.hpp"
#include "server/routes/routes_internal.hpp"
#include "server/server.hpp"
#include "settings/version.hpp"
#include "update/update.hpp"

namespace pelorin::server {

namespace {

// A job's stated size is shown as a total whose estimate must stay a number: past this, a size is
// nonsense anyway, and the download's own size check refuses it.
constexpr int64_t SHOWN_MOST = int64_t(1) << 40;

std::mutex& calls_lock() {
  static std::mutex& m = *new std::mutex;
  return m;
}
UpdateCalls& calls() {
  static UpdateCalls& c = *new UpdateCalls;
  return c;
}
UpdateCalls current_calls() {
  std::lock_guard g(calls_lock());
  return calls();
}

const std::string KEY(UPDATE_JOB);

Job update_job() {
  std::lock_guard table(_jobs_lock());
  return _jobs().find(KEY);
}

// Under the job's lock.
std::string extra_text(const fetch::Progress& p, std::string_view key) {
  const json::Value* v = p.extra.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}
bool extra_flag(const fetch::Progress& p, std::string_view key) {
  const json::Value* v = p.extra.find(key);
  return v && v->is_bool() && v->as_bool();
}

// The text of the failure's cause when it has one, else its own.
std::string cause_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::nested_exception& n) {
    if (n.nested_ptr()) return core::what_of(n.nested_ptr());
  } catch (...) {
  }
  return core::what_of(e);
}

json::Object no_job_stub() {
  return json::Object{{"finished", true},
                      {"started", false},
                      {"failed", json::Array{"no update download is running"}},
                      {"message", std::string(fetch::STOPPED_SAID)}};
}

json::Object not_started(const Job& job, const std::string& said, const std::string& why) {
  {
    std::lock_guard hold(job->lock);
    job->failed.push_back(why);
    job->message = said;
    job->finished = true;
  }
  json::Object snap = job->snapshot();
  snap.set("started", false);
  snap.set("problem", said);
  return snap;
}

void carry(const Job& job, const json::Object& manifest, const std::string& base) {
  {
    std::lock_guard hold(job->lock);
    job->message = "downloading";
  }
  try {
    std::string path = update::fetch_installer(manifest, base, [&job](int64_t got, int64_t) {
      std::lock_guard hold(job->lock);
      job->done = got;  // the job keeps the manifest's size as its total
    });
    update::clear_downloads(path);
    std::lock_guard hold(job->lock);
    job->extra.set("installer", path);
    job->bars = 1;
    job->message = "checked";
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    std::lock_guard hold(job->lock);
    job->failed.push_back(core::utf8::first_bytes(cause_text(e), 300));
    job->message = fetch::why_it_stopped(e);
  }
  std::lock_guard hold(job->lock);
  job->finished = true;
}

bool runs_alone(const Job& mine) {
  // Under _jobs_lock: every other job has finished.
  for (const auto& [key, job] : _jobs().items()) {
    if (job == mine || key == KEY) continue;
    std::lock_guard hold(job->lock);
    if (!job->finished) return false;
  }
  return true;
}

void hand_over(Handler& h) {
  Job job = update_job();
  std::string path, sha;
  int64_t bytes = 0;
  bool usable = false;
  if (job) {
    std::lock_guard hold(job->lock);
    path = extra_text(*job, "installer");
    sha = extra_text(*job, "sha256");
    if (const json::Value* b = job->extra.find("bytes"); b && b->is_int()) bytes = b->as_int();
    usable = !path.empty() && job->finished && job->_ok_held();
  }
  if (!usable) {
    h._json(json::Object{{"started", false}, {"problem", "there is nothing checked to run"}});
    return;
  }
  bool busy = false, handing = false;
  {
    std::lock_guard table(_jobs_lock());
    busy = !runs_alone(job);
    std::lock_guard hold(job->lock);
    handing = extra_flag(*job, "handed_over");
    if (!busy && !handing) job->extra.set("handed_over", true);
  }
  if (busy) {
    h._json(json::Object{{"started", false}, {"problem", "busy"}});
    return;
  }
  if (handing) {
    h._json(json::Object{{"started", true}, {"again", true}});
    return;
  }
  UpdateCalls c = current_calls();
  bool started = c.start_installer ? c.start_installer(path, bytes, sha) : update::start_installer(path, bytes, sha);
  if (!started) {
    std::lock_guard table(_jobs_lock());
    std::lock_guard hold(job->lock);
    job->extra.set("handed_over", false);
  } else {
    note_heartbeat(true);
    // The abrupt end runs no exit handlers, so the key file goes now.
    forget_key();
    if (c.stand_down)
      c.stand_down();
    else
      update::stand_down();
  }
  h._json(json::Object{{"started", started}});
}

void start_fetch(Handler& h) {
  Job job;
  {
    std::lock_guard table(_jobs_lock());
    job = _jobs().find(KEY);
    if (job) {
      bool finished, ok;
      std::string installer;
      {
        std::lock_guard hold(job->lock);
        finished = job->finished;
        ok = job->_ok_held();
        installer = extra_text(*job, "installer");
      }
      if (!finished || (ok && !installer.empty() && platform::is_file(installer) && !_update_job_behind(job))) {
        h._json(job->snapshot());
        return;
      }
    }
    job = std::make_shared<fetch::Progress>("update", 0);
    job->extra.set("installer", "");
    job->message = "asking";
    _jobs().put(KEY, job);
  }
  // From here on every way out leaves the job finished: a job left asking would be answered for
  // the rest of the run.
  json::Object manifest;
  std::string base;
  try {
    UpdateCalls c = current_calls();
    std::tie(manifest, base) = c.fetch_manifest ? c.fetch_manifest() : update::_fetch_manifest();
  } catch (const core::Refusal& r) {
    not_started(job, r.what(), r.what());
    throw;
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    not_started(job, std::string(update::NOT_REACHED_SAID), core::what_of(e));
    std::throw_with_nested(core::Refusal(std::string(update::NOT_REACHED_SAID)));
  }
  try {
    std::string name = update::installer_name(manifest);
    if (name.empty()) {
      h._json(not_started(job, std::string(update::NO_INSTALLER_SAID), "this release publishes no installer"));
      return;
    }
    int64_t bytes = update::_installer_bytes(manifest);
    std::string sha = update::installer_sha256(manifest);
    std::string version;
    if (const json::Value* v = manifest.find("version"); v && v->is_string()) version = v->as_string();
    {
      std::lock_guard hold(job->lock);
      job->symbol = name;
      job->extra.set("version", version);
      job->extra.set("bytes", bytes);
      job->extra.set("sha256", sha);
      job->total = std::min(bytes, SHOWN_MOST);
      job->message.clear();
    }
    core::start_thread("update-download", [job, manifest, base] { carry(job, manifest, base); });
  } catch (...) {
    bool finished;
    {
      std::lock_guard hold(job->lock);
      finished = job->finished;
    }
    if (!finished) not_started(job, std::string(fetch::STOPPED_SAID), core::what_of(std::current_exception()));
    throw;
  }
  h._json(job->snapshot());
}

}  // namespace

void _set_update_calls(UpdateCalls c) {
  std::lock_guard g(calls_lock());
  calls() = std::move(c);
}

bool _update_job_behind(const Job& job, const std::optional<json::Value>& named_in) {
  try {
    json::Value named;
    if (named_in) {
      named = *named_in;
    } else {
      json::Object state = update::_state();
      const json::Value* last = state.find("last");
      const json::Value* v = last ? last->get("version") : nullptr;
      named = v && v->is_string() ? *v : json::Value("");
    }
    if (!named.is_string() || named.as_string().empty()) return false;
    std::string mine;
    {
      std::lock_guard hold(job->lock);
      mine = extra_text(*job, "version");
    }
    return version::newer(named.as_string(), mine.empty() ? "0.0.0" : mine);
  } catch (...) {
    return false;
  }
}

namespace routes {

void _update_get(Handler& h, const Query& q) {
  auto flag = [&q](std::string_view k) {
    const std::string* v = q.find(k);
    return v && *v == "1";
  };
  Job job = update_job();
  if (flag("job")) {
    h._json(job ? job->snapshot() : no_job_stub());
    return;
  }
  UpdateCalls c = current_calls();
  json::Object answer = c.check ? c.check(flag("force"), flag("startup")) : update::check(flag("force"), flag("startup"));
  if (job) {
    json::Object snap = job->snapshot();
    bool finished = false, ok = false;
    std::string installer;
    {
      std::lock_guard hold(job->lock);
      finished = job->finished;
      ok = job->_ok_held();
      installer = extra_text(*job, "installer");
    }
    const json::Value* v = answer.find("version");
    bool ready = finished && ok && !installer.empty() && !_update_job_behind(job, v ? *v : json::Value(""));
    answer.set("job", std::move(snap));
    answer.set("downloading", !finished);
    answer.set("ready", ready);
  }
  h._json(answer);
}

void _update_post(Handler& h, const Query&) {
  json::Object body = h._body();
  const json::Value* d = body.find("do");
  if (d && d->is_string() && d->as_string() == "run")
    hand_over(h);
  else
    start_fetch(h);
}

}  // namespace routes
}  // namespace pelorin::server
