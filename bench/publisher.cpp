// The publisher tools against their peers, each on the same input in one run, outputs checked
// equal before a ratio is printed:
//   publish_one of a 10-million-bar minute file against Python's zipfile deflating the same
//            records of every piece at level 6                     goal: at least 1x, peak RSS
//            about the file's size
//   upload_folder of 30 files (the largest 200 MB) into moto's S3 server against boto3 sending
//            the same files                                        goal: within 1.5x its time,
//            peak RSS about the largest file
//   the mirror job's restore of 10 pieces from a static server on loopback against plain
//            downloads of the same files                           goal: within 1.5x, peak disk
//            in the scratch folder one piece
//
//   build/release/bench_publisher [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_kit.hpp"
#include "core/json.hpp"
#include "published/portable.hpp"
#include "publisher/mirror_job.hpp"
#include "publisher/upload.hpp"
#include "settings/paths.hpp"
#include "sources/net.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;
using namespace pelorin;
using namespace std::chrono;

namespace {

// Made on the first call and shared by all the benchmarks here, so each removes the folders whose
// contents would disturb the next.
std::string world() {
  static std::string dir = bench_kit::make_world("publisher");
  return dir;
}
using bench_kit::peak_kb;
using bench_kit::reset_peak;
using bench_kit::seconds_since;
using bench_kit::spit;
std::string python(const std::string& code) { return bench_kit::python(world(), code); }

// 2008-01-01 on, one bar every 59 s: 10 million bars reach the calendar's recent months.
std::string minute_file(int64_t n) {
  // Returns the records as raw bytes, ready to be written as an M1.bin. For 10 million bars the
  // last stamp is 1199145600 + 59 * 9999999 = 1789145541, which still fits the 32-bit time field.
  std::vector<store::BAR> out(static_cast<size_t>(n));
  std::mt19937 g(7);
  int32_t p = 110000;
  for (int64_t i = 0; i < n; ++i) {
    p += int32_t(g() % 21) - 10;
    const int32_t c = p + int32_t(g() % 9) - 4;
    out[size_t(i)] = {uint32_t(1199145600 + 59 * i), p, std::max(p, c) + int32_t(g() % 6),
                      std::min(p, c) - int32_t(g() % 6), c, uint32_t(g() % 30), uint32_t(1 + g() % 400)};
  }
  return std::string(reinterpret_cast<const char*>(out.data()), out.size() * sizeof(store::BAR));
}

// Times publish_one on a whole minute file, then has Python deflate the same records cut at the
// same bounds. A ratio is reported only if each pair of pieces unpacks to the same minutes.
void BM_PublishOneAgainstZipfile(benchmark::State& state) {
  const int64_t n = 10000000;
  const std::string dir = world() + "/data/EURUSD";
  fs::create_directories(dir);
  {
    // The block frees this 280 MB string before the peak is reset, so the benchmark's own input is
    // not charged to publish_one.
    const std::string raw = minute_file(n);
    spit(dir + "/M1.bin", raw);
  }
  // The file is written directly and not through a store call, so its meta is supplied by hand;
  // the count has to follow n.
  spit(dir + "/meta.json", "{\"bars\": 10000000}");
  const double file_mb = double(fs::file_size(dir + "/M1.bin")) / 1e6;
  for (auto _ : state) {
    // Starts from an empty output folder, so pieces from an earlier pass cannot shorten the work.
    fs::remove_all(world() + "/pub");
    reset_peak();
    const auto t0 = steady_clock::now();
    const json::Object entry = portable::publish_one("EURUSD", world() + "/pub");
    const double our_s = seconds_since(t0);
    // The whole resident peak, with no base subtracted, turned from KiB into MB: 300000 KiB gives
    // 307.2.
    const double peak_mb = double(peak_kb()) * 1024 / 1e6;
    std::string spans;
    // Joins each published part with its time bounds by name and writes them as Python tuples,
    // ('file',start,end), for the script below to cut the same pieces.
    for (const auto& row : entry.find("parts")->as_array()) {
      for (const auto& [name, span] : portable::part_bounds())
        if (name == row.get("part")->as_string())
          spans += "('" + row.get("file")->as_string() + "'," + std::to_string(span.start) + "," +
                   std::to_string(span.end) + "),";
    }
    // Finds each piece's rows by bisecting the stamps, which lie at the start of every 28-byte
    // record. The start is included and the end is not, so a bar on a shared bound goes to the
    // later piece. Reading and cutting happen before the clock starts; an empty list of pieces
    // prints False.
    const std::string said = python(
        "import zipfile,time,struct\n"
        "data=open('" + dir + "/M1.bin','rb').read()\n"
        "ts=[struct.unpack_from('<I',data,i*28)[0] for i in range(len(data)//28)]\n"
        "import bisect\n"
        "pieces=[" + spans + "]\n"
        "cuts=[(f,bisect.bisect_left(ts,a),bisect.bisect_left(ts,b)) for f,a,b in pieces]\n"
        "t0=time.perf_counter()\n"
        "for f,lo,hi in cuts:\n"
        "  z=zipfile.ZipFile('" + world() + "/peer-'+f,'w',zipfile.ZIP_DEFLATED,compresslevel=6)\n"
        "  z.writestr(zipfile.ZipInfo('EURUSD/M1.bin',(1980,1,1,0,0,0)),data[lo*28:hi*28],zipfile.ZIP_DEFLATED,6)\n"
        "  z.close()\n"
        "t=time.perf_counter()-t0\n"
        "same=all(zipfile.ZipFile('" + world() + "/pub/'+f).read('EURUSD/M1.bin')==\n"
        "         zipfile.ZipFile('" + world() + "/peer-'+f).read('EURUSD/M1.bin') for f,lo,hi in cuts)\n"
        "print(t, same and len(cuts)>0)\n");
    double peer_s = 0;
    char same[16] = {0};
    // A Python error or unequal pieces stop here, with the script's output in the message, before
    // any counter is set.
    if (std::sscanf(said.c_str(), "%lf %15s", &peer_s, same) != 2 || std::string(same) != "True")
      return state.SkipWithError(("the pieces do not hold the same minutes: " + said).c_str());
    state.counters["ours_s"] = our_s;
    state.counters["zipfile_s"] = peer_s;
    state.counters["speed_ratio"] = peer_s / our_s;  // goal: at least 1
    state.counters["peak_MB"] = peak_mb;
    state.counters["file_MB"] = file_mb;
    state.counters["pieces"] = double(entry.find("parts")->as_array().size());
  }
  fs::remove_all(dir);
  fs::remove_all(world() + "/pub");
}
BENCHMARK(BM_PublishOneAgainstZipfile)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Sends one folder to the same local S3 server twice, by upload_folder under ours/ and by boto3
// under boto/, and compares what the server holds under both prefixes.
void BM_UploadAgainstBoto3(benchmark::State& state) {
  const std::string folder = world() + "/up";
  fs::create_directories(folder);
  std::mt19937 g(3);
  // Random bytes, so compression could gain nothing. One generator runs on through all the files,
  // so their contents differ and a mixed-up name would show in the ETags.
  auto noise = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = char(g());
    return s;
  };
  spit(folder + "/EURUSD-archive.cvdata", noise(200000000));
  // From 500000 bytes for P0 to 14000000 for P27. With the archive and index.json that makes 30
  // files, the number the Python check expects.
  for (int i = 0; i < 28; ++i) spit(folder + "/P" + std::to_string(i) + "-2026-01.cvdata", noise(size_t(1 + i) * 500000));
  spit(folder + "/index.json", "{\"format\": 2}");
  // moto on a free port, signatures checked after its setup requests.
  const bench_kit::Started moto = bench_kit::start_ready(
      "python3 " + fs::path(__FILE__).parent_path().parent_path().string() + "/tests/fakes/s3_moto.py mirror",
      world() + "/moto.out");
  const long pid = moto.pid;
  // The ready line holds label and value pairs; w swallows the labels. If the line is short or
  // malformed, key or secret stays empty, and an empty key ends the benchmark below.
  std::istringstream l(moto.line);
  std::string w, key, secret;
  int port = 0;
  l >> w >> port >> w >> key >> w >> secret;
  if (key.empty()) return state.SkipWithError("moto did not start");
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  for (auto _ : state) {
    upload::Bucket b(endpoint, "mirror", key, secret, "us-east-1");
    // Reset after the folder was written, so the 200 MB buffer used to fill it does not count
    // towards the upload's peak.
    reset_peak();
    const auto t0 = steady_clock::now();
    const auto r = upload::upload_folder(folder, b, "ours/");
    const double our_s = seconds_since(t0);
    const double peak_mb = double(peak_kb()) * 1024 / 1e6;
    // boto3 reads and sends the files one by one, index.json last. For a plain put S3's ETag is
    // the MD5 of the body, so equal lists mean equal contents without downloading anything. The
    // head requests come after the clock has stopped.
    const std::string said = python(
        "import boto3,os,time,sys\n"
        "s3=boto3.client('s3',endpoint_url='" + endpoint + "',region_name='us-east-1',aws_access_key_id='" + key +
        "',aws_secret_access_key='" + secret + "')\n"
        "d='" + folder + "'\n"
        "names=sorted(n for n in os.listdir(d) if n!='index.json')+['index.json']\n"
        "t0=time.perf_counter()\n"
        "for n in names:\n"
        "  s3.put_object(Bucket='mirror',Key='boto/'+n,Body=open(os.path.join(d,n),'rb').read())\n"
        "t=time.perf_counter()-t0\n"
        "tags=lambda p:[s3.head_object(Bucket='mirror',Key=p+n)['ETag'] for n in names]\n"
        "print(t, tags('ours/')==tags('boto/') and len(names)==30)\n");
    double peer_s = 0;
    char same[16] = {0};
    if (std::sscanf(said.c_str(), "%lf %15s", &peer_s, same) != 2 || std::string(same) != "True")
      return state.SkipWithError(("the two uploads differ: " + said).c_str());
    state.counters["ours_s"] = our_s;
    state.counters["boto3_s"] = peer_s;
    state.counters["time_ratio"] = our_s / peer_s;  // goal: at most 1.5
    state.counters["peak_MB"] = peak_mb;
    // Must follow the size of the archive written above, 200000000 bytes.
    state.counters["largest_MB"] = 200;
    state.counters["files"] = double(r.files);
  }
  // The check matters: kill with 0 or a negative pid signals a group of processes instead of one.
  if (pid > 0) kill(pid_t(pid), SIGTERM);
  fs::remove_all(folder);
}
BENCHMARK(BM_UploadAgainstBoto3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The bytes of the regular files directly in `dir`; 0 when it is missing.
int64_t folder_bytes(const std::string& dir) {
  // Runs while the restore is adding and deleting files. A file that vanishes between the listing
  // and the size query sets e2 and is skipped; a failed listing sets ec and ends the loop with the
  // sum so far.
  int64_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    const auto size = it->file_size(e2);
    if (!e2) n += int64_t(size);
  }
  return n;
}

