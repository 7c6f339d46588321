// Prints the instruction sets the kernels of this build run on this processor under the current
// environment (NYRA_CPU_ISA, ONEDNN_MAX_CPU_ISA): the variant of the kernels that choose through
// nyra::cpu::KernelIsa(), and oneDNN's, with the road the interpreter's 8-bit convolutions take
// there. The test command prints it before each of its runs with a narrowed instruction set.
#include <iostream>

#include <oneapi/dnnl/dnnl.hpp>

#include "base/cpu_isa.h"
#include "interpreter/quantized_conv_ops.h"

namespace {

const char* OneDnnIsaName(dnnl::cpu_isa isa) {
  switch (isa) {
    case dnnl::cpu_isa::sse41:
      return "sse41";
    case dnnl::cpu_isa::avx:
      return "avx";
    case dnnl::cpu_isa::avx2:
      return "avx2";
    case dnnl::cpu_isa::avx2_vnni:
      return "avx2_vnni";
    case dnnl::cpu_isa::avx512_core:
      return "avx512_core";
    case dnnl::cpu_isa::avx512_core_vnni:
      return "avx512_core_vnni";
    case dnnl::cpu_isa::avx512_core_bf16:
      return "avx512_core_bf16";
    case dnnl::cpu_isa::avx512_core_amx:
      return "avx512_core_amx";
    default:
      return "another";
  }
}

}  // namespace

int main() {
  const nyra::cpu::Isa kernels = nyra::cpu::KernelIsa();
  std::cout << "kernels with per-instruction-set variants run their " << nyra::cpu::IsaName(kernels)
            << " variant (widest on this processor: "
            << nyra::cpu::IsaName(nyra::cpu::ProcessorIsa()) << ")\n"
            << "oneDNN runs its " << OneDnnIsaName(dnnl::get_effective_cpu_isa())
            << " kernels; the interpreter's 8-bit convolutions take "
            << (nyra::execute::interpreter::OnednnInt8ConvIsExact() ? "oneDNN (exact here)"
                                                                    : "the exact reference loop")
            << "\n";
  return 0;
}
