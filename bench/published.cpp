// Published history against its peers, each on the same input in one run, outputs checked equal
// before a ratio is printed:
//   Ed25519: our verifications per second against OpenSSL's over the same 1000 signatures (and
//            their one-bit mutations), verdicts equal                       goal: within 500x its time
//   span export MB/s against Python's zipfile writing the same records       goal: at least 1x
//   import of a ~200 MB piece against inflating its minutes alone            goal: within 2x, peak
//            memory under 3x the piece
//   a 32 MiB index.json read and checked against Python's json.loads of it   goal: faster
//
//   build/release/bench_published [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_kit.hpp"
#include "build_config.hpp"
#include "core/json.hpp"
#include "published/ed25519.hpp"
#include "published/portable.hpp"
#include "settings/paths.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;
using namespace pelorin;
using namespace std::chrono;

namespace {

// The folder is made on the first call and the same path comes back afterwards, so the benchmarks
// share one world and have to clear what they leave under data/.
std::string world() {
  static std::string dir = bench_kit::make_world("published");
  return dir;
}
using bench_kit::peak_kb;
using bench_kit::reset_peak;
using bench_kit::seconds_since;
using bench_kit::slurp;
using bench_kit::spit;
std::string python(const std::string& code) { return bench_kit::python(world(), code); }

// A repeatable walk, one bar a minute: the open moves -10 to 10 points, the close lies within 4 of
// it, and high and low reach 0 to 5 beyond both. The draws inside the braces run left to right by
// the language rules, so a seed gives the same bars with any compiler.
std::vector<store::BAR> bars(int64_t n, uint32_t seed) {
  std::vector<store::BAR> out(static_cast<size_t>(n));
  std::mt19937 g(seed);
  int32_t p = 110000;
  for (int64_t i = 0; i < n; ++i) {
    p += int32_t(g() % 21) - 10;
    const int32_t c = p + int32_t(g() % 9) - 4;
    out[size_t(i)] = {uint32_t(1000000020 + 60 * i), p, std::max(p, c) + int32_t(g() % 6), std::min(p, c) - int32_t(g() % 6), c,
                      uint32_t(g() % 30), uint32_t(1 + g() % 400)};
  }
  return out;
}

// ---- Ed25519 -------------------------------------------------------------------------------------

struct Signed {
  // Raw bytes, not hex: a 32-byte public key, a message of 64 to 263 bytes and a 64-byte
  // signature.
  std::string pub, msg, sig;
};

// Makes 1000 key pairs from a fixed seed and signs one random message with each. Those with an odd
// index get a flipped bit, so both verifiers must reject as well as accept.
std::vector<Signed> signatures() {
  std::vector<Signed> out;
  std::mt19937 g(2026);
  for (int i = 0; i < 1000; ++i) {
    std::string seed(32, '\0');
    for (auto& c : seed) c = char(g());
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<unsigned char*>(seed.data()), 32);
    Signed s;
    s.pub.resize(32);
    // OpenSSL reads the buffer's size from n and writes the used length back, which is why n is
    // set again to 64 before signing.
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(s.pub.data()), &n);
    s.msg.resize(64 + g() % 200);
    for (auto& c : s.msg) c = char(g());
    s.sig.resize(64);
    n = 64;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest is null because Ed25519 does its own hashing; it also needs the one-shot
    // EVP_DigestSign in place of update and final calls.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(s.sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(s.msg.data()), s.msg.size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(k);
    if (i % 2) s.sig[g() % 64] ^= char(1 << (g() % 8));  // half of them mutated by one bit
    out.push_back(std::move(s));
  }
  return out;
}

// True only when the key loads and both calls return exactly 1; a rejected signature and an
// OpenSSL error both count as false. The free functions accept null, so a key that failed to load
// needs no separate path.
bool openssl_verify(const Signed& s) {
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(s.pub.data()), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = k && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(s.sig.data()), 64,
                                   reinterpret_cast<const unsigned char*>(s.msg.data()), s.msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  return ok;
}

