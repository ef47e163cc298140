// Static files: the calendar, the person's indicator scripts, the sandbox's one-time scripts and
// the page's own files, from the packed page in the installed program or behind the fence of the
// page folder in a source-tree run.

#include <zip.h>

#include <atomic>

#include "core/errors.hpp"
#include "feeds/news.hpp"
#include "platform/fs.hpp"
#include "scripts/custom.hpp"
#include "server/server.hpp"
#include "server/server_internal.hpp"
#include "settings/paths.hpp"
#include "web/_web.hpp"

namespace pelorin::server {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The packed page's state: 0 not yet asked, 1 none (read WEB), 2 the archive.
std::atomic<int> g_web_state{0};
std::atomic<const PackedWeb*> g_web{nullptr};

void decide(const PackedWeb* web) {
  // Two first requests may both unpack; whichever is stored last serves. The archive is never
  // released: other threads may be reading it.
  g_web.store(web);
  g_web_state.store(web ? 2 : 1);
  // Kept reachable, so one replaced (two first requests, a test's switch) is no leak either.
  if (web) {
    static std::mutex& m = *new std::mutex;
    static std::vector<const PackedWeb*>& kept = *new std::vector<const PackedWeb*>;
    std::lock_guard<std::mutex> lock(m);
    kept.push_back(web);
  }
}

std::string extension(std::string_view name) {
  std::string_view last = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  // A dot that begins the component (or only dots before it) starts no extension.
  if (last.find_first_not_of('.') >= dot) return {};
  return http::ascii_lower(last.substr(dot));
}

// The fence: the page file `name` inside WEB, or a missing file.
std::string read_from_folder(const std::string& name) {
  if (paths::is_network(name)) throw core::FileMissing(name);
  if (name.find('\0') != std::string::npos) throw core::FileMissing(name);
  const std::string r = platform::resolved(WEB());
  if (r.empty()) throw core::FileMissing(name);
  // An absolute name replaces the root in the join, as a path join does; the test below catches it.
  const std::string f = platform::resolved(!name.empty() && name[0] == '/' ? name : r + "/" + name);
  if (f.empty()) throw core::FileMissing(name);
  const bool inside = f.size() > r.size() && f.compare(0, r.size(), r) == 0 && (r.back() == '/' || f[r.size()] == '/');
  if (!inside) throw core::FileMissing(name);
  if (!platform::is_file(f)) throw core::FileMissing(name);
  auto got = platform::read_file(f);
  if (got.err == ENOENT || got.err == ENOTDIR) throw core::FileMissing(name);
  if (got.err) throw core::OsError::from_errno(got.err, f);
  return std::move(got.bytes);
}

}  // namespace

PackedWeb _open_zip(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    zip_error_fini(&err);
    throw std::runtime_error("the packed page is no archive");
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) {
    zip_source_free(src);
    zip_error_fini(&err);
    throw std::runtime_error("the packed page is no archive");
  }
  zip_error_fini(&err);
  PackedWeb web;
  try {
    zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      if (zip_stat_index(z, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
        throw std::runtime_error("a damaged entry in the packed page");
      std::string name = st.name;
      if (!name.empty() && name.back() == '/') continue;
      zip_file_t* file = zip_fopen_index(z, zip_uint64_t(i), 0);
      if (!file) throw std::runtime_error("a damaged entry in the packed page");
      std::string data(size_t(st.size), '\0');
      zip_int64_t got = data.empty() ? 0 : zip_fread(file, data.data(), st.size);
      zip_fclose(file);
      if (got != zip_int64_t(st.size)) throw std::runtime_error("a damaged entry in the packed page");
      web.files.emplace(std::move(name), std::move(data));
    }
  } catch (...) {
    zip_discard(z);
    throw;
  }
  zip_discard(z);
  return web;
}

const PackedWeb* _packed_web() {
  int state = g_web_state.load();
  if (state == 2) return g_web.load();
  if (state == 1) return nullptr;
  if (!paths::FROZEN) {
    decide(nullptr);
    return nullptr;
  }
  try {
    decide(new PackedWeb(_open_zip(_web::unpack())));
  } catch (...) {
    decide(nullptr);
  }
  return g_web.load();
}

void _decide_packed_web(bool packed) {
  if (!packed) return decide(nullptr);
  try {
    decide(new PackedWeb(_open_zip(_web::unpack())));
  } catch (...) {
    decide(nullptr);
  }
}

void Handler::_static(const std::string& path) {
  if (path == "/news.json") {
    auto got = platform::read_file(news::path());
    if (got.err) throw core::FileMissing(news::path());
    _send(200, got.bytes, "application/json; charset=utf-8");
    return;
  }
  if (starts_with(path, "/custom/")) {
    std::string body = custom::read(path.substr(8));
    _send(200, body, "text/javascript; charset=utf-8");
    return;
  }
  if (starts_with(path, custom::SANDBOXED)) {
    std::string body = custom::redeem(path.substr(custom::SANDBOXED.size()));
    _send(200, body, "text/javascript; charset=utf-8", "no-store",
          {{"Content-Security-Policy", std::string(custom::SANDBOX_POLICY)}});
    return;
  }
  std::string name;
  if (path.empty() || path == "/") name = "index.html";
  else name = path.substr(std::min(path.find_first_not_of('/'), path.size()));
  if (name.empty()) throw core::FileMissing(path);
  std::string body;
  if (const PackedWeb* web = _packed_web()) {
    auto it = web->files.find(name);
    if (it == web->files.end()) throw core::FileMissing(name);
    body = it->second;
  } else {
    body = read_from_folder(name);
  }
  Headers extra;
  extra.emplace_back("Content-Security-Policy", std::string(name == SANDBOX_WORKER  ? custom::SANDBOX_POLICY
                                                            : name == EXPERT_WORKER ? EXPERT_POLICY
                                                                                    : FRAME_POLICY));
  extra.emplace_back("Cross-Origin-Opener-Policy", std::string(OPENER_POLICY));
  extra.emplace_back("Cross-Origin-Embedder-Policy", std::string(EMBEDDER_POLICY));
  // The page's own files never wait for room: a page that cannot load can say nothing.
  _count_room(body.size());
  _send(200, body, mime_for(extension(name)), "no-store", extra);
}

}  // namespace pelorin::server
