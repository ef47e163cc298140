// The spot pairs of the crypto archive: every spot market it carries, less the eight built-in
// coins' exchange codes (those markets are hand-made catalog rows). The rows are the data file
// crypto_pairs.tsv beside this header, which the tool make_crypto_list writes from the archive's
// listing; the build turns it into the table (tools/make_pair_table.py checks the invariants).
//
// Invariants: code == base + quote; first_month <= last_month ("YYYY-MM"); codes are unique,
// upper-case ASCII letters and digits, and the rows are sorted by code in byte order.
// Constant data, read by any thread without a lock (only the catalog's building reads it).
#pragma once

#include <span>
#include <string_view>

namespace pelorin::crypto_pairs {

struct Pair {
  std::string_view code, base, quote, first_month, last_month;
};

extern const std::span<const Pair> PAIRS;

}  // namespace pelorin::crypto_pairs
