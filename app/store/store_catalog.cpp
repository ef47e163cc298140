// What the store asks of the catalogue and the clock-change table, in one place.
#include "store/catalog.hpp"
#include "store/store.hpp"
#include "store/store_internal.hpp"

namespace pelorin::store {

bool _is_direct(std::string_view symbol) noexcept { return catalog::is_direct(symbol); }

CatalogRow _catalog_row(std::string_view symbol) {
  catalog::Instrument inst = catalog::get(symbol);
  return CatalogRow{inst.symbol, inst.name, inst.group, inst.point, inst.contract, inst.digits};
}

std::vector<std::string> _catalog_symbols() {
  std::vector<std::string> out;
  for (const auto& inst : catalog::INSTRUMENTS()) out.push_back(inst.symbol);
  return out;
}

std::span<const DstChange> _dst_changes(std::string_view rule) noexcept { return dsttable::changes(rule); }

}  // namespace pelorin::store
