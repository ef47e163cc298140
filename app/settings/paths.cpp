// Stand-in until the settings module lands.
#include "settings/paths.hpp"

#include <cstdlib>
#include <fstream>

#include "build_config.hpp"

namespace pelorin::paths {

std::string root() {
  const char* d = std::getenv("CORVANE_DATA");
  return d && *d ? d : build::SOURCE_DIR;
}
std::string data_dir() {
  const char* d = std::getenv("CORVANE_DATA");
  return d && *d ? std::string(d) : root() + "/cache";
}
std::string config_file() { return root() + "/config.json"; }
std::string sessions_dir() { return root() + "/sessions"; }
std::string web_dir() { return std::string(build::SOURCE_DIR) + "/web"; }
void write_aside(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace pelorin::paths
