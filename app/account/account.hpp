// The client of the sales server: sign-in, sign-up, Google sign-in, recovery, two-factor, support.
//
// In this version no Google pairing is ever started, so a return from Google is never taken.
#pragma once

#include <string>

#include "core/json.hpp"

namespace pelorin::account {

// The session file: the profile folder joined with account.json.
std::string _token_path();
// The session file's object; an empty object when it is missing, unreadable, not UTF-8 JSON (a
// leading byte-order mark counts as not valid) or not an object. Takes no lock. Never raises.
json::Object _held() noexcept;

// Hands a Google sign-in proof to the pairing `ref` this copy started; false when `ref` or `proof`
// is empty or `ref` names no such pairing. Never raises.
bool google_came_back(const std::string& ref, const std::string& proof) noexcept;

}  // namespace pelorin::account
