// The throw hook: every C++ throw in the process passes here first, so a fault mark can name the
// place an exception was raised even after it was caught far away. It records the return
// addresses and chains to the next definition (AddressSanitizer's interceptor when present, else
// the C++ runtime's). This file must not include <cxxabi.h>: its declaration differs in spelling.
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <typeinfo>

namespace pelorin::log {
void _note_throw(void* obj, const std::type_info* type, void* const* pcs, int n) noexcept;
}

extern "C" [[noreturn, gnu::noinline]] void __cxa_throw(void* obj, std::type_info* type, void (*dest)(void*)) {
  using Real = void (*)(void*, std::type_info*, void (*)(void*));
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!real) std::abort();
  void* pcs[49];
  int n = ::backtrace(pcs, 49);
  // pcs[0] is this function; the thrower is pcs[1].
  if (n > 1) pelorin::log::_note_throw(obj, type, pcs + 1, n - 1);
  real(obj, type, dest);
  __builtin_unreachable();
}