void BM_Ed25519AgainstOpenSsl(benchmark::State& state) {
  // Built outside the timed loops, so making keys and signing cost neither side anything.
  const auto all = signatures();
  for (auto _ : state) {
    std::vector<bool> ours, peer;
    auto t0 = steady_clock::now();
    for (const auto& s : all) ours.push_back(ed25519::verify(s.pub, s.msg, s.sig));
    const double our_s = seconds_since(t0);
    t0 = steady_clock::now();
    for (const auto& s : all) peer.push_back(openssl_verify(s));
    const double peer_s = seconds_since(t0);
    // Compares signature by signature, not by totals: two verifiers that each accept 500 but
    // disagree on which ones still fail here.
    if (ours != peer) return state.SkipWithError("the verdicts differ from OpenSSL's");
    state.counters["ours_per_s"] = double(all.size()) / our_s;
    state.counters["openssl_per_s"] = double(all.size()) / peer_s;
    // Our time over the peer's, so smaller is better; the export and index benchmarks divide the
    // other way round.
    state.counters["time_ratio"] = our_s / peer_s;  // goal: at most 500
    state.counters["valid"] = double(std::count(ours.begin(), ours.end(), true));
  }
}
// One iteration, because the body times both sides itself and reports them as counters.
BENCHMARK(BM_Ed25519AgainstOpenSsl)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- span export ---------------------------------------------------------------------------------

