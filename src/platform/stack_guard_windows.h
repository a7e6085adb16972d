// Where the stack protector's guard of this process came from
// (stack_protector_windows.cpp sets it before every other constructor).
#pragma once

namespace kavri {

enum class StackGuardSource {
  kProcessPrng,      // bcryptprimitives.dll's ProcessPrng
  kBCryptGenRandom,  // BCryptGenRandom, the system's preferred generator
  kMixed,            // neither answered: mixed from the time, ids and counters
};

StackGuardSource stack_guard_source();

}  // namespace kavri
