// The instruction set that kernels with per-ISA variants run: the widest the processor has, or a
// narrower one named by NYRA_CPU_ISA ("avx512", "avx2" or "generic") so that tests can run every
// variant on any machine. Read once per library, when a kernel first asks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nyra::cpu {

enum class Isa { kGeneric, kAvx2, kAvx512 };

inline const char* IsaName(Isa isa) {
  switch (isa) {
    case Isa::kGeneric:
      return "generic";
    case Isa::kAvx2:
      return "avx2";
    case Isa::kAvx512:
      return "avx512";
  }
  return "generic";
}

// The widest variant this processor runs. The AVX-512 variants use the F, BW and VL subsets
// (x86-64-v4 without the DQ forms they do not need).
inline Isa ProcessorIsa() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl")) {
    return Isa::kAvx512;
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::kAvx2;
#endif
  return Isa::kGeneric;
}

namespace internal {

inline Isa ReadKernelIsa() {
  const Isa processor = ProcessorIsa();
  const char* asked = std::getenv("NYRA_CPU_ISA");
  if (asked == nullptr || *asked == '\0') return processor;
  Isa forced = processor;
  if (std::strcmp(asked, "generic") == 0) {
    forced = Isa::kGeneric;
  } else if (std::strcmp(asked, "avx2") == 0) {
    forced = Isa::kAvx2;
  } else if (std::strcmp(asked, "avx512") == 0) {
    forced = Isa::kAvx512;
  } else {
    std::fprintf(stderr, "NYRA_CPU_ISA=%s is not one of generic, avx2, avx512; using %s\n", asked,
                 IsaName(processor));
    return processor;
  }
  // A variant the processor cannot run is never chosen: the switch only narrows.
  const Isa chosen = forced < processor ? forced : processor;
  std::fprintf(stderr, "NYRA_CPU_ISA=%s: kernels run their %s variant\n", asked, IsaName(chosen));
  return chosen;
}

}  // namespace internal

// The variant every per-ISA kernel of this library takes.
inline Isa KernelIsa() {
  static const Isa isa = internal::ReadKernelIsa();
  return isa;
}

}  // namespace nyra::cpu
