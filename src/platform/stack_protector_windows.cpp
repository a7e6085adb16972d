// The stack protector's guard value and its failures, defined here so that
// libssp's own are not linked: libssp sets its guard in a constructor that
// asks CryptoAPI for random bytes (CryptAcquireContextA), before main and
// before the library search is narrowed; CryptoAPI then loads its provider
// (rsaenh.dll), whose own imports, bcrypt.dll among them under Wine, are
// looked for beside the program first. The guard is mixed instead, as the
// Microsoft C runtime makes its stack cookie, from the time, the process and
// thread ids, the performance counter and an address that differs with every
// start, none of which loads a library. The checks of the fortified functions
// (libssp's __memcpy_chk and the others) still come from libssp and fail
// through __chk_fail below.
#include <windows.h>

#include <cstdint>

// Read by every protected function on entry and checked on return.
extern "C" void* __stack_chk_guard;

namespace {

// Set before every other constructor, so no protected function sees the guard
// change under it; itself unprotected, since its frame would see it change.
__attribute__((constructor(101), no_stack_protector)) void set_stack_guard() {
  FILETIME time;
  GetSystemTimeAsFileTime(&time);
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  std::uint64_t guard = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  guard ^= (std::uint64_t{GetCurrentProcessId()} << 32) ^ GetCurrentThreadId();
  guard ^= static_cast<std::uint64_t>(counter.QuadPart) << 32 ^ static_cast<std::uint64_t>(counter.QuadPart);
  guard ^= GetTickCount64();
  guard ^= reinterpret_cast<std::uintptr_t>(&guard);
  // Every bit of the sum depends on every bit of the parts (splitmix64's mixing).
  guard = (guard ^ (guard >> 30)) * 0xBF58476D1CE4E5B9u;
  guard = (guard ^ (guard >> 27)) * 0x94D049BB133111EBu;
  guard ^= guard >> 31;
  // A zero byte first stops a string copy that runs over the guard.
  guard &= ~std::uint64_t{0xFF};
  __stack_chk_guard = reinterpret_cast<void*>(guard != 0 ? guard : 0x2B992DDFA23200u);
}

// Ends the process at once, past every exception handler: a fail-fast exit.
[[noreturn]] void fail_fast() {
  RaiseFailFastException(nullptr, nullptr, 0);
  __builtin_trap();
}

}  // namespace

extern "C" {

void* __stack_chk_guard = nullptr;

// A protected function's guard was overwritten.
[[noreturn]] void __stack_chk_fail() { fail_fast(); }

// A fortified function was asked to write past the end of its buffer.
[[noreturn]] void __chk_fail() { fail_fast(); }

}  // extern "C"