void BM_SpanExportAgainstZipfile(benchmark::State& state) {
  const int64_t n = 2000000;  // 56 MB of minutes
  const auto b = bars(n, 1);
  const std::string dir = world() + "/data/EURUSD";
  fs::create_directories(dir);
  const std::string raw(reinterpret_cast<const char*>(b.data()), b.size() * sizeof(store::BAR));
  // The same bytes become the store's minute file and the peer's input, so both sides compress
  // identical records.
  spit(dir + "/M1.bin", raw);
  spit(world() + "/records.bin", raw);
  for (auto _ : state) {
    const auto t0 = steady_clock::now();
    const auto r = portable::export_({"EURUSD"}, world() + "/ours.cvdata", {}, portable::Span{0, portable::OPEN_END - 1});
    const double our_s = seconds_since(t0);
    // Python's clock starts after the input is read and stops after close, which writes the zip
    // directory. Reading both archives back and comparing them with the input falls outside the
    // timing.
    const std::string said = python(
        "import zipfile,time,sys\n"
        "data=open('" + world() + "/records.bin','rb').read()\n"
        "t0=time.perf_counter()\n"
        "z=zipfile.ZipFile('" + world() + "/peer.zip','w',zipfile.ZIP_DEFLATED,compresslevel=6)\n"
        "z.writestr(zipfile.ZipInfo('EURUSD/M1.bin',(1980,1,1,0,0,0)),data,zipfile.ZIP_DEFLATED,6)\n"
        "z.close()\n"
        "t=time.perf_counter()-t0\n"
        "a=zipfile.ZipFile('" + world() + "/ours.cvdata').read('EURUSD/M1.bin')\n"
        "b=zipfile.ZipFile('" + world() + "/peer.zip').read('EURUSD/M1.bin')\n"
        "print(t, a==b==data)\n");
    double peer_s = 0;
    char same[16] = {0};
    // Both fields must parse and the second must be Python's True, so a traceback or a False ends
    // the run without a ratio. The width 15 leaves room for the terminator in the 16 bytes.
    if (std::sscanf(said.c_str(), "%lf %15s", &peer_s, same) != 2 || std::string(same) != "True")
      return state.SkipWithError(("the two archives do not hold the same minutes: " + said).c_str());
    const double mb = double(raw.size()) / 1e6;
    state.counters["ours_MB_per_s"] = mb / our_s;
    state.counters["zipfile_MB_per_s"] = mb / peer_s;
    state.counters["speed_ratio"] = peer_s / our_s;  // goal: at least 1
    state.counters["piece_MB"] = double(r.bytes) / 1e6;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SpanExportAgainstZipfile)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- import --------------------------------------------------------------------------------------

void BM_ImportAgainstInflate(benchmark::State& state) {
  const int64_t n = 10000000;  // 280 MB of minutes, a piece of about 200 MB
  std::string piece;
  {
    // The block frees the 280 MB of bars before anything is measured.
    const auto b = bars(n, 2);
    const std::string dir = world() + "/data/EURUSD";
    fs::create_directories(dir);
    spit(dir + "/M1.bin", std::string_view(reinterpret_cast<const char*>(b.data()), b.size() * sizeof(store::BAR)));
    portable::export_({"EURUSD"}, world() + "/big.cvdata", {}, portable::Span{0, portable::OPEN_END - 1});
    // The export needed the minutes in the store and the import must not find them, or fewer than
    // n bars would count as added.
    fs::remove_all(dir);
    piece = slurp(world() + "/big.cvdata");
  }
  for (auto _ : state) {
    auto t0 = steady_clock::now();
    std::string inflated;
    {
      // The inner block drops the archive and its copy of the piece before the import's memory is
      // measured.
      portable::Archive z(std::make_shared<const std::string>(piece));
      inflated = z.read("EURUSD/M1.bin", portable::M1_MOST);
    }
    const double inflate_s = seconds_since(t0);
    const size_t inflated_size = inflated.size();
    // Gives back the 280 MB of inflated minutes; held on to, they would raise the base from which
    // the import's peak is taken.
    inflated = {};
    inflated.shrink_to_fit();
    // The piece is handed over as the fetch hands over what it read, not copied.
    const size_t piece_size = piece.size();
    // The move empties piece, so its size is taken first and the body can run just once, which the
    // Iterations(1) below ensures.
    portable::Source source = portable::in_memory(std::move(piece));
    reset_peak();
    // Right after the reset the peak equals what is resident now, the piece included, so the
    // difference below is what the import adds on top of it.
    const int64_t base_kb = peak_kb();
    t0 = steady_clock::now();
    const auto r = portable::import_bundle(source, {}, "EURUSD", true);
    const double import_s = seconds_since(t0);
    const int64_t peak = peak_kb() - base_kb;
    // The import must report one instrument with n bars added, the store must count n, and the
    // plain inflate must have produced n records; otherwise the two times cover different work.
    if (r.instruments.size() != 1 || r.instruments[0].added != n || store::bar_count("EURUSD") != n ||
        inflated_size != size_t(n) * sizeof(store::BAR))
      return state.SkipWithError("the import did not hold every minute the piece carries");
    state.counters["piece_MB"] = double(piece_size) / 1e6;
    state.counters["inflate_s"] = inflate_s;
    state.counters["import_s"] = import_s;
    state.counters["time_ratio"] = import_s / inflate_s;                       // goal: at most 2
    // The peak is in KiB and the piece in bytes: 400000 KiB over a 200 MB piece gives 409.6 / 200,
    // about 2.05.
    state.counters["peak_ratio"] = double(peak) * 1024 / double(piece_size);  // goal: under 3
  }
  fs::remove_all(world() + "/data/EURUSD");
}
BENCHMARK(BM_ImportAgainstInflate)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- the index -----------------------------------------------------------------------------------

void BM_IndexAgainstJsonLoads(benchmark::State& state) {
  const std::string file = world() + "/index.json";
  // Measures one entry, nested as deep as in the real index so the indentation counts too, and
  // divides 98% of 32 MiB by it. The entries have fixed-width names and hashes, so the file lands
  // just under 32 MiB.
  python("import json\n"
         "def entry(i):\n"
         "  parts=[{'part':p,'file':'S%05d-%s.cvdata'%(i,p),'bytes':123456+i,'bars':45678,'sha':'%016x'%(i*7919),'last':1700000000+i} "
         "for p in ['archive','last-year','this-year','2026-03','2026-04','2026-05','2026-06','2026-07','2026-08','2026-09']]\n"
         "  return {'symbol':'S%05d'%i,'parts':parts,'bytes':1234560,'bars':456780,'first':1000000000,'last':1700000000,'has_spread':True}\n"
         "per=len(json.dumps({'x':[entry(0)]},indent=2))\n"
         "n=int(33554432*0.98)//per\n"
         "open('" + file + "','w').write(json.dumps({'format':2,'created':'2026-09-15T00:00:00+00:00','instruments':[entry(i) for i in range(n)]},indent=2))\n");
  const std::string text = slurp(file);
  for (auto _ : state) {
    const auto t0 = steady_clock::now();
    // Our time covers the parse and the readability check, Python's json.loads alone. Both start
    // with the text already in memory.
    const json::Value v = json::parse(text);
    const bool readable = portable::_index_readable(v);
    const double our_s = seconds_since(t0);
    const std::string said = python("import json,time\nb=open('" + file +
                                    "','rb').read()\nt0=time.perf_counter()\nv=json.loads(b)\n"
                                    "print(time.perf_counter()-t0, len(v['instruments']))\n");
    double peer_s = 0;
    long count = 0;
    // The order matters: instruments is looked up and dereferenced only after the index was found
    // readable and Python's line parsed.
    if (!readable || std::sscanf(said.c_str(), "%lf %ld", &peer_s, &count) != 2 ||
        count != long(v.get("instruments")->as_array().size()))
      return state.SkipWithError(("the listing did not read the same: " + said).c_str());
    state.counters["index_MB"] = double(text.size()) / 1e6;
    state.counters["ours_s"] = our_s;
    state.counters["json_loads_s"] = peer_s;
    state.counters["speed_ratio"] = peer_s / our_s;  // goal: above 1
  }
}
BENCHMARK(BM_IndexAgainstJsonLoads)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// The argument is evaluated before the call, so the world exists before the first benchmark runs.
int main(int argc, char** argv) { return bench_kit::run_all(argc, argv, world()); }
