// The fake history server (mirror_server.py) as an object: a folder served at /, with scripted
// answers per file. Listens on 127.0.0.1 only; stopped by the destructor.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/http_fake.hpp"

namespace pelorin::fakes {

class MirrorFake {
 public:
  explicit MirrorFake(std::string root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_);
    child_ = Child(dies_with_us({"python3", std::string(PELORIN_SOURCE_DIR) + "/tests/fakes/mirror_server.py",
                                 "--root", root_}),
                   true);
    std::string l = child_.line();
    if (l.rfind("PORT ", 0) != 0) throw std::runtime_error("the fake mirror did not start: " + l);
    port_ = std::stoi(l.substr(5));
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& root() const { return root_; }
  void put(const std::string& name, std::string_view bytes) const {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + name).parent_path());
    std::ofstream(root_ + "/" + name, std::ios::binary) << bytes;
  }
  // The scripted answers, as the JSON object mirror_server.py reads.
  void script(const std::string& json_text) const { put("_script.json", json_text); }

 private:
  std::string root_;
  Child child_;
  int port_ = 0;
};

}  // namespace pelorin::fakes
