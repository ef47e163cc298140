// Seams of the account client for its own tests and benchmarks. Not for other modules.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/account.hpp"
#include "core/json.hpp"

namespace pelorin::account {

// The base address from the build's rule: packaged copies talk only to the built-in server.
std::string _home_for(bool frozen, const char* env);
// Points every request at `url` (the address fixed at load stays what HOME() gave before).
void _set_home(const std::string& url);
// Wall-clock and monotonic seconds, and the sheet's local date (YYYY-MM-DD); null restores each.
void _set_clocks(std::function<double()> wall, std::function<double()> mono);
void _set_today(std::function<std::string()> today);
// Forgets the support memo, the two-step tickets and the last miss.
void _reset_for_tests();
void _forget_halves();
// Holds a two-step ticket under a folded name (the Google sign-in keeps its own under "").
void _hold_half(const std::string& folded, const std::string& ticket);
// The ticket held under a folded name, nullopt when none.
std::optional<std::string> _half_held(const std::string& folded);
// The shape the sales server draws its squares in, as a regular expression: the one text
// plain_qr accepts (matched by hand there, since std::regex recurses per character).
inline constexpr std::string_view _QR_SHAPE =
    R"re(<svg xmlns="http://www\.w3\.org/2000/svg" viewBox="0 0 [0-9]{1,3} [0-9]{1,3}" shape-rendering="crispEdges">)re"
    R"re(<path fill="(currentColor|#[0-9A-Fa-f]{3,8})" d="[Mhvz0-9 \-]*"/></svg>)re";
inline constexpr size_t QR_MOST = 200000;
// The support memo the server keeps (tests read what a call left there).
SupportMemo _support_memo_copy();
// The sheet's template and its texts once filled, for tests of single slots.
std::string _strip(std::string_view text);

}  // namespace pelorin::account
