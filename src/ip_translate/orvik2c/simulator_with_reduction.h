// The main IP's engine with reduction runs: Convolution or MatMul heads chained over
// consecutive convolution units of one reduction group (first, middle..., last) start together
// as one run, take their semaphores and ports at one instant, complete after the first
// member's latency and release after its data latency, and compute their summed result once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ip_translate/event_queue.h"
#include "ip_translate/orvik2c/simulator_impl.h"

namespace nyra::sim {
inline namespace orvik2c {

// One started run: its units first..last and their heads, in unit order.
struct SimReductionRun {
  uint32_t first = 0;
  uint32_t last = 0;
  uint32_t mode = 0;  // the members' reduct_mode
  std::vector<SimInstruction<MainIpInstruction>> instructions;
};

class SimulatorWithReductionImpl_ : public SimulatorImpl_<MainIpInstruction> {
 public:
  int32_t reduction_groups() const { return reduction_groups_; }

  // Complete chains first, then every ready unchained head.
  void StartReadyInstructions(int run) override;

  // The functional step of a run, members in unit order.
  virtual void ExecuteReduction(std::vector<axo::Convolution> members) = 0;
  virtual void ExecuteReduction(std::vector<axo::MatMul> members) = 0;

 protected:
  SimulatorWithReductionImpl_(const axo::Arch& arch, const std::map<std::string, void*>& buffers,
                              const std::map<std::string, ir::Shape>& shapes);

  // convolution_unit_count / reduction_chain_length when chains are longer than 1, else 0.
  int32_t reduction_groups_ = 0;

 private:
  // Starts the heads of convolution units first..last, all of kind T, as one run.
  template <typename T>
  void StartReductionRunImpl(uint32_t first, uint32_t last);
  template <typename T>
  void Execute(const SimReductionRun& run);
  // Whether the heads of first..last can all take their semaphores and ports together.
  bool CombinedNeedsMet(uint32_t first, uint32_t last);
  // Whether a further entry of a bank already claimed in a run claims another port.
  static bool ClaimsAnotherPort(const Bank& bank, uint32_t mode);
  // The port claims per bank of a run of `mode` over these bank lists, in order.
  static void CountClaims(const BankList& banks, uint32_t mode, std::map<Bank, uint32_t>& claims,
                          std::vector<Bank>& used);

  // The two events of a started run: its functional step and the units idle again, then its
  // semaphores and ports given back.
  void CompleteRun(SimReductionRun& run);
  void ReleaseRun(SimReductionRun& run);

  // The chain position of every convolution unit's ready head, sized once: a start pass
  // allocates nothing unless it starts a run.
  std::vector<uint32_t> table_;
  // Started runs until their release.
  FlightSlots<SimulatorWithReductionImpl_, SimReductionRun,
              &SimulatorWithReductionImpl_::CompleteRun, &SimulatorWithReductionImpl_::ReleaseRun>
      runs_{this};
};

}  // namespace orvik2c
}  // namespace nyra::sim
