// The catalog's private seams, shared by its source files and reached by its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/catalog.hpp"
#include "store/crypto_pairs.hpp"
#include "store/perp_pairs.hpp"

namespace pelorin::catalog {

inline constexpr size_t HAND_MADE = 70;  // 48 forex, 2 metals, 10 indices, 2 energies, 8 coins

struct FxPairView {
  std::string_view symbol, name;
};
// The forex rows of (symbol, name) pairs: JPY and HUF quotes 0.001 / 3 digits, all others
// 0.00001 / 5; histdata, lower-case code, first year 2000, duka = symbol, quote = last letters.
std::vector<Instrument> _fx(std::span<const FxPairView> pairs, std::string_view group);
// The whole catalog in order, from the given generated tables (the shipped ones, or a test's).
std::vector<Instrument> _build(std::span<const crypto_pairs::Pair> pairs, std::span<const perp_pairs::Perp> perps);
// max(0, -log10(step) rounded half to even).
int _digits_for(double step) noexcept;

// ---- remembered steps --------------------------------------------------------------------------
// (path, modification time in ns, size); the numbers are empty when the stat failed.
struct StepsStat {
  std::string path;
  std::optional<int64_t> mtime_ns;
  std::optional<uint64_t> size;
  bool empty = false;  // the record before the first load: equal to no real record
  bool operator==(const StepsStat& o) const {
    return !empty && !o.empty && path == o.path && mtime_ns == o.mtime_ns && size == o.size;
  }
};
using Steps = std::vector<std::pair<std::string, double>>;  // ordered by first insertion

std::string _steps_path();  // data_dir()/price-steps.json; never raises
// The file's steps under upper-case keys (the later of two equal keys wins in place), values
// finite and > 0. `ok` is false when the file exists but did not load (unreadable, not UTF-8,
// not JSON, not an object, or one value that does not convert). Never raises.
struct ReadSteps {
  Steps steps;
  bool exists = false;
  bool ok = true;
};
ReadSteps _read_steps(const std::string& path) noexcept;
Steps _read_steps_file(const std::string& path) noexcept;
StepsStat _stat_steps(const std::string& path) noexcept;
// The text written for `steps`: one line, ", " and ": ", shortest round-trip numbers.
std::string _steps_text(const Steps& steps);
// A copy of the in-process map, in order.
Steps _steps_snapshot();
// Forgets every remembered step, the loaded path and the seen stat (tests only).
void _reset_steps_for_test();
// Makes the next write of price-steps.json fail with this errno (0: no failure). Tests only.
void _fail_next_write_for_test(int err);

}  // namespace pelorin::catalog
