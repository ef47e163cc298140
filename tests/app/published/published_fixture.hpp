// Shared helpers of the published-history tests: hex, signing with OpenSSL (tests only: the
// program holds no signing code), and a sandboxed world with the build's keys and servers swapped.
#pragma once

#include <openssl/evp.h>

#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/settings/sandbox.hpp"
#include "published/ed25519.hpp"
#include "published/ed25519_internal.hpp"

namespace pelorin::testing_published {

inline std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string hex(std::string_view b) { return ed25519::key_name(b); }

// An Ed25519 key pair made from a 32-byte seed, signing with OpenSSL.
class Signer {
 public:
  explicit Signer(std::string seed) {
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
    if (!key_) throw std::runtime_error("no key");
    size_t n = 32;
    pub_.resize(32);
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(pub_.data()), &n);
  }
  static Signer from_number(uint32_t n) {
    std::mt19937 g(n);
    std::string seed(32, '\0');
    for (auto& c : seed) c = char(g());
    return Signer(seed);
  }
  ~Signer() { EVP_PKEY_free(key_); }
  Signer(const Signer&) = delete;
  const std::string& pub() const { return pub_; }
  std::string pub_hex() const { return hex(pub_); }

  std::string sign(std::string_view msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t n = 64;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::string pub_;
};

// OpenSSL's own verdict, the peer our verification is checked against.
inline bool openssl_verify(std::string_view pub, std::string_view msg, std::string_view sig) {
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
  if (!k) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  return ok;
}

// A sandbox whose build carries no key until a test gives it some.
class PublishedWorld : public sandbox::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    ed25519::_set_keys("", "", "");
  }
  void TearDown() override {
    ed25519::_reset_keys();
    Sandbox::TearDown();
  }
};

}  // namespace pelorin::testing_published
