// Seams of the Google sign-in for its own tests. Not for other modules.
//
// Pairing state: `_pairing` is the current pairing and, once accepted, one of the kept records
// itself (emptying it empties that record); `_pairings` holds at most PAIRINGS_KEPT records in
// the order they were kept. One lock guards them and the readiness memo, and is never held
// while the sales server is asked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/account.hpp"

namespace pelorin::account {

inline constexpr size_t PAIRINGS_KEPT = 4;
inline constexpr double READY_KEPT = 300;        // seconds a readiness answer is kept
inline constexpr int PAIRING_MINUTES = 10;       // when the sales server names none
inline constexpr size_t PROOF_MOST = 200;        // characters of a proof kept

struct GooglePairing {
  std::string ref, secret, proof;
  int64_t again = 0;  // the account id an "again" pairing must come back as; 0: any
};
struct ReadyCache {
  double at = 0;  // wall-clock seconds of the answer; 0 before any
  bool is = false;
};

// Copies of the state, for tests to read.
GooglePairing _pairing();
std::vector<GooglePairing> _pairings();
ReadyCache _ready_cache();
// Forgets every pairing and the readiness memo.
void _google_reset();
// Opens an address in the default browser (xdg-open); true when it was started. null restores it.
void _set_opener(std::function<bool(const std::string& url)> opener);
// Wall-clock seconds of the readiness memo; null restores the system clock.
void _set_google_clock(std::function<double()> wall);

}  // namespace pelorin::account
