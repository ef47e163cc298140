// The one TLS trust context of the program.
//
// Every HTTPS connection verifies the server against the union of two root lists: the system's
// (OpenSSL's default file and folder, honouring SSL_CERT_FILE and SSL_CERT_DIR, so a root a
// company installed for its filtering proxy is trusted) and the shipped cacert.pem (Mozilla's
// roots, so a machine whose roots are out of date still reaches the program's servers). The
// server's certificate must verify and its name must match; only the set of roots asked is larger.
//
// context() makes the context once (a few milliseconds and a quarter of a megabyte of
// certificates: not something to do per request) and every thread shares it afterwards; the
// store is only read once made. apply(curl) puts it on a libcurl handle; install(ssl_ctx) on an
// OpenSSL context of one's own (a TLS connection through the SOCKS5 client).
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "core/json.hpp"

namespace pelorin::certs {

// Where the roots come from; tests make contexts of their own lists.
struct Sources {
  std::string system_file;  // a PEM file of the system's roots ("" for none)
  std::string system_dir;   // a hashed folder of the system's roots ("" for none)
  std::string bundle;       // the shipped cacert.pem ("" when this build has none)
};

class Context {
 public:
  explicit Context(const Sources& from);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  X509_STORE* store() const noexcept { return store_; }
  bool bundled() const noexcept { return bundled_; }
  // The certificate-authority certificates loaded into the store (a hashed folder's are read
  // only when a chain asks for them and are not counted).
  int roots() const noexcept;
  // Makes `ssl_ctx` verify servers against this context's roots (server certificate required,
  // partial chains to a trusted certificate accepted, X.509 rules strict).
  void install(SSL_CTX* ssl_ctx) const noexcept;

 private:
  X509_STORE* store_ = nullptr;
  bool bundled_ = false;
};

// The shipped cacert.pem: beside the build for a source-tree run, share/pelorin/cacert.pem of
// the installed program; "" when this build has none. Does not look whether the file is there.
std::string _bundle_path();
// The same for either layout (tests ask for the installed one).
std::string _bundle_path_for(bool frozen, const std::string& app_dir);
// The system's roots and the shipped bundle.
Sources _default_sources();
// The one context, made at the first call. Raises core::Failure only when OpenSSL cannot make a
// store at all (out of memory); a missing or damaged bundle just leaves the system's roots.
const Context& context();
// Sets `curl` to verify peer and host against context() (or `ctx`): its own CA file and folder
// are switched off and the context's store is put on each TLS connection it makes.
void apply(CURL* curl);
void apply(CURL* curl, const Context& ctx);
// {"bundled": this build names a shipped list, "roots": certificates trusted}. Never raises.
json::Object describe() noexcept;
json::Object describe(const Context& ctx) noexcept;

}  // namespace pelorin::certs
