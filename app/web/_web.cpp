#include "web/_web.hpp"

#include <zlib.h>

#include <stdexcept>

namespace pelorin::_web {

namespace {

int b64(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string from_base64(const char* text, std::size_t len) {
  if (len % 4) throw std::runtime_error("the packed page is not Base64");
  std::string out;
  out.reserve(len / 4 * 3);
  for (std::size_t i = 0; i < len; i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      if (c == '=' && i + 4 == len && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad || (v[k] = b64(c)) < 0) throw std::runtime_error("the packed page is not Base64");
    }
    unsigned n = unsigned(v[0]) << 18 | unsigned(v[1]) << 12 | unsigned(v[2]) << 6 | unsigned(v[3]);
    out += char(n >> 16);
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
  }
  return out;
}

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
    out.append(buf, sizeof buf - z.avail_out);
  } while (r != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
  inflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("the packed page ends early");
  return out;
}

}  // namespace

std::string unpack(const char* text, std::size_t len) { return inflate_all(from_base64(text, len)); }

std::string unpack() { return unpack(BLOB, BLOB_LEN); }

}  // namespace pelorin::_web
