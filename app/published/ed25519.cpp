// Ed25519 verification and the publisher-signature check.
//
// Points stay affine, as the check is defined: every addition divides. The two divisions of one
// addition share one inversion ((1+k)(1-k) inverted once); that gives exactly the values of two
// separate Fermat inversions, a zero included (0 inverts to 0 either way).
#include "published/ed25519.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "log/log.hpp"
#include "platform/fs.hpp"
#include "published/_key.hpp"
#include "published/ed25519_internal.hpp"
#include "settings/paths.hpp"

namespace pelorin::ed25519 {
namespace {

using u128 = unsigned __int128;
// The low 51 bits, one full limb.
constexpr uint64_t MASK = (uint64_t(1) << 51) - 1;

// ---- field arithmetic modulo P = 2^255 - 19 ----------------------------------------------------

void carry(Fe& h) {
  // Bits above 2^255 re-enter at limb 0 times 19, because 2^255 equals 19 modulo P. The first
  // round can leave limb 0 well over 51 bits again; the second brings it down to a few units above
  // at most.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      h.v[i + 1] += h.v[i] >> 51;
      h.v[i] &= MASK;
    }
    const uint64_t c = h.v[4] >> 51;
    h.v[4] &= MASK;
    h.v[0] += 19 * c;
  }
}

// Adds limb by limb without overflow, as each limb is below 2^52, then carries to restore that
// bound for the next call.
Fe add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  carry(r);
  return r;
}

// a + 4P - b: never below zero for limbs under 2^53.
Fe sub(const Fe& a, const Fe& b) {
  // 4P written limb by limb, which adds nothing modulo P. Without it a larger limb of b would wrap
  // the unsigned difference round 2^64.
  static constexpr uint64_t P4[5] = {(MASK - 18) * 4, MASK * 4, MASK * 4, MASK * 4, MASK * 4};
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + P4[i] - b.v[i];
  carry(r);
  return r;
}

Fe mul(const Fe& a, const Fe& b) {
  const uint64_t *x = a.v.data(), *y = b.v.data();
  // Products whose limb numbers add up to 5 or more weigh 2^255 or more, so they fold back to the
  // bottom times 19. With limbs below 2^52 these factors stay under 2^57 and each sum of five
  // products fits 128 bits.
  const uint64_t y1 = y[1] * 19, y2 = y[2] * 19, y3 = y[3] * 19, y4 = y[4] * 19;
  u128 t0 = u128(x[0]) * y[0] + u128(x[1]) * y4 + u128(x[2]) * y3 + u128(x[3]) * y2 + u128(x[4]) * y1;
  u128 t1 = u128(x[0]) * y[1] + u128(x[1]) * y[0] + u128(x[2]) * y4 + u128(x[3]) * y3 + u128(x[4]) * y2;
  u128 t2 = u128(x[0]) * y[2] + u128(x[1]) * y[1] + u128(x[2]) * y[0] + u128(x[3]) * y4 + u128(x[4]) * y3;
  u128 t3 = u128(x[0]) * y[3] + u128(x[1]) * y[2] + u128(x[2]) * y[1] + u128(x[3]) * y[0] + u128(x[4]) * y4;
  u128 t4 = u128(x[0]) * y[4] + u128(x[1]) * y[3] + u128(x[2]) * y[2] + u128(x[3]) * y[1] + u128(x[4]) * y[0];
  Fe r;
  t1 += t0 >> 51;
  r.v[0] = uint64_t(t0) & MASK;
  t2 += t1 >> 51;
  r.v[1] = uint64_t(t1) & MASK;
  t3 += t2 >> 51;
  r.v[2] = uint64_t(t2) & MASK;
  t4 += t3 >> 51;
  r.v[3] = uint64_t(t3) & MASK;
  // The carry out of the top limb can be about 56 bits, so its multiple of 19 is added in 128
  // bits. What then spills into limb 1 is small, which keeps that limb below 2^52.
  const u128 c = t4 >> 51;
  r.v[4] = uint64_t(t4) & MASK;
  const u128 low = u128(r.v[0]) + c * 19;
  r.v[0] = uint64_t(low) & MASK;
  r.v[1] += uint64_t(low >> 51);
  return r;
}

Fe sq(const Fe& a) { return mul(a, a); }

