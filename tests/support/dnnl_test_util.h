// Small builders for the oneDNN adapter tests: tensors, typed buffers with seeded contents
// and a bitwise comparison.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/thread_team.h"
#include "ir/tensor.h"

namespace nyra::execute::dnnl_ops::testing {

// For its lifetime the machine is taken as idle, so that the teams operators get, and the plans
// built for them, do not depend on what else runs beside the test.
class IdleMachine {
 public:
  IdleMachine() { nyra::threads::SetMachineLoad(nyra::threads::MachineLoad::kIdle); }
  ~IdleMachine() { nyra::threads::SetMachineLoad(nyra::threads::MachineLoad::kMeasured); }
  IdleMachine(const IdleMachine&) = delete;
  IdleMachine& operator=(const IdleMachine&) = delete;
};

inline nyra::ir::Layout LayoutOfRank(std::size_t rank) {
  switch (rank) {
    case 1:
      return nyra::ir::Layout{'C'};
    case 2:
      return nyra::ir::Layout{'H', 'W'};
    case 3:
      return nyra::ir::Layout{'C', 'H', 'W'};
    case 4:
      return nyra::ir::Layout{'N', 'C', 'H', 'W'};
    case 5:
      return nyra::ir::Layout{'G', 'O', 'I', 'H', 'W'};
    default:
      return nyra::ir::Layout{};
  }
}

inline nyra::ir::Tensor MakeTensor(const std::string& id, nyra::ir::DataType type,
                                   std::vector<std::int32_t> extents) {
  const auto layout = LayoutOfRank(extents.size());
  return nyra::ir::Tensor{type, nyra::ir::Shape(std::move(extents), layout), id};
}

inline nyra::ir::Tensor MakeTensor(const std::string& id, nyra::ir::DataType type,
                                   std::vector<std::int32_t> extents, nyra::ir::Layout layout) {
  return nyra::ir::Tensor{type, nyra::ir::Shape(std::move(extents), std::move(layout)), id};
}

inline std::size_t Count(const std::vector<std::int32_t>& extents) {
  std::size_t n = 1;
  for (auto e : extents) n *= static_cast<std::size_t>(e);
  return n;
}

// Uniform integers in [lo, hi] from a fixed seed.
template <class T>
std::vector<T> RandomInts(std::size_t n, int lo, int hi, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(dist(gen));
  return v;
}

inline std::vector<float> RandomFloats(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

template <class T>
bool BitwiseEqual(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

}  // namespace nyra::execute::dnnl_ops::testing
