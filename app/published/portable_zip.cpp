// The zip writer (our own over zlib: a span bundle must be a fixed function of its inputs, with no
// field a library fills from the clock or the zone) and the reader (libzip over bytes in memory).
#include <openssl/evp.h>
#include <time.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <set>
#include <thread>
#include <stdexcept>

#include "core/pool.hpp"
#include "published/portable.hpp"
#include "published/portable_internal.hpp"

namespace pelorin::portable {
namespace {

void le16(std::string& s, uint32_t v) {
  s.push_back(char(v & 0xff));
  s.push_back(char((v >> 8) & 0xff));
}
void le32(std::string& s, uint32_t v) {
  le16(s, v & 0xffff);
  le16(s, v >> 16);
}

// One piece of raw deflate at level 6, primed with the 32 KiB before it; every piece but the last
// ends on a byte boundary (a sync flush) and is not final, so the pieces joined are one stream.
std::string deflate_piece(std::string_view data, std::string_view dict, bool last) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  if (!dict.empty()) deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()), uInt(dict.size()));
  std::string out;
  out.resize(deflateBound(&z, uLong(data.size())) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  const size_t n = z.total_out;
  const bool done = last ? rc == Z_STREAM_END : (rc == Z_OK && z.avail_in == 0 && z.avail_out > 0);
  deflateEnd(&z);
  if (!done) throw core::Failure("deflate did not finish");
  out.resize(n);
  return out;
}

// Large entries are cut into pieces of a fixed size deflated side by side (as pigz does): the bytes
// depend on the data alone, never on how many cores did the work, so a piece keeps its digest.
constexpr size_t DEFLATE_PIECE = size_t(1) << 20;
constexpr size_t DEFLATE_WINDOW = 32768;

// The deflated pieces [first, end) of an entry cut into `n` pieces, side by side. `buf` holds the
// entry's bytes from offset `at`: from the window before piece `first` (from its start for piece
// 0) to the end of piece end - 1.
std::vector<std::string> deflate_parts(std::string_view buf, uint64_t at, size_t first, size_t end, size_t n) {
  std::vector<std::string> parts(end - first);
  core::Pool pool({.name = "deflate",
                   .workers = int(std::min<size_t>(8, std::max(1u, std::thread::hardware_concurrency()))),
                   .units = end - first,
                   .body = [&](size_t u) {
                     const size_t i = first + u, off = size_t(uint64_t(i) * DEFLATE_PIECE - at);
                     const std::string_view dict = i ? buf.substr(off - DEFLATE_WINDOW, DEFLATE_WINDOW) : std::string_view{};
                     parts[u] = deflate_piece(buf.substr(off, DEFLATE_PIECE), dict, i + 1 == n);
                   },
                   .room = {},
                   .go_on = {}});
  pool.start();
  pool.join();
  if (auto e = pool.failure()) std::rethrow_exception(e);
  return parts;
}

// Appends the raw deflate stream of `data` to `out`. Each parallel part is let go as soon as it is
// appended, so a large entry costs its compressed size once, not three times.
void deflate_raw_into(std::string& out, std::string_view data, size_t slack) {
  if (data.size() <= 2 * DEFLATE_PIECE) {
    out += deflate_piece(data, {}, true);
    return;
  }
  const size_t n = (data.size() + DEFLATE_PIECE - 1) / DEFLATE_PIECE;
  std::vector<std::string> parts = deflate_parts(data, 0, 0, n, n);
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  out.reserve(out.size() + total + slack);
  for (auto& p : parts) {
    out += p;
    std::string().swap(p);
  }
}

// An entry read as it is packed goes through memory this many pieces at a time.
constexpr size_t READ_PIECES = 16;

constexpr uint64_t ZIP32_MOST = 0xffffffffULL;

}  // namespace

size_t ZipWriter::begin_(std::string_view name, uint64_t size, uint32_t crc, uint16_t dos_date, uint16_t dos_time,
                         uint16_t flags) {
  if (size >= ZIP32_MOST || out_.size() >= ZIP32_MOST || name.size() > 0xffff)
    throw core::Failure("a bundle entry or bundle past 4 GiB cannot be written");
  std::string head;
  le32(head, 0x04034b50);
  le16(head, 20);
  le16(head, flags);
  le16(head, 8);
  le16(head, dos_time);
  le16(head, dos_date);
  le32(head, crc);
  le32(head, 0);  // the compressed size, known once the entry is deflated in place
  le32(head, uint32_t(size));
  le16(head, uint32_t(name.size()));
  le16(head, 0);
  const size_t at = out_.size();
  out_ += head;
  out_ += name;
  return at;
}

