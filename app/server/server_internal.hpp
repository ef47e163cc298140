// Seams of the server core for its own tests and tools. Not for other modules.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "server/server.hpp"

namespace pelorin::server {

// A fresh key: 24 secure random bytes in URL-safe Base64 without padding.
std::string _new_key();
// Puts a key in force without serve() (tests of the door with and without a key).
void _set_api_key(const std::string& key);

// Points WEB at another page folder (tests of the fence).
void _set_web(const std::string& folder);

// Replaces the route table for tests (an empty function restores routes::api).
using ApiHook = std::function<void(Handler&, const std::string& method, const std::string& route, const Query& q)>;
void _set_api_hook(ApiHook hook);

// The monotonic clock _written_down measures its window with (seconds); empty restores mono_now.
void _set_fault_clock(std::function<double()> clock);
void _forget_busy();  // empties the busy-fault record

void _reset_heartbeat();

// Connections the watchdog is waiting on for a head.
size_t _heads_awaited();
// Connections whose answer has found the socket full, with nothing taken, for `at_least` seconds.
size_t _sends_stalled(double at_least);

// The head of every answer: the status line, Server and Date, then `headers` exactly as given.
std::string _answer_head(int code, const Headers& headers);
// The headers Handler::_send writes, in their order, with `extra` between Content-Type and
// Content-Length.
Headers _send_headers(bool closing, std::string_view ctype, const Headers& extra, size_t length, std::string_view cache);
// The log hook's line for a connection from `client`, while CORVANE_LOG is set.
void _log_line(const std::string& client, std::string_view message);
// The cap's refusal of a page load: a small page saying BUSY_CONNECTIONS in the saved language,
// in both (Persian first) while none is chosen.
std::string _busy_page();

// Whether the watchdog thread has been started (it is started once, by the first request).
bool _watchdog_started();

// The packed page, held as its files by name.
struct PackedWeb {
  std::map<std::string, std::string, std::less<>> files;
};
// Opens a zip archive held in memory into its files; throws on a damaged archive.
PackedWeb _open_zip(const std::string& zip);
// Decides the packed page now: from _web::unpack() when `packed`, else none. Tests only.
void _decide_packed_web(bool packed);

// The request line for the log, with the values of `k` and `proof` masked.
std::string _masked_request_line(const http::RequestHead& head);

}  // namespace pelorin::server
