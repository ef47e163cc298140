// A failed manifest fetch in words: against a real TLS server whose certificate nobody trusts, a
// plain port asked in TLS, and failure chains made by hand.
#include <gtest/gtest.h>

#include "sources/net_internal.hpp"
#include "update_fixture.hpp"

namespace pelorin::testing_update {
namespace {

using sources::net::HttpError;
using sources::net::OpenFailure;
using sources::net::Reach;
using sources::net::ReachFailure;

// `outer` raised while `inner` was being handled, as the client chains its failures.
template <class Outer, class Inner>
std::exception_ptr chained(Outer outer, Inner inner) {
  try {
    try {
      throw inner;
    } catch (...) {
      std::throw_with_nested(outer);
    }
  } catch (...) {
    return std::current_exception();
  }
}

std::exception_ptr failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

class Failures : public UpdateWorld {};

TEST_F(Failures, AnUntrustedCertificateDidNotVerify) {
  std::string cert = top + "/self.pem", key_file = top + "/self.key";
  ASSERT_EQ(fakes::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key_file, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"}),
            0);
  int port = fakes::free_port();
  fakes::Child s(fakes::dies_with_us({"openssl", "s_server", "-quiet", "-accept", std::to_string(port), "-cert", cert,
                                      "-key", key_file, "-www"}),
                 false, true);
  ASSERT_TRUE(fakes::wait_listening(port));
  std::string base = "https://127.0.0.1:" + std::to_string(port);
  auto f = failure_of([&] { update::_ask(base + "/update.json"); });
  ASSERT_TRUE(f);
  EXPECT_TRUE(update::_unreachable(f));
  EXPECT_FALSE(update::_missing(f));
  EXPECT_EQ(update::_said(f, base, "update.json"), "the secure connection did not verify");
}

TEST_F(Failures, APlainPortAskedInTlsDidNotAnswer) {
  std::string base = "https://127.0.0.1:" + std::to_string(fake().port());
  auto f = failure_of([&] { update::_ask(base + "/update.json"); });
  ASSERT_TRUE(f);
  EXPECT_TRUE(update::_unreachable(f));
  EXPECT_EQ(update::_said(f, base, "update.json"), "did not answer");
}

TEST_F(Failures, ChainsInWords) {
  const std::string base = "https://ir.example:8443/h", name = "update.json", address = base + "/" + name;
  struct Case {
    std::string name;
    std::exception_ptr e;
    bool unreachable, missing;
    std::string said;
  } cases[] = {
      {"not found naming the address", std::make_exception_ptr(core::NotFound(address)), false, true, "not there"},
      {"an answer that is not what was asked", std::make_exception_ptr(core::WrongAnswer("odd " + address)), false,
       false, "odd update.json"},
      {"offline", std::make_exception_ptr(core::Offline("nothing out there answered")), true, false, "did not answer"},
      {"refused with a status", std::make_exception_ptr(core::Blocked("HTTP 451 from ir.example:8443")), false, false,
       "refused (HTTP 451)"},
      {"refused with no status", std::make_exception_ptr(core::Blocked(" from ir.example")), false, false,
       "refused (HTTP 403)"},
      {"refused, other text", std::make_exception_ptr(core::Blocked("odd")), false, false, "refused (odd)"},
      {"giving up on this very fetch",
       chained(core::Failure("giving up on " + address + ": certificate trouble"),
               OpenFailure("x")),
       false, false, "certificate trouble"},
      {"an untrusted certificate",
       chained(core::Failure("giving up on " + address + ": x"), ReachFailure(Reach::TlsUnverified, "x")), true, false,
       "the secure connection did not verify"},
      {"another TLS failure", chained(core::Failure("giving up on " + address + ": x"), ReachFailure(Reach::Tls, "x")),
       true, false, "did not answer"},
      {"a status line after this very fetch",
       chained(core::Failure("giving up on " + address + ": HTTP Error 500: Internal Server Error"),
               HttpError(500, "Internal Server Error", "")),
       false, false, "HTTP Error 500: Internal Server Error"},
      {"the same beginning for another file",
       std::make_exception_ptr(core::Failure("giving up on " + base + "/other.json: x")), false, false,
       "giving up on the mirror/other.json: x"},
      {"host with port, host alone, tails of longer names",
       std::make_exception_ptr(core::Failure("no ir.example:8443 nor ir.example, not cdn-ir.example or a.ir.example")),
       false, false, "no the mirror nor the mirror, not cdn-ir.example or a.ir.example"},
      {"the address inside another text",
       std::make_exception_ptr(core::Failure("fetching " + address + " failed")), false, false,
       "fetching update.json failed"},
      {"a reader's refusal",
       std::make_exception_ptr(core::Refusal("that update was not signed by this publisher")), false, false,
       "that update was not signed by this publisher"},
      {"an over-long answer", std::make_exception_ptr(core::Refusal("that is far too large to be an update manifest")),
       false, false, "that is far too large to be an update manifest"},
      {"an empty text", std::make_exception_ptr(core::Failure("")), false, false, ""},
      {"a time-out deep down", chained(core::Failure("giving up"), ReachFailure(Reach::TimedOut, "timed out")), true,
       false, "did not answer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::_unreachable(c.e), c.unreachable) << c.name;
    EXPECT_EQ(update::_missing(c.e), c.missing) << c.name;
    EXPECT_EQ(update::_said(c.e, base, name), c.said) << c.name;
  }
}

}  // namespace
}  // namespace pelorin::testing_update
