// The person's own indicator scripts (/custom/<name>) and the one-time sandbox addresses
// (/sandboxed/<token>.js) the indicator sandbox loads them from.
//
// In this version no file is known, so both readers raise a missing file (answered 404). Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace pelorin::custom {

inline constexpr std::string_view SANDBOXED = "/sandboxed/";
inline constexpr std::string_view SANDBOX_POLICY =
    "default-src 'none'; script-src 'self'; connect-src 'none'; worker-src 'none'; child-src 'none'; "
    "frame-src 'none'; base-uri 'none'; form-action 'none'";

// The whole indicator file `name`. Raises core::Refusal for a name the name rule refuses and
// core::FileMissing for a name that is no regular file.
std::string read(const std::string& name);
// The file a sandbox ticket was made for, once. Raises core::FileMissing for a ticket never handed
// out, spent or too old.
std::string redeem(const std::string& tail);

}  // namespace pelorin::custom
