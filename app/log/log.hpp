// The one log of the process and the page: app.log in the logs folder, one JSON object a line.
// Every call here never raises and is safe from any thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace pelorin::log {

using Fields = json::Object;

void info(std::string_view area, std::string_view msg, const Fields& d = {}) noexcept;
void warn(std::string_view area, std::string_view msg, const Fields& d = {}) noexcept;
void error(std::string_view area, std::string_view msg, const Fields& d = {}) noexcept;
// src is "app" or "page"; lvl "info", "warn" or "error".
void record(std::string_view src, std::string_view lvl, std::string_view area, std::string_view msg,
            const Fields& d = {}) noexcept;
// Writes a fault row with its mark and stack; returns the mark. Call inside a catch block with
// std::current_exception() or with a stored exception_ptr.
std::string blew_up(std::string_view area, std::exception_ptr fault, const Fields& d = {}) noexcept;

}  // namespace pelorin::log
