// The throw hook: every C++ throw in the process passes here first, so a fault mark can name the
// place an exception was raised even after it was caught far away. It records the return
// addresses and chains to the next definition (AddressSanitizer's interceptor when present, else
// the C++ runtime's). This file must not include <cxxabi.h>: its declaration differs in spelling.
#include <dlfcn.h>
#include <unwind.h>

#include <cstdint>
#include <cstdlib>
#include <typeinfo>

namespace pelorin::log {
void _note_throw(void* obj, const std::type_info* type, void* const* pcs, int n) noexcept;
// Referenced by the writer so this file is always linked: where a shared library (the sanitizer
// runtime) already defines __cxa_throw, nothing else would pull it out of the archive.
void _throw_hook_linked() noexcept {}
}

namespace {
struct Walk {
  void** pcs;
  int n, cap;
};
// The unwinder itself, not backtrace(3): the sanitizer runtime wraps that in a frame of its own,
// while here the first frame is always this file's __cxa_throw.
_Unwind_Reason_Code on_frame(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  if (w->n >= w->cap) return _URC_END_OF_STACK;
  uintptr_t ip = _Unwind_GetIP(ctx);
  if (!ip) return _URC_END_OF_STACK;
  w->pcs[w->n++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}
}  // namespace

extern "C" [[noreturn, gnu::noinline]] void __cxa_throw(void* obj, std::type_info* type, void (*dest)(void*)) {
  using Real = void (*)(void*, std::type_info*, void (*)(void*));
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!real) std::abort();
  void* pcs[49];
  Walk w{pcs, 0, 49};
  _Unwind_Backtrace(on_frame, &w);
  // pcs[0] is this function; the thrower is pcs[1].
  if (w.n > 1) pelorin::log::_note_throw(obj, type, pcs + 1, w.n - 1);
  real(obj, type, dest);
  __builtin_unreachable();
}
