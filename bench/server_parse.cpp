// The request reader on the head the page sends most (/api/alive with the key and a browser's
// usual headers), and the query and path decoders. The whole-server figures against nginx come
// from bench/server_vs_nginx.sh.
#include <benchmark/benchmark.h>

#include "server/http_parser.hpp"

namespace {

const std::string HEAD =
    "GET /api/alive HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nConnection: keep-alive\r\n"
    "X-Pelorin-Key: _mPOnp6cJNcy1Oxnh7FvXqlJL-Ob1Rem\r\nsec-ch-ua-platform: \"Linux\"\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
    "Accept: */*\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n"
    "Referer: http://127.0.0.1:8781/\r\nAccept-Encoding: gzip, deflate, br\r\nAccept-Language: en-US,en;q=0.9\r\n\r\n";

void BM_ParseHead(benchmark::State& state) {
  for (auto _ : state) {
    pelorin::server::http::RequestHead h;
    auto p = pelorin::server::http::parse_head(HEAD, h);
    benchmark::DoNotOptimize(p.consumed);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(HEAD.size()));
}
BENCHMARK(BM_ParseHead);

void BM_Query(benchmark::State& state) {
  const std::string q = "symbol=EURUSD&tf=H4&to=1700000000&limit=5000&cut=210%3Air&k=_mPOnp6cJNcy1Oxnh7FvXqlJL-Ob1Rem";
  for (auto _ : state) benchmark::DoNotOptimize(pelorin::server::http::parse_query(q));
}
BENCHMARK(BM_Query);

}  // namespace

BENCHMARK_MAIN();
