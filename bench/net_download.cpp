// sources::net::download against `curl -o`, both fetching the same 256 MiB body from the same
// loopback server (nginx serving a file, or the tests' fake server when nginx is missing) in the
// same run. Prints the best of three for each, their ratio (goal: within 1.2x of curl), and the
// peak resident memory of a 16 MiB and a 256 MiB download (goal: the same, flat in the size).
//
//   build/release/bench_net_download [MiB]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "build_config.hpp"
#include "sources/net.hpp"

#define PELORIN_SOURCE_DIR pelorin::build::SOURCE_DIR
#include "../tests/fakes/http_fake.hpp"

namespace fs = std::filesystem;
using namespace pelorin;

namespace {

double seconds_of(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The peak resident size since the last reset, in KiB (VmHWM); writing 5 to clear_refs resets it.
long peak_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string make_body(const std::string& dir, const std::string& name, std::uintmax_t bytes) {
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, bytes);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  std::uintmax_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    unsetenv(v);
  char tmpl[] = "/tmp/pelorin-bench-net-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string www = dir + "/www";
  fs::create_directories(www);
  make_body(www, "big.bin", mib << 20);
  make_body(www, "small.bin", 16u << 20);

  std::string base;
  fakes::Child nginx;
  std::unique_ptr<fakes::HttpFake> fake;
  if (access("/usr/sbin/nginx", X_OK) == 0) {
    int port = fakes::free_port();
    std::string conf = dir + "/nginx.conf";
    std::ofstream(conf) << "daemon off; master_process off; worker_processes 1; pid " << dir << "/nginx.pid;\n"
                        << "error_log " << dir << "/error.log;\n"
                        << "events { worker_connections 64; }\n"
                        << "http { access_log off; sendfile on; tcp_nopush on;\n"
                        << "  client_body_temp_path " << dir << "; proxy_temp_path " << dir << ";\n"
                        << "  fastcgi_temp_path " << dir << "; uwsgi_temp_path " << dir << "; scgi_temp_path "
                        << dir << ";\n"
                        << "  server { listen 127.0.0.1:" << port << "; root " << www << "; } }\n";
    nginx = fakes::Child(fakes::dies_with_us({"/usr/sbin/nginx", "-c", conf, "-p", dir}), false, true);
    if (!fakes::wait_listening(port)) {
      std::fprintf(stderr, "nginx did not start\n");
      return 1;
    }
    base = "http://127.0.0.1:" + std::to_string(port);
  } else {
    fake = std::make_unique<fakes::HttpFake>(fakes::HttpFake::Options{"", "", www});
    base = fake->url("/file");
  }
  std::string big = base + "/big.bin", small = base + "/small.bin", dest = dir + "/out.bin";

  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    ours = std::min(ours, seconds_of([&] { sources::net::download(big, dest); }));
    if (fs::file_size(dest) != (mib << 20)) {
      std::fprintf(stderr, "short download\n");
      return 1;
    }
    theirs = std::min(theirs, seconds_of([&] { fakes::run({"curl", "-s", "-o", dest, big}); }));
  }
  reset_peak();
  sources::net::download(small, dest);
  long peak_small = peak_kib();
  reset_peak();
  sources::net::download(big, dest);
  long peak_big = peak_kib();

  double mb = static_cast<double>(mib);
  std::printf("body                 %ju MiB from %s\n", mib, nginx.pid() > 0 ? "nginx" : "the fake server");
  std::printf("net::download        %.3f s  %.0f MiB/s\n", ours, mb / ours);
  std::printf("curl -o              %.3f s  %.0f MiB/s\n", theirs, mb / theirs);
  std::printf("ratio                %.2fx (goal <= 1.2x)\n", ours / theirs);
  std::printf("peak RSS 16 MiB      %ld KiB\n", peak_small);
  std::printf("peak RSS %ju MiB     %ld KiB (goal: flat)\n", mib, peak_big);
  fs::remove_all(dir);
  return 0;
}
