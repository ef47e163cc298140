/*
 * Checks Ed25519 verification first by itself, against published vectors, hand-made edge cases and
 * OpenSSL as a peer, and then the publisher key rotation built on it. In the second half
 * publisher_signed accepts a body signed by the build's main or spare key; a spare signature
 * writes a marker file into the profile, and main_retired reads that file to decide whether the
 * main key still counts. The build's keys are state shared by the whole process, so each rotation
 * test sets its own before asking anything. Faults are injected through a platform hook, which has
 * to be cleared again before the test goes on.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>

#include "core/json.hpp"
#include "published_fixture.hpp"

using namespace pelorin;
using namespace pelorin::testing_published;
using ed25519::verify;

namespace {

// The message is held as raw bytes, so users of a vector decode pub and sig but pass msg on as it
// is.
struct Vector {
  std::string name, pub, msg, sig;  // pub and sig in hex
};

// RFC 8032 section 7.1 (TEST 1024's message comes from the Wycheproof file, which carries it).
std::vector<Vector> rfc_vectors() {
  std::vector<Vector> v = {
      {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", unhex("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
      {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", unhex("af82"),
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
       "8dc027beceea1ec40a"},
      {"TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       unhex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643c"
             "e80e2a9ac94fa54ca49f"),
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac1"
       "7ad9bef1177331a704"},
  };
  return v;
}

// The path starts from the source directory given at build time, so the test can be started from
// any working directory.
json::Value wycheproof() {
  std::ifstream in(std::string(PELORIN_SOURCE_DIR) + "/tests/app/published/wycheproof/ed25519_test.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return json::parse(text);
}

// Returns a copy with one bit inverted, counting from the lowest bit of the first byte. Bit 255 is
// 255 / 8 = byte 31 and 255 % 8 = bit 7, the sign bit of an encoded point. The bit must lie inside
// the string, so an empty string cannot be passed.
std::string flip(std::string s, size_t bit) {
  s[bit / 8] = char(s[bit / 8] ^ (1 << (bit % 8)));
  return s;
}

}  // namespace

TEST(Ed25519, RfcVectorsVerifyAndAnyFlippedBitFails) {
  auto vectors = rfc_vectors();
  const json::Value wp = wycheproof();
  // The fifth vector is picked out by the length of its message: 2046 hex digits are 1023 bytes.
  // The count of 5 below fails if no case, or more than one, has that length.
  for (const auto& g : wp.get("testGroups")->as_array())
    for (const auto& t : g.get("tests")->as_array())
      if (t.get("msg")->as_string().size() == 2046)
        vectors.push_back({"TEST 1024", g.get("publicKey")->get("pk")->as_string(), unhex(t.get("msg")->as_string()),
                           t.get("sig")->as_string()});
  ASSERT_EQ(vectors.size(), 5u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    const std::string pub = unhex(v.pub), sig = unhex(v.sig);
    EXPECT_TRUE(verify(pub, v.msg, sig));
    // The step of 37 samples 14 positions, 0 to 481. Seven of them fall in the first 32 bytes, the
    // point R, and seven in the last 32, the scalar S, so damage to both halves is covered.
    for (size_t bit = 0; bit < 512; bit += 37) EXPECT_FALSE(verify(pub, v.msg, flip(sig, bit))) << "sig bit " << bit;
    // A flipped key bit gives either bytes that decode to no point or a different point; both have
    // to end in false, not in an exception.
    for (size_t bit = 3; bit < 256; bit += 41) EXPECT_FALSE(verify(flip(pub, bit), v.msg, sig)) << "key bit " << bit;
    // TEST 1 signs the empty message, which has no bit to flip; the appended byte further down
    // covers it.
    if (!v.msg.empty()) {
      EXPECT_FALSE(verify(pub, flip(v.msg, v.msg.size() * 8 - 1), sig));
    }
    EXPECT_FALSE(verify(pub, v.msg + "x", sig));
  }
}

// A verdict differing from Wycheproof's is a finding to report, so every case is listed.
TEST(Ed25519, WycheproofVerdictsAgree) {
  int cases = 0;
  const json::Value wp = wycheproof();
  for (const auto& g : wp.get("testGroups")->as_array()) {
    const std::string pub = unhex(g.get("publicKey")->get("pk")->as_string());
    for (const auto& t : g.get("tests")->as_array()) {
      ++cases;
      // Any result other than the word "valid" counts as a refusal, so verify must return false
      // for it.
      const bool want = t.get("result")->as_string() == "valid";
      EXPECT_EQ(verify(pub, unhex(t.get("msg")->as_string()), unhex(t.get("sig")->as_string())), want)
          << "tcId " << t.get("tcId")->as_int() << ": " << t.get("comment")->as_string();
    }
  }
  // Guards against a file with empty groups, for which the loops would run zero times and the test
  // would pass without checking a thing.
  EXPECT_GE(cases, 150);
}

// Starts from a vector that verifies and makes one part a byte too short or too long, so the
// length is the only reason to refuse: 63 and 65 bytes for the signature, 31 and 33 for the key.
TEST(Ed25519, LengthsAreRefusedBeforeDecoding) {
  const auto v = rfc_vectors()[1];
  const std::string pub = unhex(v.pub), sig = unhex(v.sig);
  EXPECT_FALSE(verify(pub, v.msg, sig.substr(0, 63)));
  EXPECT_FALSE(verify(pub, v.msg, sig + "x"));
  EXPECT_FALSE(verify(pub.substr(0, 31), v.msg, sig));
  EXPECT_FALSE(verify(pub + "x", v.msg, sig));
  EXPECT_FALSE(verify("", "", ""));
}

TEST(Ed25519, ScalarAtTheOrderIsRefusedAndJustBelowIsDecidedByTheEquation) {
  const auto v = rfc_vectors()[0];
  const std::string pub = unhex(v.pub), sig = unhex(v.sig);
  // L little-endian.
  const std::string l = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  std::string l_minus_1 = l;
  // The lowest byte comes first and is 0xed, so L - 1 needs only that byte lowered to 0xec, with
  // no borrow.
  l_minus_1[0] = char(0xec);
  // Keeps R and replaces S, the last 32 bytes. If scalars of L or more were let through, S and S +
  // L would both satisfy the equation and one signature would have two encodings.
  EXPECT_FALSE(verify(pub, v.msg, sig.substr(0, 32) + l));
  EXPECT_FALSE(verify(pub, v.msg, sig.substr(0, 32) + l_minus_1));  // in range; the equation fails
}

TEST(Ed25519, PointDecoding) {
  using ed25519::_decode_point;
  // y = P (and P + 1) never decode, though P mod P = 0 is a y of the curve.
  const std::string p = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // P is 2^255 - 19, hence the low byte 0xed and the top byte 0x7f. Reducing such a y instead of
  // refusing it would give one point two encodings.
  EXPECT_FALSE(_decode_point(p));
  std::string p_plus_1 = p;
  p_plus_1[0] = char(0xee);
  EXPECT_FALSE(_decode_point(p_plus_1));
  // A key that does not decode makes verify return false, whatever the signature is.
  EXPECT_FALSE(verify(p, "", unhex(rfc_vectors()[0].sig)));
  // y = 1, sign 0: the neutral point; sign 1: none.
  std::string one(32, '\0');
  one[0] = 1;
  auto neutral = _decode_point(one);
  ASSERT_TRUE(neutral);
  EXPECT_TRUE(ed25519::_fe_equal(neutral->x, ed25519::_fe_from_int(0)));
  EXPECT_TRUE(ed25519::_fe_equal(neutral->y, ed25519::_fe_from_int(1)));
  // At y = 1 the only x is 0, and its negative is 0 again, so there is no second point for a set
  // sign bit to choose.
  EXPECT_FALSE(_decode_point(flip(one, 255)));
  // y = 2: (y^2 - 1)/(d y^2 + 1) is not a square.
  std::string two(32, '\0');
  two[0] = 2;
  EXPECT_FALSE(_decode_point(two));
  EXPECT_FALSE(_decode_point(one.substr(0, 31)));
}

// Zero times the base point has to be the neutral point (0, 1), and adding the neutral point has
// to leave a point as it was. Coordinates are compared directly, so _mul and _add must return x
// and y in a form where equal points have equal coordinates.
TEST(Ed25519, NeutralPointLaws) {
  const auto B = ed25519::_base();
  const auto zero = ed25519::_mul(B, ed25519::Scalar{});
  EXPECT_TRUE(ed25519::_fe_equal(zero.x, ed25519::_fe_from_int(0)));
  EXPECT_TRUE(ed25519::_fe_equal(zero.y, ed25519::_fe_from_int(1)));
  const auto q = ed25519::_mul(B, ed25519::Scalar{12345, 0, 0, 0});
  const auto same = ed25519::_add(q, ed25519::_neutral());
  EXPECT_TRUE(ed25519::_fe_equal(same.x, q.x));
  EXPECT_TRUE(ed25519::_fe_equal(same.y, q.y));
}

// OpenSSL as the peer: random keys and messages, each signature and a one-bit mutation of its
// message, key or signature; the verdicts must be the same.
TEST(Ed25519, AgreesWithOpenSslOnRandomSignaturesAndMutations) {
  // The seed is fixed and mt19937 yields the same numbers on every platform, so a failing index i
  // can be reproduced.
  std::mt19937 g(20261227);
  for (int i = 0; i < 60; ++i) {
    Signer s = Signer::from_number(g());
    std::string msg(g() % 300, '\0');
    for (auto& c : msg) c = char(g());
    const std::string sig = s.sign(msg);
    // Settles that the peer accepts the signature first; if the next line fails, the disagreement
    // lies in verify and not in the signer.
    ASSERT_TRUE(openssl_verify(s.pub(), msg, sig));
    EXPECT_TRUE(verify(s.pub(), msg, sig)) << i;
    std::string pub = s.pub(), m = msg, sg = sig;
    switch (g() % 3) {
      case 0: sg = flip(sg, g() % 512); break;
      case 1: pub = flip(pub, g() % 256); break;
      // An empty message has no bit to flip and would make the modulus zero, so it is changed into
      // a one-byte message instead.
      default: m = m.empty() ? std::string("\x01") : flip(m, g() % (m.size() * 8)); break;
    }
    // The peer's answer is the expected value, not a plain false, so the test makes no assumption
    // about what a mutation does.
    EXPECT_EQ(verify(pub, m, sg), openssl_verify(pub, m, sg)) << i;
  }
}

// ---- the publisher signature and key rotation ----------------------------------------------------

namespace {

// A profile with three known signers: the build's main key, its spare, and one the build does not
// know.
class PublisherKeys : public PublishedWorld {
 protected:
  Signer main_ = Signer::from_number(1), spare_ = Signer::from_number(2), other_ = Signer::from_number(3);
  std::string marker() { return profile + "/main-key-retired"; }
  std::string line() { return std::string(ed25519::MARKER_LINE) + "\r\n"; }
  // Installs the build's keys. retired is the build's list of retired keys, and with_spare = false
  // stands for a build whose spare key is empty.
  void keys(std::string retired = "", bool with_spare = true) {
    ed25519::_set_keys(main_.pub_hex(), with_spare ? spare_.pub_hex() : "", retired);
  }
  bool signed_by(const Signer& s, std::string body = "body") { return ed25519::publisher_signed(body, s.sign(body)); }
};

}  // namespace

TEST_F(PublisherKeys, MainSignedBodyIsTrustedAndWritesNothing) {
  keys();
  EXPECT_TRUE(signed_by(main_));
  EXPECT_FALSE(sandbox::exists(marker()));
}

TEST_F(PublisherKeys, SpareSignatureRetiresTheMainKeyForGood) {
  keys();
  EXPECT_TRUE(signed_by(spare_));
  // The marker is the fixed sentence and then the retired key in hex, each ended by CRLF. From
  // here on the main key's signature is refused although it is mathematically valid.
  EXPECT_EQ(sandbox::slurp(marker()), line() + main_.pub_hex() + "\r\n");
  EXPECT_FALSE(signed_by(main_));
  EXPECT_TRUE(signed_by(spare_, "another"));
  EXPECT_EQ(sandbox::slurp(marker()), line() + main_.pub_hex() + "\r\n");  // not named twice
}

TEST_F(PublisherKeys, UnwritableProfileStillAcceptsTheSpareAndKeepsTrustingTheMain) {
  keys();
  // Makes creating folders, opening and writing fail as on a read-only disk, but only for paths
  // containing "Corvane"; a return of 0 lets the operation go ahead.
  platform::set_fault_hook([](platform::FsOp op, const std::string& path) {
    return (op == platform::FsOp::Mkdir || op == platform::FsOp::Open || op == platform::FsOp::Write) &&
                   path.find("Corvane") != std::string::npos
               ? EROFS
               : 0;
  });
  EXPECT_TRUE(signed_by(spare_));
  platform::set_fault_hook(nullptr);
  EXPECT_FALSE(sandbox::exists(marker()));
  // Retirement lasts only through the marker. As none could be written, the next question starts
  // afresh and the main key is accepted.
  EXPECT_TRUE(signed_by(main_));
}

struct MarkerCase {
  const char* name;
  std::optional<std::string> marker;  // text with {M} for the main key, {S} the spare, {O} another
  const char* retired;                // RETIRED_KEYS, same placeholders
  bool main_trusted;
  std::optional<std::string> after;  // the marker afterwards (nullopt: unchanged)
};

TEST_F(PublisherKeys, MarkerStatesAgainstTheBuildsKeys) {
  // Puts the real keys in place of the placeholders. The loop ends because a hex key contains no
  // braces and so cannot bring a placeholder back; {LINE} is left in for the step that builds the
  // expected marker.
  auto fill = [&](std::string s) {
    for (auto [k, v] : {std::pair{"{M}", main_.pub_hex()}, {"{S}", spare_.pub_hex()}, {"{O}", other_.pub_hex()},
                        {"{MU}", main_.pub_hex()}}) {
      for (size_t at; (at = s.find(k)) != std::string::npos;) s.replace(at, std::string(k).size(), v);
    }
    return s;
  };
  std::string upper = main_.pub_hex();
  for (auto& c : upper) c = char(std::toupper(c));
  // The rule in these rows: without a marker, or with one naming only other keys, the main key
  // stays trusted. A marker that names no key at all retires it and is rewritten, first with the
  // retired list's keys that are not the build's own, then with the main key. So "{O} {M}" gives O
  // and then M once, while "{M} {S}" gives M alone.
  const MarkerCase cases[] = {
      {"no marker, retired list given", std::nullopt, "{O}", true, std::nullopt},
      {"marker names another key", "line\n{O}\n", "", true, std::nullopt},
      {"marker names the main key in capitals", "line\n" + upper + "\n", "", false, std::nullopt},
      {"a 63-digit line names nothing, so the empty-list rule retires main", "line\n" + main_.pub_hex().substr(1) + "\n",
       "", false, "{LINE}{M}\n"},
      {"a 65-digit line names nothing", "line\n" + main_.pub_hex() + "0\n", "", false, "{LINE}{M}\n"},
      {"empty marker, empty retired list: main retired and named", "", "", false, "{LINE}{M}\n"},
      {"empty marker, retired list of the build's own keys: main retired and named", "", "{M} {S}", false,
       "{LINE}{M}\n"},
      {"empty marker, retired list names another: both named, main retired", "", "{O}", false, "{LINE}{O}\n{M}\n"},
      {"a marker of the sentence alone, retired list names another", "line\n", "{O} {M}", false, "{LINE}{O}\n{M}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(profile);
    keys(fill(c.retired));
    if (c.marker) sandbox::spit(marker(), fill(*c.marker));
    const std::string before = c.marker ? sandbox::slurp(marker()) : "";
    // Either question may rewrite the marker, so the second one runs on whatever the first left
    // behind and must reach the same verdict.
    EXPECT_EQ(ed25519::main_retired(main_.pub()), !c.main_trusted);
    EXPECT_EQ(signed_by(main_), c.main_trusted);
    if (c.after) {
      std::string want = fill(*c.after);
      want.replace(want.find("{LINE}"), 6, std::string(ed25519::MARKER_LINE) + "\n");
      // After the replacement the newline sits one place further on, so the step of 2 goes past
      // it; a smaller step would find the same newline again without end.
      for (size_t at = 0; (at = want.find('\n', at)) != std::string::npos; at += 2) want.replace(at, 1, "\r\n");
      EXPECT_EQ(sandbox::slurp(marker()), want);
    } else if (c.marker) {
      EXPECT_EQ(sandbox::slurp(marker()), before);
    } else {
      EXPECT_FALSE(sandbox::exists(marker()));
    }
  }
}

TEST_F(PublisherKeys, EmptySpareAndUnknownSignerAreFalseAndWriteNothing) {
  // An empty spare key must match no signer, and it must not cause a marker to be written either.
  keys("", false);
  EXPECT_FALSE(signed_by(spare_));
  EXPECT_FALSE(sandbox::exists(marker()));
  keys();
  EXPECT_FALSE(signed_by(other_));
  EXPECT_FALSE(sandbox::exists(marker()));
  ed25519::_set_keys("", "", "");
  EXPECT_FALSE(signed_by(main_));
}

TEST_F(PublisherKeys, MainEqualToSpareIsTrustedAndRetiresNothing) {
  // One key in both roles: its signature also fits the spare, and without care that would retire
  // the very key that signed.
  ed25519::_set_keys(main_.pub_hex(), main_.pub_hex(), "");
  EXPECT_TRUE(signed_by(main_));
  EXPECT_FALSE(sandbox::exists(marker()));
  // A marker that names no key never names the spare: a later build whose main key it is trusts it.
  sandbox::spit(marker(), "");
  // An empty marker retires the main key in the table above. Here the main key is also the spare,
  // so it stays trusted and the file stays empty.
  EXPECT_FALSE(ed25519::main_retired(main_.pub()));
  EXPECT_TRUE(signed_by(main_));
  EXPECT_EQ(sandbox::slurp(marker()), "");
}

TEST_F(PublisherKeys, GivenMainKeyIsUsedInPlaceOfTheBuilds) {
  keys();
  // The third argument stands in for the build's main key in this one call, so the build's own
  // main key is refused along with it.
  EXPECT_TRUE(ed25519::publisher_signed("b", other_.sign("b"), other_.pub()));
  EXPECT_FALSE(ed25519::publisher_signed("b", main_.sign("b"), other_.pub()));
}

// A marker that is there but cannot be read counts as no marker, so the main key is tried again;
// it is not written over either (it may name keys we could not read).
TEST_F(PublisherKeys, UnreadableMarkerCountsAsNoMarkerAndIsKept) {
  keys();
  // The marker names the main key, so a successful read would refuse it. The main key being
  // accepted below shows that the read failed and was treated as no marker.
  const std::string m = marker(), text = "line\n" + main_.pub_hex() + "\n";
  const struct {
    const char* name;
    platform::FsOp op;  // the step that fails
    int err;            // 0: a folder stands at the marker's path
  } cases[] = {
      {"a read error", platform::FsOp::Read, EIO},
      {"access refused", platform::FsOp::Open, EACCES},
      {"a folder in its place", platform::FsOp::Read, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(m);
    if (c.err) sandbox::spit(m, text);
    else std::filesystem::create_directories(m);
    // The hook refers to this iteration's case and to m, so it is cleared before the loop moves
    // on. For the folder case it returns 0 and the folder itself makes the read fail.
    platform::set_fault_hook([&](platform::FsOp op, const std::string& path) { return op == c.op && path == m ? c.err : 0; });
    EXPECT_FALSE(ed25519::main_retired(main_.pub()));
    EXPECT_TRUE(signed_by(main_));
    // Accepting the spare would normally write the marker. It is asked last, and the checks below
    // show that the unread file or folder was left in place.
    EXPECT_TRUE(signed_by(spare_));
    platform::set_fault_hook(nullptr);
    if (c.err) EXPECT_EQ(sandbox::slurp(m), text);
    else EXPECT_TRUE(std::filesystem::is_directory(m));
  }
}
