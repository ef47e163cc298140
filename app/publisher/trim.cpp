#include "publisher/trim.hpp"

#include <algorithm>

#include "platform/fs.hpp"
#include "settings/paths.hpp"
#include "store/store.hpp"

namespace pelorin::trim {

std::vector<std::string> downloaded() {
  const std::string dir = paths::data_dir();
  if (!platform::is_folder(dir)) return {};
  std::vector<std::string> out;
  for (const auto& e : platform::list_dir(dir).entries) {
    if (!platform::is_file(dir + "/" + e.name + "/M1.bin")) continue;
    std::string sym = store::symbol_for_folder(e.name);
    out.push_back(sym.empty() ? e.name : sym);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pelorin::trim
