// The upload of a published folder to any S3-compatible store, under AWS Signature Version 4.
//
// The signing is a function of its arguments alone (the moment is one of them): no clock, no
// network, so the same inputs give the same headers. The bucket always stands in the path, so any
// endpoint works without per-bucket host names. A folder goes up one file at a time, whole (read
// from the file as it is sent, never held), with index.json last: the listing in the bucket is
// replaced only after every file it may name has been accepted. The key and the secret come from the environment only and are never printed; a
// store's error body is echoed with the key id masked.
//
// Threads: none; one request at a time on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin::upload {

inline constexpr std::string_view ALGORITHM = "AWS4-HMAC-SHA256";
// By extension, lower-cased; anything else is application/octet-stream.
inline constexpr std::pair<std::string_view, std::string_view> CONTENT_TYPES[] = {
    {".json", "application/json"}, {".cvdata", "application/zip"}};
inline constexpr std::string_view OTHER_TYPE = "application/octet-stream";
inline constexpr int ERROR_BODY_MOST = 400;  // bytes of a store's error answer worth echoing
inline constexpr long WAIT_SECONDS = 300;    // connecting, and each wait on the network

// Header name -> value, in the order they were given or made.
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string _sha256(std::string_view data);                           // 64 lower-case hex digits
std::string _hmac(std::string_view key, std::string_view message);    // 32 raw bytes
std::string signing_key(std::string_view secret, std::string_view stamp, std::string_view region,
                        std::string_view service);
// The headers that authorise the request: host, x-amz-date and `headers` under lower-case
// names, then Authorization. `when` is Unix seconds (UTC).
Headers sign(std::string_view method, std::string_view url, std::string_view key, std::string_view secret,
             std::string_view region, std::string_view payload_hash, int64_t when, const Headers& headers = {},
             std::string_view service = "s3");
// The content type of a file name by its extension.
std::string_view content_type_of(std::string_view name);

class Bucket {
 public:
  Bucket(std::string endpoint, std::string bucket, std::string key, std::string secret, std::string region = "auto");
  // From CORVANE_S3_ENDPOINT, _BUCKET, _KEY, _SECRET (each required) and _REGION ("auto");
  // refuses naming every variable not set, in that order.
  static Bucket from_env();
  std::string url_for(std::string_view name) const;
  // One signed PUT; 200 and 201 succeed, anything else fails with the object name and status.
  void put(std::string_view name, std::string_view body, std::string_view content_type) const;
  // The same PUT of the file at `path`, read from the file as it is sent rather than held;
  // answers the bytes sent. A file that cannot be read fails as core::OsError.
  int64_t put_file(std::string_view name, const std::string& path, std::string_view content_type) const;

  std::string endpoint, bucket, key, secret, region;
  // The clock put() signs with; tests pin it.
  std::function<int64_t()> now;
};

struct UploadResult {
  int64_t files = 0, bytes = 0;
};
using UploadProgress = std::function<void(int64_t done, int64_t total, const std::string& name, int64_t bytes)>;
// Every regular file directly in `folder`, sorted, index.json last; refuses before any request
// when the folder has no index.json.
UploadResult upload_folder(const std::string& folder, const Bucket& bucket, const std::string& prefix = "",
                           const UploadProgress& progress = {});

// `text` with every occurrence of `secret_part` replaced by a mask.
std::string _masked(std::string text, std::string_view secret_part);

}  // namespace pelorin::upload
