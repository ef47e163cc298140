// Stand-in until the log lands: rows go to standard error.
#include "log/log.hpp"

#include <cstdio>

namespace pelorin::log {

void record(std::string_view src, std::string_view lvl, std::string_view area, std::string_view msg,
            const Fields&) noexcept {
  std::fprintf(stderr, "[%.*s %.*s %.*s] %.*s\n", int(src.size()), src.data(), int(lvl.size()), lvl.data(),
               int(area.size()), area.data(), int(msg.size()), msg.data());
}
void info(std::string_view area, std::string_view msg, const Fields& d) noexcept { record("app", "info", area, msg, d); }
void warn(std::string_view area, std::string_view msg, const Fields& d) noexcept { record("app", "warn", area, msg, d); }
void error(std::string_view area, std::string_view msg, const Fields& d) noexcept { record("app", "error", area, msg, d); }
std::string blew_up(std::string_view area, std::exception_ptr, const Fields& d) noexcept {
  record("app", "error", area, "fault", d);
  return "Fault@?:?";
}

}  // namespace pelorin::log
