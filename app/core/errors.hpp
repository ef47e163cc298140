// The program's closed set of failure kinds.
//
// A Refusal carries the one sentence the person is shown (a route answers it 400). The network
// kinds are failures of an outside service. OsError is the file system or the operating system
// refusing something, with what paths::disk_said needs to put it into words. Every kind records
// where it was raised (std::source_location) besides the frames the throw hook captures, so a
// fault mark can name our own function even when no frames could be read.
#pragma once

#include <cerrno>
#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pelorin::core {

// A failure that names its own kind (our kinds, and a connection that ended): kind_of answers it.
class Named {
 public:
  virtual const char* kind() const noexcept = 0;

 protected:
  ~Named() = default;
};

// Base of our own kinds: the text, and where it was raised.
class Failure : public std::runtime_error, public Named {
 public:
  explicit Failure(const std::string& text, std::source_location where = std::source_location::current())
      : std::runtime_error(text), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }
  // The kind's name as it appears in fault marks ("Refusal", "NotFound", ...).
  const char* kind() const noexcept override { return "Failure"; }

 private:
  std::source_location where_;
};

// One sentence for the person. `what` names the item when something was not found.
class Refusal : public Failure {
 public:
  explicit Refusal(const std::string& sentence, std::string what = {},
                   std::source_location where = std::source_location::current())
      : Failure(sentence, where), what_(std::move(what)) {}
  const std::string& what_item() const noexcept { return what_; }
  const char* kind() const noexcept override { return "Refusal"; }

 private:
  std::string what_;
};

// A name that must exist and does not (a catalog symbol, a required query key). The server
// answers it 400 "not found" with `what` = its text. It is a refusal too, so callers that pass
// refusals on pass it on unchanged; a door that tells the two apart tests this kind first.
class MissingItem : public Refusal {
 public:
  explicit MissingItem(const std::string& text, std::source_location where = std::source_location::current())
      : Refusal(text, text, where) {}
  const char* kind() const noexcept override { return "KeyError"; }
};

// The network kinds. Each is also a refusal-like failure with its own text.
#define PELORIN_NET_KIND(Name)                                                              \
  class Name : public Failure {                                                             \
   public:                                                                                  \
    explicit Name(const std::string& text,                                                  \
                  std::source_location where = std::source_location::current())             \
        : Failure(text, where) {}                                                           \
    const char* kind() const noexcept override { return #Name; }                            \
  };
PELORIN_NET_KIND(NetFailure)
#undef PELORIN_NET_KIND

// Network kinds share NetFailure as their base so callers can catch them together.
#define PELORIN_NET_SUBKIND(Name)                                                           \
  class Name : public NetFailure {                                                          \
   public:                                                                                  \
    explicit Name(const std::string& text,                                                  \
                  std::source_location where = std::source_location::current())             \
        : NetFailure(text, where) {}                                                        \
    const char* kind() const noexcept override { return #Name; }                            \
  };
PELORIN_NET_SUBKIND(NotFound)
PELORIN_NET_SUBKIND(WrongAnswer)
PELORIN_NET_SUBKIND(Blocked)
PELORIN_NET_SUBKIND(TooLarge)
PELORIN_NET_SUBKIND(Offline)
#undef PELORIN_NET_SUBKIND

// The operating system or the file system refused something.
// errno is always set; winerror is the Windows error number the callers' rules are written in,
// when one applies (see winerror_from_errno). permission() is true for EACCES/EPERM.
class OsError : public Failure {
 public:
  OsError(int err, std::string text, std::string filename = {}, std::string filename2 = {},
          std::optional<int> winerror = std::nullopt,
          std::source_location where = std::source_location::current())
      : Failure(compose(err, text, filename), where),
        errno_(err), winerror_(winerror), text_(std::move(text)),
        filename_(std::move(filename)), filename2_(std::move(filename2)) {}

  int err() const noexcept { return errno_; }
  std::optional<int> winerror() const noexcept { return winerror_; }
  const std::string& strerror_text() const noexcept { return text_; }
  const std::string& filename() const noexcept { return filename_; }
  const std::string& filename2() const noexcept { return filename2_; }
  bool permission() const noexcept { return errno_ == EACCES || errno_ == EPERM; }
  const char* kind() const noexcept override {
    return errno_ == ENOENT ? "FileNotFoundError" : permission() ? "PermissionError" : "OSError";
  }

  // From the errno of a failed call, with the system's own text.
  static OsError from_errno(int err, std::string filename = {}, std::string filename2 = {},
                            std::source_location where = std::source_location::current());

 private:
  static std::string compose(int err, const std::string& text, const std::string& filename) {
    std::string s = "[Errno " + std::to_string(err) + "] " + text;
    if (!filename.empty()) s += ": '" + filename + "'";
    return s;
  }
  int errno_;
  std::optional<int> winerror_;
  std::string text_, filename_, filename2_;
};

// A missing file is its own kind so callers can tell it from other OS failures.
class FileMissing : public OsError {
 public:
  explicit FileMissing(std::string filename, std::source_location where = std::source_location::current())
      : OsError(ENOENT, "No such file or directory", std::move(filename), {}, 2, where) {}
};

// ---- which kind a failure is -------------------------------------------------------------------
// The one rule fault marks, the door's answers and the logs name a failure by. A kind that names
// itself (Named) answers its name, so our kinds keep theirs; any other exception answers the bare
// name of its type ("runtime_error", "ParseError", "bad_alloc"), as does a thrown value that is no
// exception; no exception at all is "NoException". Never raises.
std::string kind_of(const std::exception& e) noexcept;
std::string kind_of(const std::exception_ptr& e) noexcept;
// A failure's own text: what() of an exception, `otherwise` for a thrown value that is none.
std::string what_of(const std::exception_ptr& e, std::string_view otherwise = "unknown failure");
// The name a download's record writes a failure under: a Named kind's own, and for the foreign
// kinds its rules tell apart the names the record has always carried (MemoryError,
// JSONDecodeError, OSError, ValueError, IndexError; any other "Exception"). Never raises.
std::string reported_kind(const std::exception_ptr& e) noexcept;

// A demangled type name's last component without its template arguments, through one
// std::_Nested_exception<...>: "std::_Nested_exception<a::B<int>>" is "B".
std::string bare_kind(std::string_view demangled);
// The readable form of a mangled name; the name itself when it does not demangle.
std::string demangled(const char* mangled);
// The "::"-separated components of a demangled name, not splitting inside brackets or operators.
std::vector<std::string_view> name_components(std::string_view s);

}  // namespace pelorin::core