// Publishes one instrument, serves its pieces from loopback and times mirror_job::restore against
// plain downloads of the same files, while a second thread samples how much disk the restore uses.
void BM_RestoreAgainstDownload(benchmark::State& state) {
  // One bar a minute from 2024 to the day before yesterday: every one of the calendar's ten
  // pieces holds bars.
  const int64_t from = 1704067200, to = portable::day_start() - 86400;
  const std::string dir = world() + "/data/EURUSD";
  fs::create_directories(dir);
  {
    // The end is exclusive: the last bar is stamped to - 60. Each full day gives 86400 / 60 = 1440
    // bars.
    const int64_t n = (to - from) / 60;
    std::vector<store::BAR> bars(static_cast<size_t>(n));
    std::mt19937 g(11);
    int32_t p = 110000;
    for (int64_t i = 0; i < n; ++i) {
      p += int32_t(g() % 21) - 10;
      bars[size_t(i)] = {uint32_t(from + 60 * i), p, p + 5, p - 5, p + 1, uint32_t(g() % 30), uint32_t(1 + g() % 400)};
    }
    spit(dir + "/M1.bin", std::string_view(reinterpret_cast<const char*>(bars.data()), bars.size() * sizeof(store::BAR)));
  }
  // M1.bin was written directly, so the meta is refreshed before publish_one reads the instrument.
  store::refresh_meta("EURUSD");
  const std::string www = world() + "/www";
  const json::Object entry = portable::publish_one("EURUSD", www);
  const int64_t bars_published = entry.find("bars")->as_int();
  int64_t largest = 0;
  // The largest piece by the listing's own byte counts, the yardstick for the peak disk figure.
  for (const auto& row : entry.find("parts")->as_array()) largest = std::max(largest, row.get("bytes")->as_int());
  mirror_job::forget("EURUSD");
  // Python's static server, the same for both sides.
  const bench_kit::Started server = bench_kit::start_ready(
      "python3 -u -c \"import http.server,functools;s=http.server.ThreadingHTTPServer(('127.0.0.1',0),"
      "functools.partial(http.server.SimpleHTTPRequestHandler,directory='" + www + "'));"
      "print('PORT',s.server_address[1]);s.serve_forever()\"",
      world() + "/www.out");
  const long pid = server.pid;
  const std::string& line = server.line;
  // The script binds port 0, so the kernel picks a free one, and prints it. From "PORT 40123"
  // substr(5) leaves "40123".
  if (line.rfind("PORT ", 0) != 0) return state.SkipWithError("the static server did not start");
  const std::string base = "http://127.0.0.1:" + line.substr(5);
  const std::string incoming = paths::root() + "/incoming";
  for (auto _ : state) {
    std::vector<double> ours, peers;
    int64_t peak_disk = 0;
    // Each round runs the restore and then the peer, so a slow spell on the machine tends to touch
    // both sides.
    for (int round = 0; round < 3; ++round) {
      mirror_job::forget("EURUSD");
      // Shared with the watching thread, hence atomic: the main thread sets done and the watcher
      // raises peak.
      std::atomic<bool> done{false};
      std::atomic<int64_t> peak{0};
      // Samples the scratch folder about every 5 ms. A file that comes and goes between two
      // samples is not seen, so the figure is the largest size observed.
      std::thread watch([&] {
        while (!done) {
          peak = std::max<int64_t>(peak, folder_bytes(incoming));
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
      std::vector<std::string> missing;
      auto t0 = steady_clock::now();
      const int64_t held = mirror_job::restore("EURUSD", base, &entry, &missing);
      ours.push_back(seconds_since(t0));
      // Has to come before join, since the watcher loops until it sees done. The clock was already
      // read, so waiting for its last sleep is not timed.
      done = true;
      watch.join();
      peak_disk = std::max<int64_t>(peak_disk, peak);
      // Both must hold: as many bars as were published, and no piece named as missing.
      if (held != bars_published || !missing.empty())
        return state.SkipWithError("the restore did not put every published bar back");
      // The peer: the same files, downloaded one after another and checked against the listing.
      t0 = steady_clock::now();
      bool same = true;
      for (const auto& row : entry.find("parts")->as_array()) {
        const std::string file = row.get("file")->as_string(), local = world() + "/peer-" + file;
        sources::net::download(base + "/" + file, local, {.timeout = 180, .attempts = 3});
        std::ifstream in(local, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // Hashing is part of the peer's time, as it compares each file with the hash in the
        // listing. After a mismatch the && skips further hashing, and the run is rejected below.
        same = same && portable::sha16(bytes) == row.get("sha")->as_string();
        // Deleted at once, so the peer too keeps one piece on disk at a time.
        fs::remove(local);
      }
      peers.push_back(seconds_since(t0));
      if (!same) return state.SkipWithError("the downloaded pieces are not the published ones");
    }
    // With three rounds sorted, index 1 is the median: 2.0, 2.1 and 3.5 s report 2.1, so one slow
    // round does not move the result.
    std::sort(ours.begin(), ours.end());
    std::sort(peers.begin(), peers.end());
    state.counters["ours_s"] = ours[1];
    state.counters["download_s"] = peers[1];
    state.counters["time_ratio"] = ours[1] / peers[1];  // goal: at most 1.5
    // The highest over all three rounds, unlike the times, which are medians.
    state.counters["peak_disk_MB"] = double(peak_disk) / 1e6;
    state.counters["largest_piece_MB"] = double(largest) / 1e6;
    state.counters["pieces"] = double(entry.find("parts")->as_array().size());
  }
  if (pid > 0) kill(pid_t(pid), SIGTERM);
  mirror_job::forget("EURUSD");
  fs::remove_all(www);
}
BENCHMARK(BM_RestoreAgainstDownload)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// world() is evaluated before run_all is entered, so the folder exists before the first benchmark
// starts.
int main(int argc, char** argv) { return bench_kit::run_all(argc, argv, world()); }
