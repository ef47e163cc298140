// The proxy setting the program saved, put in force by a command-line tool that fetches, as the
// program does when it starts: a person on a network that needs a proxy set it once in the
// program, and the tools go the same way.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

#include "settings/paths.hpp"

namespace pelorin::saved_proxy {

// A setting that cannot be put in force is said on standard error, and the tool goes on
// without it, as the program starts without it.
inline void apply(const char* tool) noexcept {
  try {
    paths::apply_saved_proxy();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: the saved proxy was not used: %s\n", tool, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: the saved proxy was not used.\n", tool);
  }
}

}  // namespace pelorin::saved_proxy
