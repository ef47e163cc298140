// A single-instance name: the Linux form of a named mutex. The name is a file in the person's
// runtime folder ($XDG_RUNTIME_DIR, else the temp folder with the user id added, since /tmp is
// shared by every account) held with flock(LOCK_EX). The lock belongs to the open file
// description, so it lasts exactly as long as our descriptor: the kernel drops it however the
// process ends, and the descriptor is close-on-exec, so no program we start can keep it alive.
//
// Plain functions over a descriptor; the caller keeps the descriptor and any lock around it.
#pragma once

#include <string>

namespace pelorin::platform {

struct Claim {
  int fd = -1;         // >= 0: the name is ours, held through this descriptor
  bool taken = false;  // another open of the name (another process) holds it
  int err = 0;         // the claim failed outright (the file could not be opened or locked)
};

std::string instance_path(const std::string& name);
// Opens (creating, mode 0600, never through a symbolic link) and locks without waiting.
Claim claim_instance(const std::string& name) noexcept;
// Closes the descriptor, which lets the name go. False when closing failed.
bool release_instance(int fd) noexcept;

}  // namespace pelorin::platform
