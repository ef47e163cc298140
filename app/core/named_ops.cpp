#include "core/named_ops.hpp"

#include <map>
#include <mutex>
#include <string>

namespace pelorin::core {
namespace {

struct Registry {
  std::mutex m;
  std::map<std::string, NamedOp, std::less<>> ops;
};

Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

}  // namespace

void offer_operation(std::string_view name, NamedOp op) {
  std::lock_guard g(registry().m);
  if (op)
    registry().ops[std::string(name)] = std::move(op);
  else
    registry().ops.erase(std::string(name));
}

bool call_operation(std::string_view name) noexcept {
  try {
    NamedOp op;
    {
      std::lock_guard g(registry().m);
      auto it = registry().ops.find(name);
      if (it == registry().ops.end()) return false;
      op = it->second;
    }
    return op();
  } catch (...) {
    return false;
  }
}

}  // namespace pelorin::core
