// The scheduler's random source: its distribution tables and the geometric draw.
#include "virtual/scheduling/random.h"

#include <glog/logging.h>

#include <cmath>
#include <limits>

namespace nyra::compile::schedule {
namespace {

// One engine output scaled by 2^-64 into [0, 1); an output that rounds up to 1 becomes the
// largest double below 1.
double Canonical(Engine& engine) {
  // Staying below 1 keeps log(1 - u) in the geometric draw finite.
  const double u = static_cast<double>(engine()) / 18446744073709551616.0;
  return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

}  // namespace

// log(1 - p) is computed once because each draw divides by it. It is negative for a valid p; the
// check runs after the initialisers and aborts on 0, 1 or anything outside.
GeometricDistribution::GeometricDistribution(double p) : p_(p), log_1_p_(std::log(1.0 - p)) {
  CHECK(p > 0.0 && p < 1.0) << "p = " << p;
}

unsigned GeometricDistribution::operator()(Engine& engine) const {
  // Just below one half, so that adding it and truncating rounds an integral value to itself.
  const double nearly_half = (1 - std::numeric_limits<double>::epsilon()) / 2;
  const double limit = std::numeric_limits<unsigned>::max() + nearly_half;
  double candidate;
  // With p = 0.5 and u = 0.8, log(0.2) / log(0.5) is about 2.32, so the candidate is 2. Each
  // redraw consumes one more engine output.
  do {
    candidate = std::floor(std::log(1.0 - Canonical(engine)) / log_1_p_);
  } while (candidate >= limit);
  return static_cast<unsigned>(candidate + nearly_half);
}

Random::Random(const Arch& arch) : engine(), arch(&arch) {
  const int acts = arch.act_unit_count;
  // Integer division, guarded against zero act units: 16 convolution units and 4 act units give 4
  // per act unit, so indices run from 0 to 3.
  count_per_act[Module::CONVOLUTION] = acts < 1 ? 0 : arch.convolution_unit_count / acts;
  count_per_act[Module::DW_CONVOLUTION] = acts < 1 ? 0 : arch.depthwise_conv_unit_count / acts;

  bank_distributions.emplace(Memory::ACC_MEM,
                             UniformIntDistribution(0, arch.acc_mem_banks_per_conv - 1));
  bank_distributions.emplace(Memory::DATA_MEM, UniformIntDistribution(0, arch.data_mem_banks - 1));
  bank_distributions.emplace(Memory::WEIGHT_MEM,
                             UniformIntDistribution(0, arch.weight_mem_banks - 1));

  unit_distributions.emplace(Module::ACTIVATION, UniformIntDistribution(0, acts - 1));
  unit_distributions.emplace(Module::LOAD_TILE,
                             UniformIntDistribution(0, arch.tile_load_unit_count - 1));
  unit_distributions.emplace(Module::STORE_TILE,
                             UniformIntDistribution(0, arch.tile_store_unit_count - 1));
  unit_distributions.emplace(Module::LOAD_WEIGHT,
                             UniformIntDistribution(0, arch.weight_load_unit_count - 1));
  // Reads the counts stored at the top of the constructor, which must come first because
  // operator[] would insert 0 for a missing module.
  unit_distributions.emplace(Module::CONVOLUTION,
                             UniformIntDistribution(0, count_per_act[Module::CONVOLUTION] - 1));
  unit_distributions.emplace(Module::DW_CONVOLUTION,
                             UniformIntDistribution(0, count_per_act[Module::DW_CONVOLUTION] - 1));
}

int Random::NextInt(int n) {
  CHECK_GE(n, 0);
  // The distribution holds nothing but its bounds, so caching it by n does not change what is
  // drawn.
  return uniform_cache.try_emplace(n, 0, n - 1).first->second(engine);
}

unsigned Random::NextGeometric(int n) {
  // n = 5 would give p = 1, which the distribution rejects. The discarded output keeps the
  // consumption at one, as for a longer list without redraws. For n = 20, p is 0.25.
  if (n <= 5) {
    engine();
    return 0;
  }
  return geometric_cache.try_emplace(n, 1 / (n / 5.0)).first->second(engine);
}

}  // namespace nyra::compile::schedule