void ZipWriter::end_(std::string_view name, size_t at, uint64_t size, uint32_t crc, uint16_t dos_date,
                     uint16_t dos_time, uint16_t flags, uint32_t attributes) {
  const size_t start = at + 30 + name.size();
  const size_t packed_size = out_.size() - start;
  if (packed_size >= ZIP32_MOST) throw core::Failure("a bundle entry or bundle past 4 GiB cannot be written");
  for (int i = 0; i < 4; ++i) {
    out_[at + 14 + size_t(i)] = char((crc >> (8 * i)) & 0xff);
    out_[at + 18 + size_t(i)] = char((packed_size >> (8 * i)) & 0xff);
  }
  le32(central_, 0x02014b50);
  le16(central_, (3 << 8) | 20);  // made on Unix, zip 2.0
  le16(central_, 20);
  le16(central_, flags);
  le16(central_, 8);
  le16(central_, dos_time);
  le16(central_, dos_date);
  le32(central_, crc);
  le32(central_, uint32_t(packed_size));
  le32(central_, uint32_t(size));
  le16(central_, uint32_t(name.size()));
  le16(central_, 0);
  le16(central_, 0);
  le16(central_, 0);
  le16(central_, 0);
  le32(central_, attributes);
  le32(central_, uint32_t(at));
  central_ += name;
  ++count_;
}

namespace {
uint16_t name_flags(std::string_view name) {
  bool ascii = true;
  for (unsigned char c : name) ascii = ascii && c < 0x80;
  return ascii ? 0 : 0x0800;  // UTF-8 names
}
}  // namespace

void ZipWriter::add(std::string_view name, std::string_view data, uint16_t dos_date, uint16_t dos_time,
                    uint32_t attributes) {
  const uint32_t crc = uint32_t(crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
  const uint16_t flags = name_flags(name);
  const size_t at = begin_(name, data.size(), crc, dos_date, dos_time, flags);
  // Room for the later small entries and the central directory, so finish() need not move the lot.
  deflate_raw_into(out_, data, 65536 + central_.size() + 46 * 4 + name.size() * 4);
  end_(name, at, data.size(), crc, dos_date, dos_time, flags, attributes);
}

void ZipWriter::add_read(std::string_view name, uint64_t size, const Reader& read, uint16_t dos_date,
                         uint16_t dos_time, uint32_t attributes) {
  if (size <= READ_PIECES * DEFLATE_PIECE) {
    std::string data(size_t(size), '\0');
    read(0, data.data(), data.size());
    add(name, data, dos_date, dos_time, attributes);
    return;
  }
  // The same pieces and windows as an entry held whole, so the same bytes.
  const uint16_t flags = name_flags(name);
  const size_t at = begin_(name, size, 0, dos_date, dos_time, flags);
  const size_t n = size_t((size + DEFLATE_PIECE - 1) / DEFLATE_PIECE);
  // Room reserved once for the most deflate can make of it: untouched room costs no memory, and
  // growing by copies would hold the compressed entry twice.
  out_.reserve(out_.size() + size_t(size + (size >> 12) + (size >> 14) + (size >> 25)) + n * 16 + 65536 +
               central_.size() + 46 * 4 + name.size() * 4);
  uint32_t crc = uint32_t(crc32_z(0, nullptr, 0));
  std::string buf;
  for (size_t first = 0; first < n; first += READ_PIECES) {
    const size_t end = std::min(n, first + READ_PIECES);
    const uint64_t from = first ? uint64_t(first) * DEFLATE_PIECE - DEFLATE_WINDOW : 0;
    const uint64_t to = std::min<uint64_t>(size, uint64_t(end) * DEFLATE_PIECE);
    buf.resize(size_t(to - from));
    read(from, buf.data(), buf.size());
    const size_t fresh = first ? DEFLATE_WINDOW : 0;
    crc = uint32_t(crc32_z(crc, reinterpret_cast<const Bytef*>(buf.data() + fresh), buf.size() - fresh));
    for (std::string& p : deflate_parts(buf, from, first, end, n)) out_ += p;
  }
  end_(name, at, size, crc, dos_date, dos_time, flags, attributes);
}

std::string ZipWriter::finish() {
  if (out_.size() + central_.size() >= ZIP32_MOST || count_ > 0xffff)
    throw core::Failure("a bundle past 4 GiB cannot be written");
  const uint32_t at = uint32_t(out_.size());
  std::string end;
  le32(end, 0x06054b50);
  le16(end, 0);
  le16(end, 0);
  le16(end, count_);
  le16(end, count_);
  le32(end, uint32_t(central_.size()));
  le32(end, at);
  le16(end, 0);
  std::string out = std::move(out_);
  out += central_;
  out += end;
  central_.clear();
  return out;
}

void _dos_stamp(int64_t unix_seconds, uint16_t& date, uint16_t& time_) {
  time_t t = time_t(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  if (tm.tm_year < 80) {
    date = DOS_DATE_1980, time_ = 0;
    return;
  }
  date = uint16_t(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  time_ = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

std::string sha16(std::string_view bytes) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(HEX[md[i] >> 4]);
    out.push_back(HEX[md[i] & 15]);
  }
  return out;
}

// ---- the reader --------------------------------------------------------------------------------

Archive::Archive(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes_->data(), bytes_->size(), 0, &err);
  if (!src) {
    zip_error_fini(&err);
    throw BadArchive("the bundle cannot be read as an archive");
  }
  // Fewer bytes than the archive's closing record cannot be an archive; libzip is not asked then,
  // so its error would say nothing ("No error").
  zip_t* z = bytes_->size() < 22 ? nullptr : zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) {
    zip_source_free(src);
    const int code = zip_error_code_zip(&err);
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    if (bytes_->empty()) throw BadArchive(std::string(EMPTY_FILE_SAID));
    if (bytes_->size() < 22 || code == ZIP_ER_NOZIP) throw BadArchive(std::string(NOT_ZIP_SAID));
    throw BadArchive("the archive is damaged: " + why);
  }
  zip_error_fini(&err);
  zip_ = z;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  std::set<std::string> seen;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z, zip_uint64_t(i), ZIP_FL_ENC_RAW);
    if (!name || !seen.insert(name).second) {
      zip_discard(z);
      zip_ = nullptr;
      throw BadArchive(name ? "the archive holds " + std::string(name) + " twice" : "an entry has no name");
    }
    names_.push_back(name);
  }
}

