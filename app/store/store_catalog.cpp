// What the store asks of the catalogue and the clock-change table.
// Stand-in until the catalogue module lands: a few rows, no change table.
#include <stdexcept>

#include "store/store.hpp"
#include "store/store_internal.hpp"

namespace pelorin::store {

namespace {
const std::vector<CatalogRow>& rows() {
  static const auto& r = *new std::vector<CatalogRow>{
      {"EURUSD", "Euro / US Dollar", "forex", 0.00001, 100000, 5},
      {"XAUUSD", "Gold / US Dollar", "metals", 0.01, 100, 2},
      {"BTCUSD", "Bitcoin", "crypto", 0.01, 1, 2},
  };
  return r;
}
}  // namespace

bool _is_direct(std::string_view symbol) noexcept {
  try {
    std::string up = folder_name(symbol);
    for (auto& r : rows())
      if (r.symbol == up) return r.group == "crypto";
  } catch (...) {
  }
  return false;
}

CatalogRow _catalog_row(std::string_view symbol) {
  std::string up;
  for (char c : symbol) up += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  for (auto& r : rows())
    if (r.symbol == up) return r;
  throw core::Refusal("unknown instrument '" + std::string(symbol) + "'", std::string(symbol));
}

std::vector<std::string> _catalog_symbols() {
  std::vector<std::string> out;
  for (auto& r : rows()) out.push_back(r.symbol);
  return out;
}

std::span<const DstChange> _dst_changes(std::string_view) noexcept { return {}; }

}  // namespace pelorin::store
