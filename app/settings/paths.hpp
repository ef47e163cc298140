// Where everything lives, the settings file, kept-file replacement, disk failures in words.
// (Skeleton: the settings module fills in the rest of its interface.)
#pragma once

#include <string>

namespace pelorin::paths {

std::string root();         // the root folder: store (unless moved), sessions, logs, window profiles
std::string data_dir();     // the store folder
std::string config_file();  // config.json in the profile folder
std::string sessions_dir();
std::string web_dir();
// Replaces a kept file whole: temporary name beside it, fsync, rename (retried), fsync of folder.
void write_aside(const std::string& path, const std::string& text);

}  // namespace pelorin::paths