Archive::~Archive() {
  if (zip_) zip_discard(static_cast<zip_t*>(zip_));
}

int64_t Archive::index_of(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return int64_t(i);
  return -1;
}

bool Archive::has(std::string_view name) const noexcept { return index_of(name) >= 0; }

int64_t Archive::declared(std::string_view name) const {
  const int64_t i = index_of(name);
  if (i < 0) throw MissingEntry("There is no item named '" + std::string(name) + "' in the archive");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(static_cast<zip_t*>(zip_), zip_uint64_t(i), ZIP_FL_UNCHANGED, &st) != 0 ||
      !(st.valid & ZIP_STAT_SIZE))
    throw BadArchive(std::string(name) + ": its header cannot be read");
  if (st.size > uint64_t(INT64_MAX)) return INT64_MAX;
  return int64_t(st.size);
}

std::string Archive::read(std::string_view name, int64_t most) const {
  std::string out;
  const int64_t size = read_to(name, most, [&](size_t bytes) {
    out.resize(bytes);
    return out.data();
  });
  out.resize(size_t(size));
  return out;
}

int64_t Archive::read_to(std::string_view name, int64_t most, const Room& room) const {
  const int64_t i = index_of(name);
  if (i < 0) throw MissingEntry("There is no item named '" + std::string(name) + "' in the archive");
  zip_t* z = static_cast<zip_t*>(zip_);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, zip_uint64_t(i), ZIP_FL_UNCHANGED, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    throw BadArchive(std::string(name) + ": its header cannot be read");
  const int64_t size = st.size > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(st.size);
  if (size > most)
    throw BadArchive(std::string(name) + " opens to " + std::to_string(size) + " bytes, more than " +
                     std::to_string(most));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    throw BadArchive(std::string(name) + " is encrypted");
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
    throw BadArchive(std::string(name) + " is packed in a way this copy does not read");
  zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
  if (!f) throw BadArchive(std::string(name) + ": " + zip_strerror(z));
  char* out = nullptr;
  try {
    out = room(size_t(size) + 1);  // one byte more than declared shows an entry that lies
  } catch (...) {
    zip_fclose(f);
    throw;
  }
  zip_int64_t got = 0;
  while (got < size + 1) {
    const zip_int64_t n = zip_fread(f, out + got, zip_uint64_t(size + 1 - got));
    if (n < 0) {
      const std::string why = zip_error_strerror(zip_file_get_error(f));
      zip_fclose(f);
      throw BadArchive(std::string(name) + ": " + why);
    }
    if (n == 0) break;
    got += n;
  }
  const int closed = zip_fclose(f);
  if (got != size) throw BadArchive(std::string(name) + " does not hold the size it declares");
  if (closed != 0) throw BadArchive(std::string(name) + ": " + zip_strerror(z));
  return size;
}

std::unique_ptr<Archive> _open(const Source& source);  // in portable_bundle.cpp

std::string _entry(const Archive& z, std::string_view name, int64_t most) { return z.read(name, most); }

}  // namespace pelorin::portable
