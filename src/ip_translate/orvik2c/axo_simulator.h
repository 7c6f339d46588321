// The simulator of the main second-generation IP: convolution, depthwise, activation and DMA
// units over data, weight and accumulator memories, with reduction chains across the
// convolution units of one reduction group.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ip_translate/orvik2c/act_state.h"
#include "ip_translate/orvik2c/bf16_pixel_memo.h"
#include "ip_translate/orvik2c/dump_transaction.h"
#include "ip_translate/orvik2c/kept_pair_tiles.h"
#include "ip_translate/orvik2c/simulator_impl.h"
#include "ip_translate/orvik2c/simulator_with_reduction.h"
#include "ip_translate/power_up_noise.h"

namespace nyra::sim {
inline namespace orvik2c {

class AxoSimulator : public SimulatorWithReductionImpl_ {
 public:
  // The data and weight memories start zeroed; the accumulator memory is filled lane by lane
  // with PowerUpNoise, as the IP's memories hold noise at power-up.
  AxoSimulator(const axo::Arch& arch, const std::map<std::string, void*>& buffers,
               const std::map<std::string, ir::Shape>& shapes);

  // Prepares the trace directories of every unit: conv<i> and depthwise_conv<i> (accumulator),
  // act, storeDma and loadDma with Data and Weight, and weightLoadDmaData<i> beside
  // weightLoadDmaWeight<i>, since a weight-load unit's matrix loads log both memories.
  void SetTraceTransactions(const std::filesystem::path& dir, const UnitRecords& records) override;
  // Every run starts with a bf16 pixel memo that holds no pixel, so that what a run finds
  // there never depends on the runs before it; the instruction weights it kept stay, and are
  // taken again where the weight memory holds their words once more (compared in full), and so
  // do its weight sets: those whose pixels an earlier run looked up and never found are
  // computed without it.
  bool DoIt(int run) override;
  // The engine's restart, and the memories and activation states as built: data and weight
  // memories 0 (the rows the instructions since the last restart may have written), the
  // accumulators filled again with the noise they were built with.
  bool Restart() override;
  int32_t Latency_(const MainIpInstruction& instr) const override;
  int32_t DataLatency_(const MainIpInstruction& instr) const override;
  // The instruction's effect, by kind. DataMemToAccMem and DataMemToWeightMem are not modelled
  // and throw std::runtime_error "Not implemented yet: <kind>".
  void Execute_(axo::Unit unit, const MainIpInstruction& instr,
                const debug::Location& location) override;
  void AppendBanks_(const MainIpInstruction& instr, BankList& out) const override;
  // A Convolution run goes to the bf16 or int8 pointwise reduction model by the last
  // member's bfloat flag, a MatMul run to the matrix reduction model.
  void ExecuteReduction(std::vector<axo::Convolution> members) override;
  void ExecuteReduction(std::vector<axo::MatMul> members) override;

  const std::vector<std::vector<uint8_t>>& data_mem() const { return data_mem_; }
  const std::vector<std::vector<int8_t>>& weight_mem() const { return weight_mem_; }
  const std::vector<std::vector<int32_t>>& acc_mem() const { return acc_mem_; }
  const std::vector<ActState>& act_states() const { return act_states_; }
  const Bf16PixelMemo& bf16_memo() const { return bf16_memo_; }
  const std::map<axo::Mod, std::vector<DumpTransaction::MemTarget>>& mem_targets() const {
    return mem_targets_;
  }

 private:
  // One overload per kind that has a functional step of its own; Execute_ carries out the
  // others.
  void Execute(axo::Unit unit, const axo::Convolution& instr, const debug::Location& location);
  void Execute(axo::Unit unit, const axo::DepthwiseConv& instr, const debug::Location& location);
  void Execute(axo::Unit unit, const axo::MatMul& instr, const debug::Location& location);
  void Execute(axo::Unit unit, const axo::LoadTile& instr, const debug::Location& location);
  void Execute(axo::Unit unit, const axo::MatMulLoadTile& instr, const debug::Location& location);
  void Execute(axo::Unit unit, const axo::RunPipeline& instr, const debug::Location& location);
  void Execute(axo::Unit unit, const axo::RunScale& instr, const debug::Location& location);
  void Execute(axo::Unit unit, const axo::RunMaxPoolBf16& instr, const debug::Location& location);
  void Execute(axo::Unit unit, const axo::RunMaxBf16& instr, const debug::Location& location);
  void Execute(axo::Unit unit, const axo::RunPipelineBf16& instr, const debug::Location& location);
  void Execute(axo::Unit unit, const axo::RunConversion& instr, const debug::Location& location);
  void Execute(axo::Unit unit, const axo::MatMulRunPipeline& instr,
               const debug::Location& location);

  // The rows of each lane of a memory that may hold a byte other than zero since the memory was
  // last zeroed, by blocks of kRows rows, or every row of every lane: what a restart zeroes
  // again.
  class WrittenRows {
   public:
    static constexpr uint64_t kRows = 1024;
    // A set of lanes: bit n % 64 of word n / 64 is lane n.
    using Lanes = std::vector<uint64_t>;
    // Marks are kept for `lanes` lanes; every lane past them counts as marked.
    void SetLanes(size_t lanes);
    // Rows [first, end) of the lanes of `lanes`, or of every lane when null.
    void Mark(uint64_t first, uint64_t end, const Lanes* lanes = nullptr);
    // Rows [a, a + (height - 1) × pitch + width) from every address a of `addresses`, of the
    // lanes of `lanes` or of every lane; every row of every lane when such a stretch passes
    // 2^32 (the unsigned addresses of the writes wrap).
    void MarkBlocks(const std::vector<uint32_t>& addresses, uint64_t height, uint64_t width,
                    uint64_t pitch, const Lanes* lanes = nullptr);
    void MarkAll() { all_ = true; }
    // Whether no row of `lane` in the stretches MarkBlocks would mark is marked: those rows
    // hold zeros.
    bool Zeroed(size_t lane, const std::vector<uint32_t>& addresses, uint64_t height,
                uint64_t width, uint64_t pitch) const;
    // Zeroes the marked rows of every lane and forgets the marks.
    template <typename Byte>
    void Zero(std::vector<std::vector<Byte>>& lanes);

   private:
    // words_ words a block: the lanes marked in it.
    std::vector<uint64_t> blocks_;
    size_t lanes_ = 0, words_ = 0;
    bool all_ = false;
  };
  // Marks the rows `instr` may write in the data and weight memories; every row for a kind whose
  // writes are not bounded here.
  void MarkWrites(const MainIpInstruction& instr);

  // The transaction logger of one instruction on `unit`, over the targets of `key`.
  DumpTransaction Logger(axo::Unit unit, axo::Mod key, bool enabled);
  // The unit's activation state; an index beyond the activation units throws std::out_of_range.
  ActState& State(axo::Unit unit) { return act_states_.at(unit.index); }

  std::map<axo::Mod, std::vector<DumpTransaction::MemTarget>> mem_targets_;
  std::vector<std::vector<uint8_t>> data_mem_;
  std::vector<std::vector<int8_t>> weight_mem_;
  std::vector<std::vector<int32_t>> acc_mem_;
  std::vector<ActState> act_states_;
  WrittenRows data_written_, weight_written_;
  // The lanes (1) of the running LoadTile that it writes zeros only to and that hold zeros
  // there already: MarkWrites finds them, the load leaves them as they are.
  std::vector<uint8_t> load_zero_lanes_;
  // The converted input tiles of the int8 convolutions, kept within a run; MarkWrites drops
  // those whose rows an instruction may write before it runs.
  KeptPairTiles kept_tiles_;
  Bf16PixelMemo bf16_memo_;
  // The accumulators as the noise filled them (a copy restores them at a fraction of the cost
  // of drawing the words again).
  std::vector<std::vector<int32_t>> power_up_;
};

}  // namespace orvik2c
}  // namespace nyra::sim
