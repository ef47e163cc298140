// Challenge codes and boards: a thin pipe to the sales server's challenge requests on the session
// the account client holds, so the page never talks to the sales server itself. No state.
#pragma once

#include <string>

#include "core/json.hpp"

namespace pelorin::board {

// Puts a challenge up; answers {code}. The challenge's own refusals pass through, nothing sent.
json::Object create(const json::Object& body);
// The challenge kept under a code, with everybody's runs, the code and whether this account has
// played it. An empty code is refused before anything is sent.
json::Object join(const json::Value& code);
// Records that this account has begun the challenge; the sales server's answer as it came.
json::Object began(const json::Value& code);
// Puts a run on the board; answers {runs, kept} and {why} when the board said why not.
json::Object post(const json::Value& code, const json::Value& who, const json::Array& trades, bool begun);

// Everybody's runs when a challenge is joined: the board's, plus the maker's run written into the
// challenge when the board holds nothing of the maker's.
json::Array _runs(const json::Object& got, const json::Object& body);

// The form in which two names on a board are compared: what nobody sees, look-alike letters,
// blanks round it and case make no difference. The page folds names the same way.
std::string _plain(const json::Value& name);

}  // namespace pelorin::board
