#include "settings/certs.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>

#include "core/errors.hpp"
#include "settings/paths.hpp"

namespace pelorin::certs {
namespace {

// The platform's default client flags: a chain may end at any trusted certificate, not only a
// self-signed root (an intermediate a company pinned), and certificates are held to X.509 rules.
constexpr unsigned long VERIFY_FLAGS = X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_X509_STRICT;

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* data) {
  static_cast<const Context*>(data)->install(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Context::Context(const Sources& from) : bundled_(!from.bundle.empty()) {
  store_ = X509_STORE_new();
  if (!store_) throw core::Failure("the TLS trust store could not be made");
  X509_STORE_set_flags(store_, VERIFY_FLAGS);
  // Each list is best effort: a missing or broken one leaves the others trusted. OpenSSL leaves
  // its reasons on the thread's error queue; they mean nothing to later calls.
  if (!from.system_file.empty()) X509_STORE_load_file(store_, from.system_file.c_str());
  if (!from.system_dir.empty()) X509_STORE_load_path(store_, from.system_dir.c_str());
  if (!from.bundle.empty()) X509_STORE_load_file(store_, from.bundle.c_str());
  ERR_clear_error();
}

Context::~Context() { X509_STORE_free(store_); }

int Context::roots() const noexcept {
  if (!store_) return 0;
  int n = 0;
  if (!X509_STORE_lock(store_)) return 0;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store_);
  for (int i = 0; objs && i < sk_X509_OBJECT_num(objs); ++i)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) ++n;
  X509_STORE_unlock(store_);
  return n;
}

void Context::install(SSL_CTX* ssl_ctx) const noexcept {
  if (!ssl_ctx || !store_) return;
  SSL_CTX_set1_cert_store(ssl_ctx, store_);  // shared, reference-counted: many connections at once
  SSL_CTX_set_verify(ssl_ctx, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ssl_ctx), VERIFY_FLAGS);
}

std::string _bundle_path_for(bool frozen, const std::string& app_dir) {
  try {
#if defined(PELORIN_CACERT_BUILD) && defined(PELORIN_CACERT_INSTALLED)
    // Installed: <prefix>/bin/pelorin beside <prefix>/share/pelorin/cacert.pem.
    if (frozen) {
      if (app_dir.empty()) return {};
      return std::filesystem::path(app_dir + "/" + PELORIN_CACERT_INSTALLED).lexically_normal().string();
    }
    return PELORIN_CACERT_BUILD;
#else
    (void)frozen;
    (void)app_dir;
    return {};
#endif
  } catch (...) {
    return {};
  }
}

std::string _bundle_path() { return _bundle_path_for(paths::FROZEN, paths::APP_DIR()); }

Sources _default_sources() {
  Sources s;
  s.system_file = env(X509_get_default_cert_file_env());
  if (s.system_file.empty()) s.system_file = X509_get_default_cert_file();
  s.system_dir = env(X509_get_default_cert_dir_env());
  if (s.system_dir.empty()) s.system_dir = X509_get_default_cert_dir();
  s.bundle = _bundle_path();
  return s;
}

const Context& context() {
  // A one-time initialisation: concurrent first calls wait for the one context; if making it
  // fails, the next call tries again.
  static const Context& made = *new Context(_default_sources());
  return made;
}

void apply(CURL* curl, const Context& ctx) {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // curl would otherwise read its own CA file for every connection before our store replaces it.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<Context*>(&ctx));
}

void apply(CURL* curl) { apply(curl, context()); }

json::Object describe(const Context& ctx) noexcept {
  try {
    return json::Object{{"bundled", ctx.bundled()}, {"roots", ctx.roots()}};
  } catch (...) {
    return {};
  }
}

json::Object describe() noexcept {
  bool bundled = false;
  try {
    bundled = !_bundle_path().empty();
    return describe(context());
  } catch (...) {
    try {
      return json::Object{{"bundled", bundled}, {"roots", 0}};
    } catch (...) {
      return {};
    }
  }
}

}  // namespace pelorin::certs
