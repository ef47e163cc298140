// The person's base folders, by the names the rest of the program was written with.
//
// Each Windows variable is honoured when set and not empty (tests pin every folder this way);
// otherwise the Linux equivalent answers:
//   LOCALAPPDATA  -> $XDG_DATA_HOME, else ~/.local/share
//   APPDATA       -> $XDG_CONFIG_HOME, else ~/.config
//   ProgramData   -> the first of $XDG_CONFIG_DIRS, else /etc/xdg
//   USERPROFILE   -> $HOME, else the account's home from the password database
// Known folders (Documents, Pictures, the account's profile) come from the XDG user dirs
// (user-dirs.dirs in the config folder), else ~/Documents and ~/Pictures. Startup folders are
// the XDG autostart folders. Nothing here creates anything; every call reads the environment
// and the disk anew and never raises. Any thread may call these.
#pragma once

#include <string>
#include <vector>

namespace pelorin::platform {

// The environment variable's value, or "" when unset.
std::string env(const char* name);

std::string home();                 // USERPROFILE, else HOME, else the password database
std::string account_home();         // HOME, else the password database: the account's own profile
std::string local_appdata();        // LOCALAPPDATA or its equivalent
std::string roaming_appdata();      // APPDATA or its equivalent
std::string program_data();         // ProgramData or its equivalent

// "documents", "pictures", "downloads" or "profile" (exact); "" for anything else.
std::string known_folder(const std::string& which);

// The Startup folders: the person's own first, then everybody's. On Linux:
// <APPDATA equivalent>/autostart, then <each XDG config dir>/autostart.
std::vector<std::string> autostart_dirs();

// The folder of the running executable ("" when it cannot be read).
std::string exe_dir();

}  // namespace pelorin::platform
