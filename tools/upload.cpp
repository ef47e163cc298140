// The upload tool: puts a published folder into an S3-compatible bucket, the listing last.
//   upload FOLDER [--prefix P]      CORVANE_S3_ENDPOINT, _BUCKET, _KEY, _SECRET (, _REGION)
// Exit status 0 done, 1 refused or failed (the sentence on standard error), 2 a usage error.
#include <cstdio>
#include <exception>
#include <string>

#include "cli_args.hpp"
#include "publisher/upload.hpp"

using namespace pelorin;

int main(int argc, char** argv) {
  cli::Args args("upload", "Upload a published mirror to any S3-compatible host.");
  args.positional("folder", "the folder written by 'portable publish'");
  args.option("--prefix", "a path inside the bucket", "");
  args.parse(argc, argv);
  const std::string folder = args.get("folder");
  try {
    const upload::Bucket bucket = upload::Bucket::from_env();
    std::printf("  uploading %s to %s\n\n", folder.c_str(), bucket.bucket.c_str());
    std::fflush(stdout);
    const auto r = upload::upload_folder(folder, bucket, args.get("--prefix"),
                                         [](int64_t i, int64_t n, const std::string& name, int64_t bytes) {
                                           std::string padded = name;
                                           if (padded.size() < 22) padded.resize(22, ' ');
                                           std::printf("  %lld/%lld  %s %6.1f MB\n", (long long)i, (long long)n,
                                                       padded.c_str(), double(bytes) / 1e6);
                                           std::fflush(stdout);
                                         });
    std::printf("\n  sent %lld files, %.0f MB\n", (long long)r.files, double(r.bytes) / 1e6);
    std::printf(
        "\n  Now make the bucket public and give users its address. Paste that\n"
        "  address into the application's \U0001F4BE dialog, under Mirror.\n");
    return 0;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
