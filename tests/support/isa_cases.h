// Parameterised cases crossed with every kernel instruction set, so each form is forced on any
// machine, and the test names that say both.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "base/cpu_isa.h"

namespace nyra::testing {

// Every instruction set a kernel is chosen for.
inline auto EveryKernelIsa() {
  return ::testing::Values(cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512);
}

// "<case name>_<instruction set>" for a (case with a `name`, instruction set) parameter.
struct CaseAndIsaName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return std::string(std::get<0>(info.param).name) + "_" + cpu::IsaName(std::get<1>(info.param));
  }
};

}  // namespace nyra::testing
