// Signature Version 4 and the PUT of a folder's files.
#include "publisher/upload.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "core/errors.hpp"
#include "core/utf8.hpp"
#include "platform/fs.hpp"
#include "sources/net.hpp"

namespace pelorin::upload {
namespace {

// Goes through unsigned char, so bytes from 0x80 up index the table correctly. Digits are lower
// case, the form Signature Version 4 uses for hashes and signatures; 0x0A becomes "0a".
std::string hex(std::string_view raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The ranges are spelled out rather than left to isalnum, whose answer can change with the locale.
// These are the characters the signature leaves unescaped, so the set must not grow or shrink.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Gives -1 for anything but a hex digit, which escaped() and decoded() use to tell a real escape
// from a stray "%".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX for every byte but the unreserved ones (and "/" when `keep_slash`). With `keep_escapes`, a
// "%" that already starts an escape stays, so an address url_for escaped is escaped once only.
std::string escaped(std::string_view s, bool keep_slash, bool keep_escapes = false) {
  // Upper case here, unlike hex(): the signature's canonical form wants %2F, not %2f, and another
  // spelling would change the signed text.
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (unreserved(c) || (keep_slash && c == '/') ||
        (keep_escapes && c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0)) {
      out += char(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Reads a query part as form text: "a%2Fb+c" becomes "a/b c". A "%" without two hex digits after
// it stays as it is, so "100%" comes back unchanged.
std::string decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      // Steps over the two digits; the loop's own step passes the "%".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Trims the ends only; blanks inside a header value stay as they are.
std::string stripped(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

struct Url {
  std::string netloc, path, query;
};

Url split(std::string_view url) {
  Url u;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  const size_t end = url.find_first_of("/?");
  u.netloc = std::string(url.substr(0, end));
  if (end == std::string_view::npos) return u;
  std::string_view rest = url.substr(end);
  const size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(rest.substr(q + 1));
  return u;
}

// Decodes each name and value before escaping it again, so that different spellings end up as one:
// "a+b" and "a%20b" both come out as "a%20b". Pairs are sorted by name, then by value, so their
// order in the address does not affect the signature.
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t at = 0;
  // The bound includes the end so that a last item is read after a final "&"; the step past amp
  // then ends the loop. An empty query makes one pass, finds no "=" and gives an empty string.
  while (at <= query.size()) {
    size_t amp = query.find('&', at);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view item = query.substr(at, amp - at);
    at = amp + 1;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name = decoded(item.substr(0, eq)), value = decoded(item.substr(eq + 1));
    if (value.empty()) continue;
    pairs.emplace_back(std::move(name), std::move(value));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [n, v] : pairs) {
    if (!out.empty()) out += '&';
    out += escaped(n, false) + "=" + escaped(v, false);
  }
  return out;
}

// Formats in UTC, as the signature requires, through gmtime_r, which uses the caller's buffer and
// no shared one. For 1709164800 the two formats sign() uses give "20240229T000000Z" and
// "20240229", well within the 32 bytes.
std::string stamp(int64_t when, const char* format) {
  const time_t t = time_t(when);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// A variable set to an empty string counts as not set.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

std::string _sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return hex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

// Returns the raw 32 bytes, not hex, because signing_key() feeds each result in as the next key.
// Key and message go by length, so zero bytes inside a raw key do not cut it short.
std::string _hmac(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Each step keys the next: the secret signs the day, that result signs the region, then the
// service, then the fixed ending. The key is therefore good for one day, region and service only,
// and stamp_text must be the same day that stands in the scope.
std::string signing_key(std::string_view secret, std::string_view stamp_text, std::string_view region,
                        std::string_view service) {
  std::string k = _hmac("AWS4" + std::string(secret), stamp_text);
  k = _hmac(k, region);
  k = _hmac(k, service);
  return _hmac(k, "aws4_request");
}

// Returns the headers to send, Authorization last. The server rebuilds the same text from what it
// receives, so method, address, signed headers and payload hash must be exactly those of the
// request; changing one after signing makes the signature fail.
Headers sign(std::string_view method, std::string_view url, std::string_view key, std::string_view secret,
             std::string_view region, std::string_view payload_hash, int64_t when, const Headers& headers,
             std::string_view service) {
  const Url u = split(url);
  // Both texts come from the one moment, so the day in the scope cannot differ from the day in
  // x-amz-date, even around midnight.
  const std::string amz_date = stamp(when, "%Y%m%dT%H%M%SZ"), day = stamp(when, "%Y%m%d");
  Headers signed_map{{"host", u.netloc}, {"x-amz-date", amz_date}};
  for (const auto& [name, value] : headers) {
    // Names are compared and signed in lower case. A header the caller passes replaces one already
    // there, so no name is signed twice.
    const std::string n = lower(name);
    auto it = std::find_if(signed_map.begin(), signed_map.end(), [&](const auto& p) { return p.first == n; });
    if (it != signed_map.end())
      it->second = value;
    else
      signed_map.emplace_back(n, value);
  }
  // The canonical text needs the headers in name order; signed_map keeps its own order for the
  // result.
  Headers sorted = signed_map;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers, signed_names;
  for (const auto& [n, v] : sorted) {
    canonical_headers += n + ":" + stripped(v) + "\n";
    if (!signed_names.empty()) signed_names += ';';
    signed_names += n;
  }
  // An empty path is signed as "/".
  const std::string uri = escaped(u.path.empty() ? "/" : u.path, true, true);
  const std::string request = std::string(method) + "\n" + uri + "\n" + canonical_query(u.query) + "\n" +
                              canonical_headers + "\n" + signed_names + "\n" + std::string(payload_hash);
  const std::string scope = day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  // Only the hash of the canonical request is signed, along with the algorithm, time and scope.
  const std::string to_sign = std::string(ALGORITHM) + "\n" + amz_date + "\n" + scope + "\n" + _sha256(request);
  const std::string signature = hex(_hmac(signing_key(secret, day, region, service), to_sign));
  Headers out = signed_map;
  // The access key travels in clear as part of the credential; the secret is used only to derive
  // the signing key.
  out.emplace_back("Authorization", std::string(ALGORITHM) + " Credential=" + std::string(key) + "/" + scope +
                                        ", SignedHeaders=" + signed_names + ", Signature=" + signature);
  return out;
}

std::string_view content_type_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A dot with nothing but dots before it starts no extension, so ".json" gets the fallback type
  // while "a.json" goes on to the table.
  if (dot == std::string_view::npos || name.find_first_not_of('.') > dot) return OTHER_TYPE;
  const std::string ext = lower(name.substr(dot));
  for (const auto& [e, type] : CONTENT_TYPES)
    if (e == ext) return type;
  return OTHER_TYPE;
}

std::string _masked(std::string text, std::string_view secret_part) {
  // An empty text is found at every position, so without this return the loop below would never
  // end.
  if (secret_part.empty()) return text;
  for (size_t at = 0; (at = text.find(secret_part, at)) != std::string::npos;) {
    text.replace(at, secret_part.size(), "***");
    // Continues after the stars just written, so the replacement is never searched again.
    at += 3;
  }
  return text;
}

Bucket::Bucket(std::string endpoint_, std::string bucket_, std::string key_, std::string secret_, std::string region_)
    : endpoint(std::move(endpoint_)),
      bucket(std::move(bucket_)),
      key(std::move(key_)),
      secret(std::move(secret_)),
      region(std::move(region_)) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
}

Bucket Bucket::from_env() {
  static const char* required[] = {"CORVANE_S3_ENDPOINT", "CORVANE_S3_BUCKET", "CORVANE_S3_KEY", "CORVANE_S3_SECRET"};
  // Missing names are gathered first, so a single refusal lists all of them.
  std::string missing;
  for (const char* name : required)
    if (!env(name)) missing += std::string("\n  ") + name;
  if (!missing.empty()) throw core::Refusal("these environment variables are not set:" + missing);
  const char* region = std::getenv("CORVANE_S3_REGION");
  // The region is optional and becomes "auto" when its variable is absent.
  return Bucket(env(required[0]), env(required[1]), env(required[2]), env(required[3]), region ? region : "auto");
}

// Slashes in the name stay, so a prefix such as "a/b/" forms path levels, while a space becomes
// %20. Only the name is escaped; endpoint and bucket are used as given.
std::string Bucket::url_for(std::string_view name) const { return endpoint + "/" + bucket + "/" + escaped(name, true); }

namespace {

// One signed PUT of a body whose hash is known, sent whole from memory or read as it goes.
void send(const Bucket& b, std::string_view name, const std::string& digest, std::string_view content_type,
          std::optional<sources::net::Bytes> body, std::optional<sources::net::BodySource> from) {
  const std::string url = b.url_for(name);
  // The bucket's own clock is used when it has one, else the system's. The time is taken anew for
  // each file, so a long folder upload does not go on with an old signature date.
  const int64_t when = b.now ? b.now() : int64_t(std::time(nullptr));
  sources::net::Call call;
  call.method = "PUT";
  call.url = url;
  // The content type and the payload hash are signed along with the host and the date, so they
  // must reach the server unchanged.
  call.headers = sign("PUT", url, b.key, b.secret, b.region, digest, when,
                      {{"content-type", std::string(content_type)}, {"x-amz-content-sha256", digest}});
  call.body = std::move(body);
  call.body_from = std::move(from);
  call.user_agent = "pelorin-upload";
  // A limit on each wait, not on the whole transfer: a large piece on a slow line takes long.
  call.deadline = 0;
  call.silence = double(WAIT_SECONDS);
  // The signature covers this host and path, so it would not hold at a redirect's target; a
  // redirect answer ends as a failure below.
  call.redirects = 0;
  call.fresh = true;  // never sent twice by the client
  // The publisher's own machine: its proxy variables, if any, as any tool there would use.
  call.proxy = sources::net::ProxyUse::Machine;
  sources::net::Reply answer;
  try {
    answer = sources::net::request(call);
  } catch (const std::exception& e) {
    // Puts the file's name in front, since the error alone would not tell which upload of a folder
    // failed.
    throw core::Failure(std::string(name) + ": " + e.what());
  }
  const int status = answer.status;
  if (status == 200 || status == 201) return;
  // Only 200 and 201 count as stored. Other 2xx answers, such as 202 or 204, are failures,
  // reported without the body.
  if (status >= 200 && status <= 299) throw core::Failure(std::string(name) + ": HTTP " + std::to_string(status));
  // Masked before it is cut: the other way round, a key lying across the limit would leave its
  // first part in the message. The cut may also split a UTF-8 character, which the replacement
  // below takes care of.
  std::string echo = _masked(answer.body, b.key);
  if (echo.size() > size_t(ERROR_BODY_MOST)) echo.resize(ERROR_BODY_MOST);
  throw core::Failure(std::string(name) + ": HTTP " + std::to_string(status) + " \u2014 " + core::utf8::replaced(echo));
}

constexpr size_t HASH_BLOCK = size_t(1) << 20;

}  // namespace

// For a body already in memory: it is hashed and copied whole into the call, so large files belong
// in put_file().
void Bucket::put(std::string_view name, std::string_view body, std::string_view content_type) const {
  send(*this, name, _sha256(body), content_type, std::string(body), std::nullopt);
}

int64_t Bucket::put_file(std::string_view name, const std::string& path, std::string_view content_type) const {
  // The payload's hash signs the request, so the file is read twice: once to hash it, once as it
  // is sent. Neither pass holds more than a block of it.
  platform::File file;
  if (int e = file.open(path, platform::Access::Read)) throw core::OsError::from_errno(e, path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw core::Failure("SHA-256 is not available");
  std::string block(HASH_BLOCK, '\0');
  uint64_t size = 0;
  for (;;) {
    size_t got = 0;
    // The running size doubles as the read offset. A file of 2.5 MiB is read as 1, 1 and 0.5 MiB.
    if (int e = file.read_at(block.data(), block.size(), int64_t(size), got)) throw core::OsError::from_errno(e, path);
    EVP_DigestUpdate(ctx.get(), block.data(), got);
    size += got;
    // A short read marks the end of the file. One whose size is an exact multiple of the block
    // takes a further read that returns 0 bytes.
    if (got < block.size()) break;
  }
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int raw_size = 0;
  EVP_DigestFinal_ex(ctx.get(), raw, &raw_size);
  // Frees the hashing buffer before the transfer, which may last long.
  block = std::string();
  const std::string digest = hex(std::string_view(reinterpret_cast<const char*>(raw), raw_size));
  sources::net::BodySource from;
  // The length announced is the count of bytes hashed, not a size asked for separately, so length
  // and digest describe the same content.
  from.size = size;
  // Holds references to the local file and path, which is sound because send() finishes before
  // this function returns. Reads go by offset, so the file has no position to rewind after
  // hashing.
  from.read = [&file, &path](uint64_t offset, char* buf, size_t len) {
    size_t got = 0;
    if (int e = file.read_at(buf, len, int64_t(offset), got)) throw core::OsError::from_errno(e, path);
    return got;
  };
  send(*this, name, digest, content_type, std::nullopt, std::move(from));
  return int64_t(size);
}

// Sends the files directly in the folder, one after another, and stops at the first failure by
// letting the exception through; files already sent stay in the bucket.
UploadResult upload_folder(const std::string& folder, const Bucket& bucket, const std::string& prefix,
                           const UploadProgress& progress) {
  platform::Listing listing = platform::list_dir(folder);
  if (listing.err) throw core::OsError::from_errno(listing.err, folder);
  std::vector<std::string> names;
  bool has_index = false;
  for (const auto& e : listing.entries) {
    // Subfolders are passed over, not walked.
    if (!platform::is_file(folder + "/" + e.name)) continue;
    if (e.name == "index.json")
      has_index = true;
    else
      names.push_back(e.name);
  }
  if (!has_index)
    throw core::Refusal(folder + " has no index.json: publish into it first with 'bundle publish SYMBOLS... --to " +
                        folder + "'");
  std::sort(names.begin(), names.end());
  // The listing goes last, after every file it may name. If an earlier file fails, index.json is
  // not sent, and the bucket keeps the listing it had.
  names.push_back("index.json");
  UploadResult result;
  result.files = int64_t(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const int64_t sent = bucket.put_file(prefix + names[i], folder + "/" + names[i], content_type_of(names[i]));
    result.bytes += sent;
    // Called after the file has been accepted, counting from 1, so the last call has both counts
    // equal and names index.json.
    if (progress) progress(int64_t(i + 1), result.files, names[i], sent);
  }
  return result;
}

}  // namespace pelorin::upload
