// Fault marks: the frames recorded at each throw (log_throw.cpp), symbolised from DWARF line
// information with GCC's libbacktrace (release builds carry -g, so inlined frames of ours are
// named too), and the fault row that blew_up writes.
#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log/log_internal.hpp"

namespace pelorin::log {
namespace {

// ---- the frames of recent throws ---------------------------------------------------------------
// A small ring of the latest throws of the whole process, found again by the thrown object's
// address and type. A throw on one thread may be logged on another (an exception_ptr handed over),
// so the ring is shared; the lock is held only to copy a slot.
constexpr int MAX_PCS = 48;
constexpr size_t SLOTS = 64;
struct Thrown {
  void* obj = nullptr;
  const std::type_info* type = nullptr;
  int n = 0;
  void* pcs[MAX_PCS];
  std::exception_ptr handling;  // the failure being handled when this one was raised
};
struct Ring {
  std::mutex lock;
  Thrown slot[SLOTS];
  size_t next = 0;
};
Ring& ring() {
  static Ring& r = *new Ring;
  return r;
}

// libstdc++'s exception_ptr is one pointer to the thrown object: the address __cxa_throw saw.
void* object_of(const std::exception_ptr& ep) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  void* p;
  std::memcpy(&p, &ep, sizeof p);
  return p;
}

// Whether the object behind an exception_ptr was ever raised. The unwinder stamps the handler's
// frame into its header during a throw; an exception only made (std::make_exception_ptr) keeps
// the zeroed header it was allocated with. Without this test a made exception that lands on the
// address of an earlier, freed one would take that one's frames.
bool was_raised(void* obj) {
  auto* header = static_cast<_Unwind_Exception*>(obj) - 1;
  return header->private_2 != 0;
}

bool find_thrown(const std::exception_ptr& ep, Thrown& out) {
  if (!ep) return false;
  void* obj = object_of(ep);
  if (!was_raised(obj)) return false;
  const std::type_info* type = ep.__cxa_exception_type();
  Ring& r = ring();
  std::lock_guard g(r.lock);
  for (size_t i = 1; i <= SLOTS && i <= r.next; ++i) {
    Thrown& t = r.slot[(r.next - i) % SLOTS];
    if (t.obj == obj && (t.type == type || (t.type && type && *t.type == *type))) {
      out.obj = t.obj;
      out.type = t.type;
      out.n = t.n;
      std::copy(t.pcs, t.pcs + t.n, out.pcs);
      out.handling = t.handling;
      return true;
    }
  }
  return false;
}

// ---- symbolising -------------------------------------------------------------------------------
backtrace_state* bt_state() {
  static backtrace_state* s = backtrace_create_state(nullptr, 1, [](void*, const char*, int) {}, nullptr);
  return s;
}

std::string demangle(const char* name) { return core::demangled(name); }

int on_pcinfo(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* v = static_cast<std::vector<Frame>*>(data);
  if (!file && !function) return 0;
  Frame f;
  f.file = file ? file : "";
  f.line = line;
  f.function = function ? _bare_function(demangle(function)) : "?";
  v->push_back(std::move(f));
  return 0;
}

void on_syminfo(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  if (symname) *static_cast<std::string*>(data) = symname;
}

// Outermost first, inlined frames included.
std::vector<Frame> symbolise(void* const* pcs, int n) {
  std::vector<Frame> out;
  backtrace_state* s = bt_state();
  for (int i = n - 1; i >= 0; --i) {
    // A return address points after the call; the call itself is one byte back.
    uintptr_t pc = reinterpret_cast<uintptr_t>(pcs[i]) - 1;
    std::vector<Frame> here;
    if (s) backtrace_pcinfo(s, pc, on_pcinfo, [](void*, const char*, int) {}, &here);
    bool located = std::any_of(here.begin(), here.end(), [](const Frame& f) { return !f.file.empty(); });
    // Debug information names a lambda's body only "operator()"; the symbol of the function that
    // holds the address says whose lambda it is (inlined frames have no symbol of their own).
    if (located && s && here.back().function == "operator()") {
      std::string sym;
      backtrace_syminfo(s, pc, on_syminfo, [](void*, const char*, int) {}, &sym);
      if (!sym.empty()) here.back().function = _bare_function(demangle(sym.c_str()));
    }
    // An inlined lambda is named after the function it was inlined into, as an optimised build
    // would otherwise name it differently from a debug build that keeps its symbol.
    for (size_t k = 0; k + 1 < here.size(); ++k)
      if (here[k].function == "operator()") here[k].function = here[k + 1].function + ".<lambda>";
    if (!located) {
      here.clear();
      Frame f;
      std::string sym;
      if (s) backtrace_syminfo(s, pc, on_syminfo, [](void*, const char*, int) {}, &sym);
      Dl_info info{};
      if (::dladdr(reinterpret_cast<void*>(pc), &info)) {
        if (info.dli_fname) f.file = info.dli_fname;
        if (sym.empty() && info.dli_sname) sym = info.dli_sname;
      }
      f.function = sym.empty() ? "?" : _bare_function(demangle(sym.c_str()));
      if (f.file.empty() && sym.empty()) continue;
      here.push_back(std::move(f));
    }
    for (auto it = here.rbegin(); it != here.rend(); ++it) out.push_back(std::move(*it));
  }
  return out;
}

// ---- what a failure is -------------------------------------------------------------------------
struct Failed {
  std::string kind = "?";
  std::string msg;
  std::optional<std::source_location> where;
  std::exception_ptr cause;  // raised because of this one (std::throw_with_nested)
};

Failed describe(const std::exception_ptr& ep) {
  Failed f;
  if (!ep) {
    f.kind = "NoException";
    return f;
  }
  try {
    std::rethrow_exception(ep);
  } catch (const core::Failure& e) {
    f.kind = core::kind_of(e);
    f.msg = e.what();
    f.where = e.where();
    if (auto* n = dynamic_cast<const std::nested_exception*>(&e)) f.cause = n->nested_ptr();
  } catch (const std::exception& e) {
    f.kind = core::kind_of(e);
    f.msg = e.what();
    if (auto* n = dynamic_cast<const std::nested_exception*>(&e)) f.cause = n->nested_ptr();
  } catch (...) {
    f.kind = core::kind_of(ep);
  }
  return f;
}

std::vector<Frame> frames_or_where(const std::exception_ptr& ep, const Failed& f) {
  std::vector<Frame> frames = _frames_of(ep);
  if (frames.empty() && f.where) {
    Frame w;
    w.file = f.where->file_name();
    w.line = int(f.where->line());
    w.function = _bare_function(f.where->function_name());
    frames.push_back(std::move(w));
  }
  return frames;
}

std::string source_line(const std::string& file, int line) {
  if (file.empty() || line <= 0 || line > 100000) return {};
  std::optional<std::string> text = _read_file(file);
  if (!text) return {};
  size_t start = 0;
  for (int i = 1; i < line; ++i) {
    start = text->find('\n', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  size_t end = text->find('\n', start);
  std::string s = text->substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : _cut(s.substr(a, b - a + 1), 200);
}

void write_one(std::string& out, const std::exception_ptr& ep, const Failed& f) {
  out += "Traceback (most recent call last):\n";
  for (const Frame& fr : frames_or_where(ep, f)) {
    out += "  File \"" + fr.file + "\", line " + (fr.line > 0 ? std::to_string(fr.line) : std::string("?")) +
           ", in " + fr.function + "\n";
    std::string src = source_line(fr.file, fr.line);
    if (!src.empty()) out += "    " + src + "\n";
  }
  out += f.kind + ": " + f.msg + "\n";
}

// The failure written out, an earlier one it was raised from or during written before it.
std::string stack_text(const std::exception_ptr& ep) {
  struct Link {
    std::exception_ptr ep;
    Failed f;
    const char* joint;  // how this one leads to the next one written
  };
  std::vector<Link> chain;
  std::exception_ptr cur = ep;
  const char* joint = nullptr;
  while (cur && chain.size() < 4) {
    Failed f = describe(cur);
    std::exception_ptr earlier;
    const char* j = nullptr;
    if (f.cause) {
      earlier = f.cause;
      j = "\nThe above exception was the direct cause of the following exception:\n\n";
    } else {
      Thrown t;
      if (find_thrown(cur, t) && t.handling && object_of(t.handling) != object_of(cur)) {
        earlier = t.handling;
        j = "\nDuring handling of the above exception, another exception occurred:\n\n";
      }
    }
    chain.push_back({cur, std::move(f), joint});
    joint = j;
    cur = earlier;
  }
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    write_one(out, it->ep, it->f);
    if (it->joint) out += it->joint;
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string last_chars(const std::string& s, size_t n) {
  // Count code points from the end; a continuation byte never starts one.
  size_t count = 0, i = s.size();
  while (i > 0 && count < n) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++count;
  }
  return s.substr(i);
}

// Splits at "::" outside brackets; the symbols of operator names are not brackets.
std::vector<std::string_view> components(std::string_view s) { return core::name_components(s); }

// The name at the head of one component: "foo<int>(int) const" -> "foo", "operator<<(x)" ->
// "operator<<", "void foo<int>" -> "foo".
std::string head_name(std::string_view c) {
  size_t op = std::string_view::npos;
  for (size_t i = c.find("operator"); i != std::string_view::npos; i = c.find("operator", i + 1))
    if (i == 0 || !(std::isalnum((unsigned char)c[i - 1]) || c[i - 1] == '_')) op = i;
  if (op != std::string_view::npos) {
    size_t i = op + 8;
    if (c.compare(i, 2, "()") == 0) i += 2;
    else {
      while (i < c.size() && std::strchr("+-*/%^&|~!=<>,[]", c[i])) ++i;
      if (i == op + 8)  // operator new, operator bool: a word follows
        while (i < c.size() && c[i] != '(') ++i;
    }
    std::string name(c.substr(op, i - op));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
  }
  int depth = 0;
  size_t end = c.size();
  for (size_t i = 0; i < c.size(); ++i) {
    char x = c[i];
    if ((x == '(' || x == '<') && depth == 0 && i > 0) {
      end = i;
      break;
    }
    if (x == '(' || x == '<' || x == '{' || x == '[') ++depth;
    else if (x == ')' || x == '>' || x == '}' || x == ']')
      --depth;
  }
  std::string_view name = c.substr(0, end);
  // A leading return type: keep what follows the last blank outside brackets.
  size_t blank = name.rfind(' ');
  if (blank != std::string_view::npos && name.find('(') == std::string_view::npos) name = name.substr(blank + 1);
  return std::string(name);
}

}  // namespace

void _note_throw(void* obj, const std::type_info* type, void* const* pcs, int n) noexcept {
  try {
    std::exception_ptr handling = std::current_exception();
    std::exception_ptr old;
    Ring& r = ring();
    {
      std::lock_guard g(r.lock);
      Thrown& t = r.slot[r.next++ % SLOTS];
      t.obj = obj;
      t.type = type;
      t.n = std::min(n, MAX_PCS);
      std::copy(pcs, pcs + t.n, t.pcs);
      old = std::move(t.handling);
      t.handling = std::move(handling);
    }
    // `old` may be the last owner of an earlier exception: destroyed here, outside the lock.
  } catch (...) {
  }
}

std::vector<Frame> _frames_of(std::exception_ptr fault) {
  Thrown t;
  if (!find_thrown(fault, t)) return {};
  return symbolise(t.pcs, t.n);
}

bool _own_frame(std::string_view path) {
  if (path.find("/app/") != std::string_view::npos || path.find("\\app\\") != std::string_view::npos) return true;
  std::string lower(path);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("corvane") != std::string::npos;
}

std::string _bare_function(std::string_view s) {
  // GCC names a function returning std::string "f[abi:cxx11]": the tag is the compiler's, not the name.
  std::string untagged(s);
  for (size_t a; (a = untagged.find("[abi:")) != std::string::npos;) {
    size_t b = untagged.find(']', a);
    untagged.erase(a, b == std::string::npos ? std::string::npos : b - a + 1);
  }
  std::string_view t = untagged;
  for (size_t c; (c = t.rfind(" [clone ")) != std::string_view::npos && t.back() == ']';) t = t.substr(0, c);
  if (t.empty()) return "?";
  auto parts = components(t);
  std::string name = head_name(parts.back());
  if (name == "operator()" && parts.size() >= 2 && parts[parts.size() - 2].substr(0, 7) == "{lambda") {
    name = parts.size() >= 3 ? head_name(parts[parts.size() - 3]) + ".<lambda>" : "<lambda>";
  }
  std::replace(name.begin(), name.end(), ' ', '_');
  return name.empty() ? "?" : name;
}

std::string _bare_kind(std::string_view s) { return core::bare_kind(s); }

std::string _mark_of(std::string_view kind, const std::vector<Frame>& frames) {
  const Frame* chosen = nullptr;
  for (const Frame& f : frames)
    if (_own_frame(f.file)) chosen = &f;
  if (!chosen && !frames.empty()) chosen = &frames.back();
  std::string file = "?", fn = "?";
  if (chosen) {
    size_t slash = chosen->file.find_last_of("/\\");
    file = slash == std::string::npos ? chosen->file : chosen->file.substr(slash + 1);
    if (file.empty()) file = "?";
    fn = chosen->function.empty() ? "?" : chosen->function;
  }
  return std::string(kind) + "@" + file + ":" + fn;
}

std::string blew_up(std::string_view area, std::exception_ptr fault, const Fields& d) noexcept {
  std::string mark = "Fault@?:?";
  try {
    Failed f = describe(fault);
    mark = _mark_of(f.kind, frames_or_where(fault, f));
    std::string stack = scrub(last_chars(stack_text(fault), MAX_FIELD));
    // Scrubbing may lengthen a text ("<user>"); the field must still end with the kind line.
    stack = last_chars(stack, MAX_FIELD);
    Fields fields;
    fields.set("mark", mark);
    fields.set("stack", stack);
    for (const auto& [k, v] : d)
      if (k != "mark" && k != "stack") fields.set(k, v);
    record("app", "error", area, f.kind + ": " + f.msg, fields);
  } catch (...) {
  }
  return mark;
}

}  // namespace pelorin::log
