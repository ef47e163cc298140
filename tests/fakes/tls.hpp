// A throw-away certificate authority and a one-answer HTTPS server on 127.0.0.1, for tests of
// anything that verifies TLS peers. Header-only; links OpenSSL.
//
//   fakes::Authority ca("Test Root A");
//   auto leaf = ca.issue({"localhost"});          // a server certificate signed by ca
//   fakes::TlsServer server(leaf);                // answers every request "200 ok"
//   ... https://localhost:<server.port()>/ ...
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::fakes {

// Builds X.509 certificates in memory with OpenSSL and serves TLS with them on loopback, so a test
// can try which peers a client accepts. An Authority signs itself once and then signs leaves with
// the same key. A leaf leaves it as PEM text, which TlsServer parses into its own context, so the
// authority need not outlive the issuing. A client that verifies peers needs the authority's pem()
// as a root and must ask for a name in the leaf. The server handles connections one after another
// on one thread until its destructor joins it.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

inline Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) throw std::runtime_error("EC key");
  return k;
}

// The memory BIO owns the bytes that `data` points to, so they are copied into the string before
// BIO_free.
inline std::string pem_of(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, size_t(n));
  BIO_free(b);
  return out;
}

// `issuer` supplies the authority key identifier and `cert` the key to hash, so both need their
// public key set before the identifier extensions are added. X509_add_ext stores a copy, which is
// why `ext` is freed here.
inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

struct Leaf {
  std::string cert_pem, key_pem;
};

class Authority {
 public:
  explicit Authority(const std::string& name) : key_(new_key()), cert_(X509_new()) {
    X509* c = cert_.get();
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(c, 2);
    // The mask keeps 31 bits, so the serial is never negative.
    ASN1_INTEGER_set(X509_get_serialNumber(c), long(std::hash<std::string>{}(name) & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 365);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, X509_get_subject_name(c));
    X509_set_pubkey(c, key_.get());
    add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must come before the authority key identifier: this certificate is its own issuer, and
    // "keyid" copies the identifier added here.
    add_ext(c, c, NID_subject_key_identifier, "hash");
    add_ext(c, c, NID_authority_key_identifier, "keyid:always");
    // Signing comes last because the signature covers every field and extension above.
    X509_sign(c, key_.get(), EVP_sha256());
  }

  std::string pem() const { return pem_of(cert_.get()); }

  // A server certificate for `names` (DNS names, or IP addresses written as such).
  Leaf issue(const std::vector<std::string>& names) const {
    Key k = new_key();
    Cert c(X509_new());
    X509_set_version(c.get(), 2);
    // Shared by all authorities in the process, so leaves get distinct serials (1000, 1001, ...)
    // even when issued from several threads.
    static std::atomic<long> serial{1000};
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600L * 24 * 30);
    // `at(0)` throws std::out_of_range when `names` is empty.
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(names.at(0).c_str()), -1, -1, 0);
    // Chain building looks the issuer up by name, so this must equal the authority's subject.
    X509_set_issuer_name(c.get(), X509_get_subject_name(cert_.get()));
    X509_set_pubkey(c.get(), k.get());
    std::string san;
    for (const auto& n : names) {
      in_addr a;
      san += (san.empty() ? "" : ",") + std::string(inet_pton(AF_INET, n.c_str(), &a) == 1 ? "IP:" : "DNS:") + n;
    }
    add_ext(c.get(), cert_.get(), NID_subject_alt_name, san.c_str());
    add_ext(c.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c.get(), cert_.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(c.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
    add_ext(c.get(), cert_.get(), NID_subject_key_identifier, "hash");
    add_ext(c.get(), cert_.get(), NID_authority_key_identifier, "keyid:always");
    X509_sign(c.get(), key_.get(), EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    PEM_write_bio_PrivateKey(b, k.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    Leaf leaf{pem_of(c.get()), std::string(data, size_t(n))};
    BIO_free(b);
    return leaf;
  }

 private:
  Key key_;
  Cert cert_;
};

// Accepts TLS connections on 127.0.0.1 until destroyed; answers each request "200 ok".
class TlsServer {
 public:
  explicit TlsServer(const Leaf& leaf) {
    // A client that gave up on our certificate closes first; writing to it must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(leaf.cert_pem.data(), int(leaf.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(leaf.key_pem.data(), int(leaf.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!cert || !key || SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1)
      throw std::runtime_error("server certificate");
    X509_free(cert);
    EVP_PKEY_free(key);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the kernel choose a free one; getsockname reads it back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since serve() uses `ctx_` and `fd_`; the socket already listens, so clients
    // may connect once the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread must be joined before the socket and context it uses are released.
  ~TlsServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout lets an idle loop notice `stop_`.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Each receive waits at most two seconds, so a silent client cannot hold up the only thread.
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A client that rejects the certificate fails the handshake and gets no answer.
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[4096];
        // The blank line may arrive split across reads, so the gathered text is searched.
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, size_t(n));
        }
        static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        // The array's closing NUL is left out, keeping the body at the two bytes announced.
        SSL_write(ssl, answer, int(sizeof answer - 1));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace pelorin::fakes
