// The person's own indicator files: the indicators folder (made and seeded on first use), the
// name rule every file name passes, the listing, reading, copying in, keeping and removing of
// files, and the one-time sandbox addresses (/sandboxed/<token>.js) the page's sandbox worker
// loads a file from.
//
// A refusal is core::Refusal with the person's sentence; a file that is not there is
// core::FileMissing; disk failures of reading and writing reach the caller as core::OsError.
// Every function is safe from any thread: saving into one folder is serialised by that folder's
// lock, and the ticket table has one lock held only over the table itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::custom {

inline constexpr std::string_view SANDBOXED = "/sandboxed/";
inline constexpr std::string_view SANDBOX_POLICY =
    "default-src 'none'; script-src 'self'; connect-src 'none'; worker-src 'none'; child-src 'none'; "
    "frame-src 'none'; base-uri 'none'; form-action 'none'";

inline constexpr std::string_view SUFFIX = ".js";
inline constexpr size_t NAME_MOST = 200;  // bytes of UTF-8
inline constexpr int64_t ONE_FILE = 524288;
inline constexpr int64_t ROOM_FLOOR = 4096;
inline constexpr std::string_view NOT_FROM_NETWORK =
    "An indicator is added from this computer's own drives, not from a network location.";
inline constexpr std::string_view NOT_READABLE = "That was not readable.";
inline constexpr std::string_view TOO_LARGE = "That indicator is too large to keep.";
inline constexpr std::string_view FULL = "Your indicators are full. Remove some to add new ones.";
inline constexpr std::string_view SPENT = "that address is not good any more";

inline constexpr double TICKET_LIFE = 60;
inline constexpr size_t TICKETS_MOST = 64;
inline constexpr int64_t TICKET_BYTES_MOST = 8388608;
inline constexpr size_t TICKETS_ALL = 4096;
inline constexpr int64_t TICKET_BYTES_ALL = 134217728;

extern const std::string_view EXAMPLE;  // EXAMPLE.js, written with "\n" (stored as CR LF)
extern const std::string_view README;   // README.txt, the same

struct IndicatorFile {
  std::string file;
  int64_t bytes = 0;
  bool operator==(const IndicatorFile&) const = default;
};

// `where`: a folder to work in instead of the configured one (empty: the configured one).
std::string folder(const std::string& where = {});
std::vector<IndicatorFile> listing(const std::string& where = {});
std::vector<std::string> unreadable(const std::string& where = {});
std::string read(const std::string& name, const std::string& where = {});
IndicatorFile add(const std::string& source);
IndicatorFile save(const std::string& name, const std::string& text, const std::string& where = {},
                   std::optional<int64_t> room = std::nullopt);
// The name as given.
std::string remove(const std::string& name, const std::string& where = {});
// The configured folder, after asking the desktop to open it (a failure to open is ignored).
std::string reveal();
// The accepted file name: the last path component of `name` when the name rule lets it pass.
std::string _named(std::string_view name);

// A one-time address "/sandboxed/<token>.js" for the file as it reads now.
std::string ticket(const std::string& name, const std::string& where = {});
// The bytes of the ticket `tail` ("<token>.js") names, once. core::FileMissing for a ticket never
// handed out, spent or too old.
std::string redeem(const std::string& tail);

// ---- seams for tests and benchmarks
// The monotonic clock the tickets read, in seconds; an empty function puts the steady clock back.
void _set_clock(std::function<double()> clock);
// The opener `reveal` runs with the folder (xdg-open by default); an empty function restores it.
void _set_opener(std::function<void(const std::string& folder)> opener);
// Tickets held now, oldest first: {token, owner, bytes}.
struct HeldTicket {
  std::string token, owner;
  int64_t bytes = 0;
};
std::vector<HeldTicket> _held();
void _forget_tickets();

}  // namespace pelorin::custom
