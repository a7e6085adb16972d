// The stack protector's guard value and its failure, defined here so that
// libssp's own are not linked: libssp sets its guard in a constructor that
// asks CryptoAPI for random bytes (CryptAcquireContextA), before main and
// before the library search is narrowed; CryptoAPI then loads its provider
// (rsaenh.dll), whose own imports, bcrypt.dll among them under Wine, are
// looked for beside the program first.
//
// The guard here comes from the system's random source, opened from the
// system directory alone (LOAD_LIBRARY_SEARCH_SYSTEM32 holds for the
// library's own imports too): ProcessPrng of bcryptprimitives.dll, which
// Windows 10 and later have, else BCryptGenRandom with the system's preferred
// generator. Only where neither gives bytes is it mixed, as the Microsoft C
// runtime makes its stack cookie, from the time, the process and thread ids,
// the performance counter and an address that differs with every start.
//
// No fortified function exists with mingw-w64's headers, so nothing calls
// libssp's __chk_fail or its checked copies; the build links no libssp.
#include "platform/stack_guard_windows.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdint>

#include "platform/bcrypt_library.h"
#include "platform/shared_library.h"

// Read by every protected function on entry and checked on return.
extern "C" void* __stack_chk_guard;

namespace kavri {

namespace {

StackGuardSource g_source = StackGuardSource::kMixed;

// bcryptprimitives.dll's generator; the system declares it in no header of
// the toolchain.
using ProcessPrngCall = BOOL WINAPI(PBYTE data, SIZE_T size);

// The guard's bytes from the system's random source; which one gave them.
bool random_guard(std::uint64_t& guard, StackGuardSource& source) {
  auto* bytes = reinterpret_cast<PBYTE>(&guard);
  SharedLibrary primitives{"bcryptprimitives.dll"};
  ProcessPrngCall* process_prng = nullptr;
  if (primitives.bind(process_prng, "ProcessPrng") && process_prng(bytes, sizeof guard)) {
    source = StackGuardSource::kProcessPrng;
    return true;
  }
  const BCrypt* calls = bcrypt();
  if (calls != nullptr &&
      BCRYPT_SUCCESS(calls->gen_random(nullptr, bytes, sizeof guard, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    source = StackGuardSource::kBCryptGenRandom;
    return true;
  }
  return false;
}

std::uint64_t mixed_guard() {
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
  return guard ^ (guard >> 31);
}

// Set before every other constructor, so no protected function sees the guard
// change under it; itself unprotected, since its frame would see it change.
// The protected functions it calls have returned before the guard is set.
__attribute__((constructor(101), no_stack_protector)) void set_stack_guard() {
  std::uint64_t guard = 0;
  StackGuardSource source = StackGuardSource::kMixed;
  if (!random_guard(guard, source)) guard = mixed_guard();
  // A zero byte first stops a string copy that runs over the guard.
  guard &= ~std::uint64_t{0xFF};
  g_source = source;
  __stack_chk_guard = reinterpret_cast<void*>(guard != 0 ? guard : 0x2B992DDFA23200u);
}

// Ends the process at once, past every exception handler: a fail-fast exit.
[[noreturn]] void fail_fast() {
  RaiseFailFastException(nullptr, nullptr, 0);
  __builtin_trap();
}

}  // namespace

StackGuardSource stack_guard_source() { return g_source; }

}  // namespace kavri

extern "C" {

void* __stack_chk_guard = nullptr;

// A protected function's guard was overwritten.
[[noreturn]] void __stack_chk_fail() { kavri::fail_fast(); }

}  // extern "C"
