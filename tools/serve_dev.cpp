// serve_dev [--port N]: the local server alone, for end-to-end tests and benchmarks, until the
// program's own launcher is there to start it. Runs the server's start-up (key and window.key
// included), prints one line "http://127.0.0.1:<port>/#k=<key>" on standard output and serves on
// the main thread until stopped. --port 0 (the default) lets the system choose.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "server/server.hpp"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      const char* v = argv[++i];
      auto [end, err] = std::from_chars(v, v + std::strlen(v), port);
      if (err != std::errc() || *end) {
        std::fprintf(stderr, "serve_dev: --port takes a number\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: serve_dev [--port N]\n");
      return 2;
    }
  }
  try {
    auto server = pelorin::server::serve(port);
    std::printf("http://127.0.0.1:%d/#k=%s\n", server->port(), pelorin::server::API_KEY().c_str());
    std::fflush(stdout);
    server->serve_forever();
    pelorin::server::forget_key();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "serve_dev: %s\n", e.what());
    return 1;
  }
  return 0;
}
