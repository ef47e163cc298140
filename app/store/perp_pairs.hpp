// The USD-M perpetuals of the crypto archive. The rows are the data file perp_pairs.tsv beside
// this header, which the tool make_perp_list writes from the archive's listing; the build turns
// it into the table (tools/make_pair_table.py checks the invariants).
//
// Invariants: code == base + quote; first_month <= last_month ("YYYY-MM"); codes are unique,
// upper-case ASCII letters and digits, and the rows are sorted by code in byte order.
// Constant data, read by any thread without a lock (only the catalog's building reads it).
#pragma once

#include <span>
#include <string_view>

namespace pelorin::perp_pairs {

struct Perp {
  std::string_view code, base, quote, first_month, last_month;
  bool funded;  // the archive holds funding history for it
};

extern const std::span<const Perp> PERPS;

}  // namespace pelorin::perp_pairs