// Squares n times, which raises a to the power 2^n.
Fe sq_n(Fe a, int n) {
  while (n-- > 0) a = sq(a);
  return a;
}

// z^(2^250 - 1), and z^11, the common head of both exponent chains.
void chain_head(const Fe& z, Fe& z2_250_0, Fe& z11) {
  // A name z2_n_0 holds z^(2^n - 1). For instance z11 squared times z9 is z^(22 + 9) = z^31, and
  // 31 = 2^5 - 1. Squaring such a value m times and multiplying by z2_m_0 gives z2_(n+m)_0.
  const Fe z2 = sq(z);
  const Fe z9 = mul(sq_n(z2, 2), z);
  z11 = mul(z9, z2);
  const Fe z2_5_0 = mul(sq(z11), z9);
  const Fe z2_10_0 = mul(sq_n(z2_5_0, 5), z2_5_0);
  const Fe z2_20_0 = mul(sq_n(z2_10_0, 10), z2_10_0);
  const Fe z2_40_0 = mul(sq_n(z2_20_0, 20), z2_20_0);
  const Fe z2_50_0 = mul(sq_n(z2_40_0, 10), z2_10_0);
  const Fe z2_100_0 = mul(sq_n(z2_50_0, 50), z2_50_0);
  const Fe z2_200_0 = mul(sq_n(z2_100_0, 100), z2_100_0);
  z2_250_0 = mul(sq_n(z2_200_0, 50), z2_50_0);
}

// z^(P - 2): the inverse by Fermat, 0 for 0.
Fe invert(const Fe& z) {
  Fe h, z11;
  chain_head(z, h, z11);
  // The exponent is (2^250 - 1) * 32 + 11 = 2^255 - 21, which is P - 2.
  return mul(sq_n(h, 5), z11);
}

// z^((P + 3) / 8) = z^(2^252 - 2).
Fe pow_p38(const Fe& z) {
  Fe h, z11;
  chain_head(z, h, z11);
  // The exponent is (2^250 - 1) * 4 + 2 = 2^252 - 2.
  return mul(mul(sq_n(h, 2), z), z);
}

// Square and multiply from the top bit down. Leading zero bits only square the 1 that r starts
// with, so they cost time but change nothing.
Fe pow_scalar(const Fe& base, const Scalar& e) {
  Fe r = _fe_from_int(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = sq(r);
    if ((e[bit / 64] >> (bit % 64)) & 1) r = mul(r, base);
  }
  return r;
}

// Goes through the canonical bytes, because one value can have several limb forms: P itself is
// zero although its limbs are not.
bool is_zero(const Fe& a) {
  const auto b = _fe_bytes(a);
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

Fe from_bytes(const std::array<uint8_t, 32>& s) {
  uint64_t w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = 0;
    for (int j = 7; j >= 0; --j) w[i] = (w[i] << 8) | s[8 * i + j];
  }
  // Bit 255 carries the sign of x in an encoded point and is no part of y.
  w[3] &= ~(uint64_t(1) << 63);
  Fe r;
  // Limbs start at bits 0, 51, 102, 153 and 204. The third, for example, begins at bit 102 - 64 =
  // 38 of word 1 and takes its upper bits from word 2. Values from P up to 2^255 are kept
  // unreduced.
  r.v[0] = w[0] & MASK;
  r.v[1] = ((w[0] >> 51) | (w[1] << 13)) & MASK;
  r.v[2] = ((w[1] >> 38) | (w[2] << 26)) & MASK;
  r.v[3] = ((w[2] >> 25) | (w[3] << 39)) & MASK;
  r.v[4] = (w[3] >> 12) & MASK;
  return r;
}

// Horner's scheme modulo P. The text must hold decimal digits only, since any other character
// would be turned into a wrong number without notice.
Fe from_decimal(std::string_view digits) {
  Fe r = _fe_from_int(0);
  const Fe ten = _fe_from_int(10);
  for (char c : digits) r = add(mul(r, ten), _fe_from_int(uint64_t(c - '0')));
  return r;
}

// ---- scalars -----------------------------------------------------------------------------------

// L = 2^252 + 27742317777372353535851937790883648493
constexpr Scalar L = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL};

// Compares from the most significant limb down. Equal numbers count as at least, so a scalar equal
// to L is out of range for verify and becomes 0 in reduce_512.
bool at_least(const Scalar& a, const Scalar& b) {
  for (int i = 3; i >= 0; --i)
    if (a[i] != b[i]) return a[i] > b[i];
  return true;
}

