// The packed page: the page folder web/ packed into the program at build time
// (tools/pack_web.py, wired by cmake/generated.cmake).
//
// BLOB is standard Base64 of a zlib stream of a zip archive of the page: one deflated entry per
// file, named relative to the page folder with "/", comments removed. Read-only; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace pelorin::_web {

extern const char* const BLOB;  // the packed text, defined by the generated source
extern const std::size_t BLOB_LEN;

// The zip archive: BLOB decoded from Base64, then inflated. Throws std::runtime_error when either
// step fails.
std::string unpack();
std::string unpack(const char* text, std::size_t len);

}  // namespace pelorin::_web
