/*
 * Builds OsErrors from errno and turns caught failures into names and texts. For a failure that
 * doesn't name itself, kind_of passes its type name through demangled, bare_kind and
 * name_components in turn. The exception_ptr functions rethrow the pointer to learn what it holds.
 */
#include "core/errors.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>

#include "core/errmap.hpp"
#include "core/json.hpp"

namespace pelorin::core {

OsError OsError::from_errno(int err, std::string filename, std::string filename2, std::source_location where) {
  char buf[256];
  // The returned text may lie outside buf, so use the pointer, not the buffer.
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant returns the text
  return OsError(err, text, std::move(filename), std::move(filename2), winerror_from_errno(err), where);
}

std::string demangled(const char* mangled) {
  if (!mangled) return {};
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || !d) return mangled;
  std::string out(d);
  // __cxa_demangle allocates with malloc, so the result is copied and then freed here.
  std::free(d);
  return out;
}

// The views point into s, which must outlive them. "a::B<c::D>::e" gives "a", "B<c::D>" and "e".
// At least one component comes back, even for empty input, and bare_kind relies on that.
std::vector<std::string_view> name_components(std::string_view s) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    // Skips an operator's symbols, since the brackets in "operator<" or "operator()" would upset
    // depth. The check on the preceding character keeps names like "my_operator" out.
    if (s.compare(i, 8, "operator") == 0 && (i == 0 || !(std::isalnum((unsigned char)s[i - 1]) || s[i - 1] == '_'))) {
      i += 8;
      if (s.compare(i, 2, "()") == 0) i += 2;
      else
        while (i < s.size() && std::strchr("+-*/%^&|~!=<>,[]", s[i])) ++i;
      continue;
    }
    char c = s[i];
    if (c == '(' || c == '<' || c == '{' || c == '[') ++depth;
    else if (c == ')' || c == '>' || c == '}' || c == ']')
      --depth;
    else if (depth == 0 && c == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      out.push_back(s.substr(start, i - start));
      i += 2;
      start = i;
      continue;
    }
    ++i;
  }
  out.push_back(s.substr(start));
  return out;
}

std::string bare_kind(std::string_view s) {
  std::string_view t = s;
  constexpr std::string_view nested = "std::_Nested_exception<";
  if (t.substr(0, nested.size()) == nested && t.back() == '>') t = t.substr(nested.size(), t.size() - nested.size() - 1);
  auto parts = name_components(t);
  std::string_view last = parts.back();
  size_t lt = last.find('<');
  // A '<' at the very start is kept, as cutting there would leave nothing.
  if (lt != std::string_view::npos && lt > 0) last = last.substr(0, lt);
  std::string name(last);
  std::replace(name.begin(), name.end(), ' ', '_');
  return name.empty() ? "?" : name;
}

std::string kind_of(const std::exception& e) noexcept {
  try {
    // Named is no std::exception, so this casts sideways through the object's dynamic type.
    if (auto* n = dynamic_cast<const Named*>(&e)) return n->kind();
    return bare_kind(demangled(typeid(e).name()));
  } catch (...) {
    return "?";
  }
}

std::string what_of(const std::exception_ptr& e, std::string_view otherwise) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return std::string(otherwise);
  }
}

std::string kind_of(const std::exception_ptr& ep) noexcept {
  if (!ep) return "NoException";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return kind_of(e);
  } catch (...) {
    try {
      // Reached for thrown values outside std::exception: a thrown int answers "int".
      const std::type_info* t = ep.__cxa_exception_type();
      return t ? bare_kind(demangled(t->name())) : "?";
    } catch (...) {
      return "?";
    }
  }
}

// Needs a non-null pointer, unlike kind_of. Named is tried first, so a failure that names itself
// keeps that name even if it also derives from a standard type below.
std::string reported_kind(const std::exception_ptr& ep) noexcept {
  try {
    std::rethrow_exception(ep);
  } catch (const Named& n) {
    return n.kind();
  } catch (const std::bad_alloc&) {
    return "MemoryError";
  } catch (const json::ParseError&) {
    return "JSONDecodeError";
  } catch (const std::system_error&) {
    return "OSError";
  } catch (const std::invalid_argument&) {
    return "ValueError";
  } catch (const std::out_of_range&) {
    return "IndexError";
  } catch (...) {
    return "Exception";
  }
}

}  // namespace pelorin::core
