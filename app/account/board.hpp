// Challenge codes and boards: a thin pipe to the sales server's challenge requests on the session
// the account client holds, so the page never talks to the sales server itself. No state.
#pragma once

#include <string>

#include "core/json.hpp"

namespace pelorin::board {

// Everybody's runs when a challenge is joined: the board's, plus the maker's run written into the
// challenge when the board holds nothing of the maker's.
json::Array _runs(const json::Object& got, const json::Object& body);

// The form in which two names on a board are compared: what nobody sees, look-alike letters,
// blanks round it and case make no difference. The page folds names the same way.
std::string _plain(const json::Value& name);

}  // namespace pelorin::board