// Requires a >= b, since a borrow out of the last limb is dropped. Within a limb a negative
// difference wraps in 128 bits, so a non-zero upper half signals the borrow.
void subtract(Scalar& a, const Scalar& b) {
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = u128(a[i]) - b[i] - borrow;
    a[i] = uint64_t(d);
    borrow = uint64_t(d >> 64) ? 1 : 0;
  }
}

Scalar scalar_le(const uint8_t* p) {
  Scalar s{};
  for (int i = 0; i < 4; ++i)
    for (int j = 7; j >= 0; --j) s[i] = (s[i] << 8) | p[8 * i + j];
  return s;
}

// A 64-byte little-endian number modulo L, one bit at a time from the top.
Scalar reduce_512(const uint8_t* p) {
  Scalar r{};
  for (int bit = 511; bit >= 0; --bit) {
    for (int i = 3; i > 0; --i) r[i] = (r[i] << 1) | (r[i - 1] >> 63);
    r[0] = (r[0] << 1) | ((p[bit / 8] >> (bit % 8)) & 1);
    // r is below L before each step, so doubling it and adding a bit gives at most 2L - 1. One
    // subtraction is therefore enough, and the shift cannot run out of 256 bits.
    if (at_least(r, L)) subtract(r, L);
  }
  return r;
}

// ---- module constants --------------------------------------------------------------------------

struct Constants {
  Fe D, I;
  Point B;
};

const Constants& consts() {
  // Computed once, on first use, and never destroyed. The language makes the initialisation of a
  // local static wait for the first thread.
  static const Constants& c = *[] {
    auto* k = new Constants;
    // P - 2, and (P - 1) / 4 = 2^253 - 5.
    const Scalar p_minus_2 = {0xffffffffffffffebULL, ~0ULL, ~0ULL, 0x7fffffffffffffffULL};
    const Scalar p_quarter = {0xfffffffffffffffbULL, ~0ULL, ~0ULL, 0x1fffffffffffffffULL};
    // The curve constant -121665/121666 modulo P, with the division done as a power of P - 2.
    k->D = mul(sub(_fe_from_int(0), _fe_from_int(121665)), pow_scalar(_fe_from_int(121666), p_minus_2));
    // 2^((P - 1) / 4) is a square root of -1 modulo P, which _recover_x needs to correct its first
    // candidate.
    k->I = pow_scalar(_fe_from_int(2), p_quarter);
    k->B = {from_decimal("15112221349535400772501151409588531511454012693041857206046113283949847762202"),
            from_decimal("46316835694926478169428394003475163141307993866256225615783033603165251855960")};
    return k;
  }();
  return c;
}

// ---- keys --------------------------------------------------------------------------------------

struct KeySeam {
  std::mutex m;
  bool set = false;
  std::string main, spare, retired;
};
KeySeam& seam() {
  static KeySeam& s = *new KeySeam;
  return s;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The bytes of a hex text; nullopt when it is not hexadecimal.
std::optional<std::string> unhex(std::string_view hex) {
  // An empty text passes and gives empty bytes, which callers take as no key. The length of a key
  // is not judged here but in verify.
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    // Both characters are tested first because std::stoi by itself would accept a sign or leading
    // space, as in "+5".
    if (!hex_digit(hex[i]) || !hex_digit(hex[i + 1])) return std::nullopt;
    out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  return s;
}

// Besides the space this takes tab to carriage return and the separators 0x1c to 0x1f. The
// unsigned parameter keeps bytes from 0x80 up from turning negative.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f); }

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && ascii_space(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !ascii_space(static_cast<unsigned char>(text[j]))) ++j;
    // The test drops the empty word that trailing white space would otherwise produce.
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Copies all three texts under one lock, so a caller never sees a mixture of two _set_keys calls.
void keys_now(std::string& main, std::string& spare, std::string& retired) {
  auto& s = seam();
  std::lock_guard hold(s.m);
  if (s.set) {
    main = s.main, spare = s.spare, retired = s.retired;
  } else {
    main = std::string(_key::PUBLIC_KEY()), spare = std::string(_key::SPARE_KEY()),
    retired = std::string(_key::RETIRED_KEYS());
  }
}

}  // namespace

// ---- field helpers reached by tests ------------------------------------------------------------

