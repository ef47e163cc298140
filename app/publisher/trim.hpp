// The trim of old history, publisher side. Only the list of downloaded instruments is here so far:
// the history-bundle tool takes it for the word "all".
#pragma once

#include <string>
#include <vector>

namespace pelorin::trim {

// Every instrument whose store folder holds an M1.bin file, sorted: the catalogue symbol of the
// folder, or the folder's own name when no catalogue instrument stands for it. Empty when the
// store folder does not exist.
std::vector<std::string> downloaded();

}  // namespace pelorin::trim
