// The signed server list and the held copy of it.
//
// The publisher places m.bin, a small list of history servers signed with Ed25519, beside each
// compiled-in server; the last list that verified is held as servers.json in the profile folder,
// and paths::mirrors() merges its servers into the known list. The list is fetched only from the
// compiled-in addresses, so a wrong address in a list can never stop the list being corrected.
// Every failure falls back to what is already held: asking never leaves the program worse off.
//
// m.bin, one blob, nothing aligned:
//   0      4   magic "CVM1"
//   4      2   N, the body's length, unsigned big-endian
//   6      N   the body: the ServerList as compact JSON, ASCII only, keys sorted at every level
//   6+N    64  the Ed25519 signature of exactly the N body bytes
//   70+N   any ignored
// servers.json: the body with every key as received, plus `fetched` (Unix seconds) last;
// indent 2, ASCII escapes. Trusted on reading without a second signature check.
//
// No lock and no state in memory: servers.json is replaced whole, so a reader sees the old list
// or the new one. refresh runs on its caller's daemon thread, one at a time (its caller's lock).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace pelorin::endpoints {

inline constexpr std::string_view MAGIC = "CVM1";
inline constexpr std::string_view FILE = "m.bin";
inline constexpr double TTL = 86400;  // seconds a held list is used without asking

// The wire form of a body and its 64-byte signature (the publisher's side; nothing here calls it).
// Throws core::Refusal for a body longer than 65535 bytes.
std::string build(const json::Value& body, std::string_view signature);
// The decoded ServerList, or a core::Refusal with the sentence of the first check that fails; a
// body that is not a JSON object fails with an error that carries none of those sentences.
json::Object parse(std::string_view blob);
// The list in force after asking the compiled-in servers (nullopt when there is none). A held
// list younger than TTL is answered without asking unless `force`.
std::optional<json::Object> refresh(bool force = false);

std::string _cache_path();
// The held list with its `fetched`, or nullopt (missing, unreadable, not JSON, no `servers`).
// Never raises.
std::optional<json::Object> cached() noexcept;
// Stores `data` as servers.json; file-system failures are swallowed.
void _remember(const json::Object& data) noexcept;

}  // namespace pelorin::endpoints
