// Seams of the runtime errand for its own tests. Not for other modules.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/runtime.hpp"

namespace pelorin::runtime {

// What the errand asks of the machine; an empty member is the real one.
struct Machine {
  std::function<std::string()> runtime_version;
  std::function<bool()> has_dotnet;
  // Free bytes of the volume holding a path; false when they cannot be read.
  std::function<bool(const std::string& path, int64_t& bytes)> free_space;
  std::function<double()> now;                  // Unix seconds
  std::optional<int64_t> size;                  // the pinned installer's
  std::optional<std::string> sha256;
  std::optional<std::vector<std::string>> sources;
  double install_limit = 900;                   // seconds the installer may run
};
void _set_machine(Machine m);

// Whether the errand thread was started in this process.
bool _thread_started() noexcept;

}  // namespace pelorin::runtime
