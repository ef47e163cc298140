// Files on the clipboard the way a file manager's Copy puts them: the file list as text/uri-list
// and x-special/gnome-copied-files ("copy"), with the picture beside it as image/png. The
// selection is served by our holder program, which lives until another program takes it.
// Never raises; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace pelorin::clipfile {

// {ok: true, files, picture} or {ok: false, error}.
json::Object copy_files(const std::vector<std::string>& paths, int tries = 6,
                        const std::optional<std::string>& png = std::nullopt) noexcept;

// The Windows file-drop block of these paths: the 20-byte header, each path in UTF-16LE with
// its NUL, one more NUL. Kept beside the formats this system uses, as the one file-list layout
// other programs exchanging with Windows read.
std::string _hdrop_bytes(const std::vector<std::string>& paths);
// "file://<percent-encoded path>\r\n" per path.
std::string _uri_list_bytes(const std::vector<std::string>& paths);
// "copy", then one file URI per line.
std::string _gnome_copied_bytes(const std::vector<std::string>& paths);
// The holder program: beside the running executable unless set; "" restores that.
void _set_holder(const std::string& path);
// How long one try waits for the holder's answer before ending it (10 s); 0 restores that.
void _set_answer_wait(double seconds);

}  // namespace pelorin::clipfile
