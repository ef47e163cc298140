// The download routes and the job table: start a coin market's download as a job, list every job
// of this run, mark one cancelled.
#include "server/routes/download_routes.hpp"

#include <exception>

#include "core/errors.hpp"
#include "core/thread.hpp"
#include "server/routes/routes_internal.hpp"
#include "store/catalog.hpp"

namespace pelorin::server {

// ---- the table ---------------------------------------------------------------------------------

Job JobTable::find(const std::string& key) const {
  for (const auto& [k, j] : items_)
    if (k == key) return j;
  return nullptr;
}

void JobTable::put(const std::string& key, Job job) {
  for (auto& [k, j] : items_)
    if (k == key) {
      j = std::move(job);
      return;
    }
  items_.emplace_back(key, std::move(job));
}

void JobTable::_forget(const std::string& key) {
  std::erase_if(items_, [&](const auto& item) { return item.first == key; });
}

JobTable& _jobs() {
  static JobTable& t = *new JobTable;
  return t;
}

std::mutex& _jobs_lock() {
  static std::mutex& m = *new std::mutex;
  return m;
}

// ---- the starter -------------------------------------------------------------------------------

namespace {

// A date field: none for a false-like value, else text holding YYYY-MM-DD.
std::optional<fetch::Date> date_field(const json::Object& body, std::string_view key) {
  const json::Value* v = body.find(key);
  if (!v || !routes::_truthy(*v)) return std::nullopt;
  return fetch::parse_date(_text(body, key));  // _text refuses what is not text
}

bool running(const Job& job) {
  std::lock_guard hold(job->lock);
  return !job->finished;
}

}  // namespace

json::Object start_download(const json::Object& body) {
  std::string symbol;
  if (const json::Value* v = body.find("symbol"); v && !v->is_null()) symbol = routes::_upper(routes::_text_form(*v));
  (void)catalog::get(symbol);  // refuses an unknown symbol, the empty one included
  if (!catalog::is_direct(symbol)) throw core::Refusal(std::string(NOT_DIRECT_SAID));
  const std::optional<fetch::Date> start = date_field(body, "from");
  const std::optional<fetch::Date> end = date_field(body, "to");

  Job job;
  {
    std::lock_guard table(_jobs_lock());
    if (Job now = _jobs().find(symbol); now && running(now)) return now->snapshot();
    const auto units = fetch::pending(symbol, fetch::plan(symbol, start, end));
    job = std::make_shared<fetch::Progress>(symbol, int64_t(units.size()));
    _jobs().put(symbol, job);
  }
  // An error that ends the job is written into its record; nothing else is said about it.
  auto ended = [job](std::exception_ptr e) { fetch::record_failure(*job, e); };
  try {
    core::start_thread("download-" + symbol, [job, symbol, start, end, ended] {
      try {
        fetch::download(symbol, start, end, std::nullopt, job.get());
      } catch (...) {
        ended(std::current_exception());
      }
    });
  } catch (...) {
    ended(std::current_exception());  // a record left running would refuse every later start
    throw;
  }
  return job->snapshot();
}

void _start_download(Handler& h, const json::Object& body) { h._json(start_download(body)); }

json::Object job_list() {
  json::Array jobs;
  std::lock_guard table(_jobs_lock());
  for (const auto& [key, job] : _jobs().items()) jobs.push_back(job->snapshot());
  return json::Object{{"jobs", std::move(jobs)}};
}

bool cancel_job(const std::string& symbol) {
  Job job;
  {
    std::lock_guard table(_jobs_lock());
    job = _jobs().find(symbol);
  }
  if (!job) return false;
  job->cancelled.store(true);
  return true;
}

// ---- the routes --------------------------------------------------------------------------------

namespace routes {

// A body that does not parse is refused rather than read as empty: a start must never run on
// what the page did not mean to send.
void _download_post(Handler& h, const Query&) { _start_download(h, h._body_strict()); }

void _download_get(Handler& h, const Query&) { h._json(job_list()); }

void _download_cancel(Handler& h, const Query&) {
  json::Object body = h._body_strict();
  std::string symbol;
  if (const json::Value* v = body.find("symbol"); v && !v->is_null()) symbol = _upper(_text_form(*v));
  h._json(json::Object{{"ok", !symbol.empty() && cancel_job(symbol)}});
}

}  // namespace routes
}  // namespace pelorin::server