Fe _fe_from_int(uint64_t n) {
  Fe r;
  // A 64-bit number needs two limbs: the low 51 bits and the 13 above them.
  r.v[0] = n & MASK;
  r.v[1] = n >> 51;
  return r;
}

std::array<uint8_t, 32> _fe_bytes(const Fe& a) {
  Fe h = a;
  carry(h);
  carry(h);
  // Now below 2^255; subtract P once when at or above it (then h + 19 reaches 2^255).
  Fe t = h;
  // If h is P + 3, adding 19 gives 2^255 + 3; clearing bit 255 leaves 3, which is h - P. If bit
  // 255 stays clear, h was already below P and is kept.
  t.v[0] += 19;
  for (int i = 0; i < 4; ++i) {
    t.v[i + 1] += t.v[i] >> 51;
    t.v[i] &= MASK;
  }
  if (t.v[4] >> 51) {
    t.v[4] &= MASK;
    h = t;
  }
  std::array<uint8_t, 32> out{};
  const uint64_t w[4] = {h.v[0] | (h.v[1] << 51), (h.v[1] >> 13) | (h.v[2] << 38), (h.v[2] >> 26) | (h.v[3] << 25),
                         (h.v[3] >> 39) | (h.v[4] << 12)};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) out[8 * i + j] = uint8_t(w[i] >> (8 * j));
  return out;
}

// Compares canonical bytes, since equal values may differ in their limbs.
bool _fe_equal(const Fe& a, const Fe& b) { return _fe_bytes(a) == _fe_bytes(b); }

Point _base() { return consts().B; }
// The point (0, 1), which leaves any point unchanged when added; _mul starts from it.
Point _neutral() { return {_fe_from_int(0), _fe_from_int(1)}; }

// ---- the curve ---------------------------------------------------------------------------------

Point _add(const Point& p, const Point& q) {
  const Constants& c = consts();
  // k is D * x1 * x2 * y1 * y2. The sum has x = (x1*y2 + x2*y1) / (1 + k) and y = (y1*y2 + x1*x2)
  // / (1 - k). The same formula serves for doubling and for the neutral point, so _mul needs no
  // special cases.
  const Fe k = mul(mul(mul(c.D, mul(p.x, q.x)), p.y), q.y);
  const Fe nx = add(mul(p.x, q.y), mul(q.x, p.y));
  const Fe ny = add(mul(p.y, q.y), mul(p.x, q.x));
  const Fe one = _fe_from_int(1);
  const Fe a = add(one, k), b = sub(one, k);
  const Fe inv = invert(mul(a, b));
  // inv is 1 / (a * b), so inv * b is 1 / a and inv * a is 1 / b.
  return {mul(nx, mul(inv, b)), mul(ny, mul(inv, a))};
}

// Double and add from the lowest bit up. For n = 5 (binary 101) it adds P, doubles twice to 4P and
// adds that, giving 5P. For n = 0 no bit is found, top ends at -1 and the neutral point comes
// back.
Point _mul(Point point, const Scalar& n) {
  Point result = _neutral();
  int top = 255;
  while (top >= 0 && !((n[top / 64] >> (top % 64)) & 1)) --top;
  for (int bit = 0; bit <= top; ++bit) {
    if ((n[bit / 64] >> (bit % 64)) & 1) result = _add(result, point);
    if (bit < top) point = _add(point, point);  // the doubling after the last bit changes nothing
  }
  return result;
}

