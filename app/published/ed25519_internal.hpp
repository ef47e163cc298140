// Module-private parts of ed25519, reached by its tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::ed25519 {

// A field element: a value modulo P in 5 limbs of 51 bits (limbs may exceed 51 bits between
// reductions; every value that leaves a function is below 2^52 per limb).
struct Fe {
  std::array<uint64_t, 5> v{};
};
// A non-negative integer below 2^256, little-endian 64-bit limbs.
using Scalar = std::array<uint64_t, 4>;

struct Point {
  Fe x, y;
};

Fe _fe_from_int(uint64_t n);
// 32 canonical little-endian bytes (fully reduced modulo P).
std::array<uint8_t, 32> _fe_bytes(const Fe& a);
bool _fe_equal(const Fe& a, const Fe& b);

std::optional<Fe> _recover_x(const std::array<uint8_t, 32>& y_bytes, int sign);
Point _add(const Point& p, const Point& q);
Point _mul(Point point, const Scalar& n);
std::optional<Point> _decode_point(std::string_view data);
Point _base();
Point _neutral();

// The marker as read: nullopt for no marker; `unreadable` when it is there but cannot be read.
struct Marker {
  bool unreadable = false;
  std::vector<std::string> keys;  // the qualifying words, lower case, in file order
};
std::optional<Marker> _retired_keys() noexcept;
void _retire_main(std::string_view main) noexcept;
std::string _retired_path();
// The qualifying words of a marker's text.
std::vector<std::string> _qualifying(std::string_view text);

// Test seam: the build's keys as hex texts (PUBLIC_KEY, SPARE_KEY, RETIRED_KEYS). A seam set
// replaces the build's values until _reset_keys.
void _set_keys(std::string main_hex, std::string spare_hex, std::string retired_words);
void _reset_keys();

}  // namespace pelorin::ed25519
