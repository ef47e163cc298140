// The client of the sales server: sign-in, sign-up, Google sign-in, recovery, two-factor, support.
//
// In this version no Google pairing is ever started, so a return from Google is never taken.
#pragma once

#include <string>

namespace pelorin::account {

// Hands a Google sign-in proof to the pairing `ref` this copy started; false when `ref` or `proof`
// is empty or `ref` names no such pairing. Never raises.
bool google_came_back(const std::string& ref, const std::string& proof) noexcept;

}  // namespace pelorin::account
