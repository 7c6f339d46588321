// The mutator that spreads a super convolution that is not spread yet over neighbouring
// convolution units in one of the interconnect modes: it keeps a shuffled list of super
// convolutions whose unit and size allow a spread, takes the next still unspread one, and
// re-spreads it over as many units as its unit number and the architecture allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "virtual/scheduling/mutators/solution_mutator.h"
#include "virtual/scheduling/mutators/super_conv_moves.h"

namespace nyra::compile::schedule {

class SpreadSuperConv : public SolutionMutator {
 public:
  explicit SpreadSuperConv(Partition& partition) : SolutionMutator(partition, 1, -1, false) {}

  void ClearTaboo() override {}
  // Appends every super convolution that qualifies in the solution (several instructions, an
  // interconnect mode, k = min(u mod L + 1, n) of at least 2, and either k = L with n a multiple
  // of L or u + 1 a multiple of Q >= 2; free to change), then shuffles the whole list, earlier
  // rounds' entries included. With an interconnect mode set, a reduction chain length below 1
  // throws std::invalid_argument.
  void Init(const Solution& solution) override;
  // Spreads the next listed super convolution that is not spread: over L units by the chain
  // rule, else over Q units when u + 1 is a multiple of Q, else over 1.
  std::optional<Solution> Next() override;
  std::string Name() const override { return "SpreadSuperConv"; }

  // The spread the rule gives a super convolution of n instructions on unit u; 1 or less means
  // it does not qualify.
  int32_t SpreadOf(int n, int u) const;

  Solution solution_;
  bool has_next_ = false;
  std::vector<SuperConvIdT> candidates_;
  size_t next_candidate_ = 0;
};

}  // namespace nyra::compile::schedule