std::optional<Fe> _recover_x(const std::array<uint8_t, 32>& y_bytes, int sign) {
  // y at or above P never decodes, although its value modulo P may belong to a point.
  std::array<uint8_t, 32> y_raw = y_bytes;
  y_raw[31] &= 0x7f;
  // P in little-endian bytes is 0xed, thirty times 0xff, then 0x7f. A value is therefore at or
  // above P only when the upper bytes match and the lowest is at least 0xed.
  bool at_or_above_p = y_raw[31] == 0x7f && y_raw[0] >= 0xed;
  for (int i = 1; i < 31 && at_or_above_p; ++i) at_or_above_p = y_raw[i] == 0xff;
  if (at_or_above_p) return std::nullopt;

  const Constants& c = consts();
  const Fe y = from_bytes(y_raw);
  const Fe yy = sq(y);
  const Fe one = _fe_from_int(1);
  // The curve equation solved for x squared: (y^2 - 1) / (D * y^2 + 1).
  const Fe xx = mul(sub(yy, one), invert(add(mul(c.D, yy), one)));
  Fe x = pow_p38(xx);
  // If xx is a square, the candidate squares to xx or to -xx; multiplying by the root of -1 mends
  // the second case. When the next test fails as well, xx has no root and no point has this y.
  if (!is_zero(sub(sq(x), xx))) x = mul(x, c.I);
  if (!is_zero(sub(sq(x), xx))) return std::nullopt;
  const auto xb = _fe_bytes(x);
  const bool x_zero = std::all_of(xb.begin(), xb.end(), [](uint8_t b) { return b == 0; });
  // Zero has no odd counterpart, so the encoding with the sign bit set is refused.
  if (x_zero && sign == 1) return std::nullopt;
  // The sign is the lowest bit of x. P is odd, so x and P - x differ in that bit and exactly one
  // of them fits.
  if ((xb[0] & 1) != sign) x = sub(_fe_from_int(0), x);
  return x;
}

std::optional<Point> _decode_point(std::string_view data) {
  if (data.size() != 32) return std::nullopt;
  std::array<uint8_t, 32> b;
  std::copy(data.begin(), data.end(), b.begin());
  // The top bit of the last byte is the sign of x; the other 255 bits are y.
  const int sign = (b[31] >> 7) & 1;
  b[31] &= 0x7f;
  auto x = _recover_x(b, sign);
  if (!x) return std::nullopt;
  return Point{*x, from_bytes(b)};
}

bool verify(std::string_view public_key, std::string_view message, std::string_view signature) noexcept {
  try {
    if (signature.size() != 64 || public_key.size() != 32) return false;
    const auto A = _decode_point(public_key);
    const auto R = _decode_point(signature.substr(0, 32));
    if (!A || !R) return false;
    const Scalar s = scalar_le(reinterpret_cast<const uint8_t*>(signature.data()) + 32);
    // s and s + L give the same multiple of the base point. Without this bound a second, different
    // signature would verify for the same message.
    if (at_least(s, L)) return false;

    uint8_t digest[64];
    unsigned len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    // The hash runs over R, the public key and the message, in that order, using the bytes as
    // received. The chain stops at the first failing call, and the context is freed either way.
    const bool hashed = EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1 &&
                        EVP_DigestUpdate(ctx, signature.data(), 32) == 1 &&
                        EVP_DigestUpdate(ctx, public_key.data(), 32) == 1 &&
                        EVP_DigestUpdate(ctx, message.data(), message.size()) == 1 &&
                        EVP_DigestFinal_ex(ctx, digest, &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!hashed || len != 64) return false;
    const Scalar h = reduce_512(digest);

    const Point left = _mul(_base(), s);
    const Point right = _add(*R, _mul(*A, h));
    // Points are affine, so equal points have equal coordinates and no scaling is needed before
    // comparing.
    return _fe_equal(left.x, right.x) && _fe_equal(left.y, right.y);
  } catch (...) {
    return false;
  }
}

// ---- keys and the marker -----------------------------------------------------------------------

std::string key_name(std::string_view key) {
  // Lower case matters: names are compared as text with those _qualifying has lowered.
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : key) {
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 15]);
  }
  return out;
}

std::string PUBLIC_KEY() {
  std::string main, spare, retired;
  keys_now(main, spare, retired);
  // A configured text that is not hexadecimal counts as no key.
  return unhex(main).value_or(std::string{});
}

std::string SPARE_KEY() {
  std::string main, spare, retired;
  keys_now(main, spare, retired);
  return unhex(spare).value_or(std::string{});
}

std::vector<std::string> RETIRED_KEYS() {
  std::string main, spare, retired;
  keys_now(main, spare, retired);
  return _qualifying(retired);
}

void _set_keys(std::string main_hex, std::string spare_hex, std::string retired_words) {
  auto& s = seam();
  std::lock_guard hold(s.m);
  s.set = true;
  s.main = std::move(main_hex), s.spare = std::move(spare_hex), s.retired = std::move(retired_words);
}

void _reset_keys() {
  auto& s = seam();
  std::lock_guard hold(s.m);
  // The texts may stay, as keys_now reads them only while set is true.
  s.set = false;
}

