// A test's own world: every folder the settings look at points into a fresh temporary folder,
// the file-system seams are cleared, and the warnings of paths are collected.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/mounts.hpp"
#include "settings/paths.hpp"
#include "settings/paths_internal.hpp"

namespace pelorin::sandbox {

// Gives an empty string for a file that cannot be opened.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes missing parent folders and replaces old contents. The stream is a temporary, so it is
// flushed and closed by the end of the statement and the file can be read straight after the call.
inline void spit(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Looks at the link itself and does not follow it, so a dangling symlink counts as existing.
inline bool exists(const std::string& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }

struct Warning {
  std::string msg;
  log::Fields fields;
};

class Sandbox : public ::testing::Test {
 protected:
  std::string top, home, local, profile;

  void SetUp() override {
    // mkdtemp replaces the six X's in place, so this must be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/pelorin-settings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top = tmpl;
    home = top + "/home";
    local = top + "/local";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(local);
    // These variables belong to the process, so they must be set before the code under test looks
    // up any path.
    setenv("HOME", home.c_str(), 1);
    setenv("LOCALAPPDATA", local.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", top.c_str(), 1);
    setenv("TMPDIR", top.c_str(), 1);
    // Root and store (and so the log) stay in the sandbox; tests of the root search unset it.
    setenv("CORVANE_DATA", (top + "/data").c_str(), 1);
    // Removes what the machine running the tests may have set, such as proxies or certificate
    // files, so that results do not depend on it.
    for (const char* v : {"USERPROFILE", "APPDATA", "ProgramData", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                          "XDG_CONFIG_DIRS", "SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "https_proxy",
                          "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
      unsetenv(v);
    profile = local + "/Corvane";
    platform::set_fault_hook(nullptr);
    // Requested pauses are recorded instead of waited for. This hook and the warning sink capture
    // the fixture, so TearDown has to detach both before the object goes.
    platform::set_sleeper([this](double s) {
      std::lock_guard g(mu_);
      pauses.push_back(s);
    });
    // Nothing here creates this file, so the real machine's mounts stay out of the test.
    platform::set_mountinfo_path(top + "/no-mountinfo");
    platform::set_drive_parents({}, {});
    paths::_reset_odd_said();
    paths::_reset_saved_folder_cache();
    paths::_set_warn_sink([this](const std::string& msg, const log::Fields& f) {
      std::lock_guard g(mu_);
      warnings.push_back({msg, f});
    });
  }

  void TearDown() override {
    platform::set_fault_hook(nullptr);
    platform::set_sleeper(nullptr);
    platform::set_mountinfo_path("");
    platform::set_drive_parents({}, {});
    paths::_set_warn_sink(nullptr);
    // With an error code the clean-up reports failure without throwing.
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  }

  // Returns a copy made under the lock, so a test can walk through it while another thread adds a
  // warning.
  std::vector<Warning> warned() {
    std::lock_guard g(mu_);
    return warnings;
  }
  std::vector<double> paused() {
    std::lock_guard g(mu_);
    return pauses;
  }
  void write_config_bytes(std::string_view bytes) { spit(paths::config_file(), bytes); }
  std::string config_text() { return slurp(paths::config_file()); }

  std::mutex mu_;
  std::vector<Warning> warnings;
  std::vector<double> pauses;
};

}  // namespace pelorin::sandbox
