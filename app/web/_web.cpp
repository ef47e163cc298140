/*
 * Turns the packed page text back into the bytes of its zip archive, throwing when the text is not
 * Base64 or the zlib stream is damaged or cut short.
 */
#include "web/_web.hpp"

#include <zlib.h>

#include <stdexcept>

#include "core/base64.hpp"

namespace pelorin::_web {

namespace {

std::string inflate_all(const std::string& in) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("zlib would not start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  std::string out;
  char buf[65536];
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) {
      inflateEnd(&z);
      throw std::runtime_error("the packed page does not inflate");
    }
    // Only the filled part is kept: with 1000 bytes still free, 64536 are appended.
    out.append(buf, sizeof buf - z.avail_out);
  } while (r != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
  inflateEnd(&z);
  // Input that runs out while buf has room ends the loop on Z_OK, which means a truncated stream.
  if (r != Z_STREAM_END) throw std::runtime_error("the packed page ends early");
  return out;
}

}  // namespace

std::string unpack(const char* text, std::size_t len) {
  auto bytes = core::base64::decode(std::string_view(text, len));
  if (!bytes) throw std::runtime_error("the packed page is not Base64");
  return inflate_all(*bytes);
}

std::string unpack() { return unpack(BLOB, BLOB_LEN); }

}  // namespace pelorin::_web