// The marker's opening sentence needs no special handling: none of its words is 64 hex digits, so
// only key names remain. Repeated names are kept.
std::vector<std::string> _qualifying(std::string_view text) {
  std::vector<std::string> out;
  for (auto& w : words(text))
    if (w.size() == 64 && std::all_of(w.begin(), w.end(), hex_digit)) out.push_back(lower(w));
  return out;
}

std::string _retired_path() { return paths::_profile_root() + "/" + std::string(MARKER_NAME); }

std::optional<Marker> _retired_keys() noexcept {
  try {
    const std::string path = _retired_path();
    platform::ReadResult r = platform::read_file(path);
    // Only these two errors mean that no marker exists. Any other one must come back as
    // unreadable, or _retire_main would overwrite the file.
    if (r.err == ENOENT || r.err == ENOTDIR) return std::nullopt;
    if (r.err != 0) {
      log::warn("published", "the key-retirement marker is there but cannot be read; the main key is tried again",
                {{"path", path}, {"errno", r.err}});
      return Marker{true, {}};
    }
    return Marker{false, _qualifying(r.bytes)};
  } catch (...) {
    return Marker{true, {}};
  }
}

void _retire_main(std::string_view main) noexcept {
  try {
    const auto marker = _retired_keys();
    // Rewriting a marker we could not read would drop the keys it names.
    if (marker && marker->unreadable) return;
    std::vector<std::string> keys = marker ? marker->keys : std::vector<std::string>{};
    const std::string name = key_name(main);
    // Names already there are kept and none is added twice, so retiring the same key again leaves
    // the list as it was.
    if (std::find(keys.begin(), keys.end(), name) == keys.end()) keys.push_back(name);
    std::string text = std::string(MARKER_LINE) + "\n";
    for (const auto& k : keys) text += k + "\n";
    if (paths::make_folder(paths::_profile_root(), 0700) != 0) return;
    // Failures here are silent. The main key then stays in use until the next spare-signed body
    // comes this way and tries again.
    paths::write_aside(_retired_path(), text);
  } catch (...) {
  }
}

bool main_retired(std::string_view main) noexcept {
  try {
    const auto marker = _retired_keys();
    // A marker that cannot be read is no marker: a passing read failure must not lock the copy
    // out of its own publisher (it is never written over either, see _retire_main).
    if (!marker || marker->unreadable) return false;
    const std::string name = key_name(main);
    // Once the marker names any key, the list alone decides and the build's retired keys are not
    // consulted.
    if (!marker->keys.empty()) return std::find(marker->keys.begin(), marker->keys.end(), name) != marker->keys.end();
    // A marker that reads but names no key stands for the keys this build says it replaced, and
    // for the main key asked about: it may be one whose names were lost, and a retired key must
    // never be trusted again. The spare is never named, so a later build whose main key it is
    // keeps its trust.
    const std::vector<std::string> current = {key_name(PUBLIC_KEY()), key_name(SPARE_KEY())};
    std::vector<std::string> named;
    for (const auto& r : RETIRED_KEYS())
      if (std::find(current.begin(), current.end(), r) == current.end()) named.push_back(r);
    if (name != current[1] && std::find(named.begin(), named.end(), name) == named.end()) named.push_back(name);
    // Each call reads the marker again and adds one name, so after the first successful write it
    // is no longer empty and later checks end at the list above.
    for (const auto& n : named) _retire_main(unhex(n).value_or(std::string{}));
    // False only when the key asked about is also the spare; every other name was put on the list
    // above.
    return std::find(named.begin(), named.end(), name) != named.end();
  } catch (...) {
    // A failure on the way counts as retired, which leaves only the spare to vouch for a body.
    return true;
  }
}

bool publisher_signed(std::string_view body, std::string_view signature, std::optional<std::string> main) noexcept {
  try {
    const std::string m = main ? *main : PUBLIC_KEY();
    // The marker is consulted before the signature, so a main key that was retired cannot pass
    // even with a valid signature.
    if (!m.empty() && !main_retired(m) && verify(m, body, signature)) return true;
    const std::string spare = SPARE_KEY();
    if (spare.empty() || !verify(spare, body, signature)) return false;
    // Runs only after the spare has verified, so a body with a bad signature retires nothing. When
    // both keys are the same there is nothing to retire.
    if (!m.empty() && m != spare) _retire_main(m);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace pelorin::ed25519
