// A file the page made (a report, a back-test's result, a challenge) written into the person's
// Downloads folder, for the native window, whose web view keeps no downloads of its own. The name
// is the page's, cleaned to a plain file name with one of the kinds the page saves; a file already
// there is never replaced: the new one takes the next free "name (n).ext". Any thread.
#pragma once

#include <string>

#include "core/json.hpp"

namespace pelorin::savefile {

inline constexpr size_t MOST_NAME_CHARS = 120;
// Bytes in one file name on the file systems a Downloads folder lives on (ext4, btrfs, xfs, tmpfs).
inline constexpr size_t MOST_NAME_BYTES = 255;
// The longest mark a second, third ... save under one name takes: " (999)".
inline constexpr size_t MOST_NUMBER_BYTES = 6;
inline constexpr const char* NOT_SAVED = "That file could not be saved.";
inline constexpr const char* NOT_A_KIND = "Only reports, results and challenge files are saved this way.";
inline constexpr const char* NOT_TEXT =
    "That file could not be saved: what the page sent is not UTF-8 text. Reload the page and try again.";

// {saved: true, where: the file's full path}. Refuses (core::Refusal) a name of another kind, and
// a write the disk refused, in the disk's own words.
json::Object save(const std::string& name, const std::string& text);

// The folder files go to: Downloads when it exists, else Documents, else the home folder.
std::string _folder();
// The plain file name kept of `name`, "" when the kind is not one saved; a name with nothing usable
// left takes its kind's own stem ("report.html").
// The stem is cut at a whole character to MOST_NAME_CHARS, and to as many bytes as leave room for
// the longest number mark and the kind within MOST_NAME_BYTES.
std::string _clean(const std::string& name);

}  // namespace pelorin::savefile
