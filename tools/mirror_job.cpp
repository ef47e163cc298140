// The mirror job: keeps a published release current, one instrument at a time.
//   mirror_job [SYMBOLS | GROUP | all ...] --base-url URL [--to FOLDER] [--tag TAG] [--minutes M]
//              [--no-upload] [--insist A,B]
// Exit status 0 when the run returns (single instruments may have failed: their ::warning::
// lines), 1 when it refuses or an error escapes (the sentence on standard error), 2 a usage
// error, 130 after a stop signal (the current instrument's store folder removed first).
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

#include "cli_args.hpp"
#include "core/thread.hpp"
#include "publisher/mirror_job.hpp"
#include "saved_proxy.hpp"

using namespace pelorin;

int main(int argc, char** argv) {
  // Stop signals are taken by one thread with sigwait; the run sees them at its next step.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  cli::Args args("mirror_job", "Keep the published mirror current \u2014 one instrument at a time.");
  args.positional("symbols", "symbols, a group name, or 'all'", cli::Args::Count::Any, {"all"});
  args.option("--base-url", "where the published bundles are readable from", std::nullopt, true);
  args.option("--to", "scratch folder for bundles", "mirror");
  args.option("--tag", "the release tag", std::string(mirror_job::DEFAULT_TAG));
  args.option("--minutes", "", "45", false, true);
  args.flag("--no-upload", "build everything but leave the release alone");
  args.option("--insist", "comma-separated symbols to backfill even when stalled", "");
  args.parse(argc, argv);

  core::start_thread("signals", [stops] {
    for (;;) {
      int sig = 0;
      if (sigwait(&stops, &sig) == 0) mirror_job::request_stop();
    }
  });

  saved_proxy::apply("mirror_job");
  const mirror_job::Considered c = mirror_job::_considered(args.list("symbols"), args.get("--insist"));
  const double began = mirror_job::_now();
  try {
    mirror_job::run(args.get("--base-url"), args.get("--to"), c.symbols, args.real("--minutes"), args.get("--tag"),
                    !args.on("--no-upload"), c.insist);
  } catch (const mirror_job::Interrupted&) {
    std::fflush(stdout);
    return 130;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("\n  %lld minutes\n", (long long)std::floor((mirror_job::_now() - began) / 60.0));
  return 0;
}
