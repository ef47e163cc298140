// Seams of the update module for its own tests and benchmarks. Not for other modules.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "update/update.hpp"

namespace pelorin::update {

// Shortens the whole-answer deadline of one manifest question (seconds; 0 restores LOOK_TIMEOUT).
// The fetch's own per-read time-out stays LOOK_TIMEOUT, so a trickling server is cut by this.
void _set_look_deadline(double seconds);
// The server list check and _fetch_manifest read in place of paths::mirror_order (empty restores).
void _set_servers(std::function<Servers()> servers);
// The code-hosting host in place of the build's (nullopt restores the build's).
void _set_release_host(std::optional<std::string> host);
// Whether the signed-in account is on the early channel, in place of the account's answer.
void _set_early(std::function<bool()> early);
// The Unix time in whole seconds the check reads (empty restores the clock).
void _set_now(std::function<std::int64_t()> now);
// The running program's folder and whether it is the packaged program, for setup_arguments.
struct Here {
  bool frozen = false;
  std::string folder;
};
void _set_here(std::optional<Here> here);
// The update folder in place of the store's and the profile's (empty restores them).
void _set_download_dirs(std::vector<std::string> dirs);
// The errno a start of the installer's sealed copy in memory fails with, as on a kernel that
// runs no memory files (vm.memfd_noexec = 2); 0 restores the real start.
void _set_memory_start_refused(int err);
// How many manifest questions are running now (finished or abandoned threads not yet ended).
int _questions_running() noexcept;

// The text of a value: a string as it is, anything else as its one-line JSON.
std::string _text_form(const json::Value& v);
// A field that is text, as it is; "" when absent or of another type.
std::string _text_at(const json::Object& o, std::string_view key);
// `s` without the slashes it ends in.
std::string _without_slashes(std::string_view s);

}  // namespace pelorin::update
