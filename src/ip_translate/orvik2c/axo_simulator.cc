// The main-IP simulator's memories and its timing, bank and functional hooks.
#include "ip_translate/orvik2c/axo_simulator.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "ip_translate/orvik2c/act_run_execute.h"
#include "ip_translate/orvik2c/bf16_pool_conversion_execute.h"
#include "ip_translate/orvik2c/instruction_timing.h"
#include "ip_translate/orvik2c/sim_bf16_act_execute.h"
#include "ip_translate/orvik2c/sim_bf16_conv_execute.h"
#include "ip_translate/orvik2c/sim_bf16_instruction_execute.h"
#include "ip_translate/orvik2c/sim_i8_instruction_execute.h"
#include "ip_translate/orvik2c/sim_matmul_execute.h"
#include "ip_translate/orvik2c/tile_move_execute.h"
#include "ip_translate/power_up_noise.h"
#include "ip_translate/zero_bytes.h"

namespace nyra::sim {
inline namespace orvik2c {
namespace {

// Joins one lambda per instruction kind into a single overload set for std::visit. A lambda naming
// the exact kind beats a generic const auto& one, so in MarkWrites only kinds without their own
// lambda reach the fallback. Execute_ has no fallback: each kind needs its own lambda there.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// The guide lets Overloaded{...} deduce its bases from the lambdas, whose types cannot be written
// out.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Every table of `s` back to zero in place, as ActState(arch) builds it, keeping the sizes
// and the memory: a rebuild would allocate the scale tables' thousands of small vectors at
// every restart.
void ResetActState(ActState& s) {
  // The assert sees the size only, so a member that fits into existing padding must be added below
  // by hand. arch and scale_extent are left out on purpose, since they follow from the
  // architecture and no setup changes them.
  static_assert(sizeof(ActState) == 608, "a new ActState member needs resetting here");
  // Fills with value-initialised elements and keeps the length, which the .at() bounds in the
  // setups rely on. It suits flat tables only: on scale_source it would replace each pair by an
  // empty vector.
  const auto zero = [](auto& v) {
    std::fill(v.begin(), v.end(), typename std::decay_t<decltype(v)>::value_type{});
  };
  s.bf16_bias_enable = false;
  zero(s.bf16_bias);
  s.bias_enable = false;
  zero(s.bias);
  zero(s.lut_slope);
  zero(s.lut_intercept);
  s.lut_scale = brain_float::bf16{};
  s.lut_zero_point = brain_float::bf16{};
  zero(s.conversion_scale);
  zero(s.conversion_zero_point);
  zero(s.bf16_scale);
  s.bf16_scale_enable = false;
  s.activation_type = 0;
  zero(s.activation_clip_max);
  zero(s.activation_offset);
  for (auto& slot : s.requant_multiplier) zero(slot);
  for (auto& slot : s.requant_shift) zero(slot);
  s.requant_zero_point = {};
  // Each position must keep exactly two sources, so the inner vectors are assigned two zeros,
  // reusing the storage they already have.
  for (auto& sources : s.scale_source) {
    for (std::vector<int16_t>& pair : sources) pair.assign({0, 0});
  }
  for (auto& slot : s.scale_weight) zero(slot);
  for (auto& slot : s.scale_bits) zero(slot);
}

}  // namespace

// The marks are a bitmap: block b covers kRows consecutive addresses and owns words_ words, one
// bit per lane, so 65 lanes take two words. Marks are dropped without touching a memory, so this
// may only be called while the memory holds zeros; otherwise Zeroed and Zero would take old bytes
// for zeros.
void AxoSimulator::WrittenRows::SetLanes(size_t lanes) {
  lanes_ = lanes;
  words_ = (lanes + 63) / 64;
  blocks_.clear();
  all_ = false;
}

// Marks the addresses first up to, not including, end, rounded out to whole blocks: kRows - 1 to
// kRows + 1 marks blocks 0 and 1. Marking too much only costs time, while a missed write would
// survive a restart. An empty range marks nothing, and a null lanes means every lane.
void AxoSimulator::WrittenRows::Mark(uint64_t first, uint64_t end, const Lanes* lanes) {
  if (all_ || end <= first) return;
  const uint64_t last = (end - 1) / kRows;
  if ((last + 1) * words_ > blocks_.size()) {
    // Rows far past any memory count as every row rather than growing the marks.
    if (last > (uint64_t{1} << 32) / kRows) {
      all_ = true;
      return;
    }
    // Only the new tail is zeroed, so earlier marks stay. A block past the end of blocks_ counts
    // as unmarked.
    blocks_.resize((last + 1) * words_, 0);
  }
  for (uint64_t b = first / kRows; b <= last; ++b) {
    uint64_t* marks = blocks_.data() + b * words_;
    // Bits are only added, so a write that leaves a lane out does not remove that lane's earlier
    // mark. A given lane set must hold at least words_ words. Without one, the bits past the last
    // lane are set too, which does no harm because no lane looks them up.
    for (size_t w = 0; w < words_; ++w) marks[w] |= lanes != nullptr ? (*lanes)[w] : ~uint64_t{0};
  }
}

// Takes height rows of width addresses, pitch apart, from each start address, and marks the whole
// span including the gaps between rows. Start 100 with 3 rows of 8 at pitch 16 ends at 100 + 32 +
// 8 = 140, so 100 to 139 are marked.
void AxoSimulator::WrittenRows::MarkBlocks(const std::vector<uint32_t>& addresses, uint64_t height,
                                           uint64_t width, uint64_t pitch, const Lanes* lanes) {
  if (height == 0 || width == 0) return;
  for (const uint32_t a : addresses) {
    const uint64_t end = a + (height - 1) * pitch + width;
    // A span that leaves the 32-bit address range marks everything, and the remaining addresses
    // then need no marks of their own.
    if (end > uint64_t{1} << 32) {
      all_ = true;
      return;
    }
    Mark(a, end, lanes);
  }
}

// True only when no block touched by the spans is marked for this lane, which means those rows
// still hold the zeros they had at construction or after the last Zero. The answer errs towards
// false: a write elsewhere in the same block, or in a gap between rows, is enough. An unknown lane
// also gives false.
bool AxoSimulator::WrittenRows::Zeroed(size_t lane, const std::vector<uint32_t>& addresses,
                                       uint64_t height, uint64_t width, uint64_t pitch) const {
  // With no lanes at all this returns before the divisions by words_ below, which would then be
  // zero.
  if (all_ || lane >= lanes_) return false;
  if (height == 0 || width == 0) return true;
  const uint64_t bit = uint64_t{1} << (lane % 64);
  for (const uint32_t a : addresses) {
    const uint64_t end = a + (height - 1) * pitch + width;
    if (end > uint64_t{1} << 32) return false;
    // Blocks beyond the bitmap were never marked, so the search stops at its end and treats them
    // as zero.
    const uint64_t last = std::min<uint64_t>((end - 1) / kRows, blocks_.size() / words_);
    for (uint64_t b = a / kRows; b <= last && b < blocks_.size() / words_; ++b) {
      if ((blocks_[b * words_ + lane / 64] & bit) != 0) return false;
    }
  }
  return true;
}

// Brings the memory back to zeros by clearing marked blocks only, then forgets the marks. The
// marks go last, so that an unmarked block always means zeros.
template <typename Byte>
void AxoSimulator::WrittenRows::Zero(std::vector<std::vector<Byte>>& lanes) {
  static_assert(sizeof(Byte) == 1, "the lanes are rows of bytes");
  if (all_) {
    for (auto& lane : lanes) ZeroBytes(lane.data(), lane.size());
  } else {
    const uint64_t blocks = words_ == 0 ? 0 : blocks_.size() / words_;
    for (size_t n = 0; n < lanes.size(); ++n) {
      auto& lane = lanes[n];
      const auto marked = [&](uint64_t b) {
        // A lane the bitmap does not cover counts as marked, so it is cleared over the blocks on
        // record.
        return n >= lanes_ || (blocks_[b * words_ + n / 64] >> (n % 64) & 1) != 0;
      };
      for (uint64_t b = 0; b < blocks; ++b) {
        if (!marked(b)) continue;
        // Neighbouring marked blocks are cleared in one call: with 2, 3 and 4 marked, end becomes
        // 5 and the range is 2 * kRows up to 5 * kRows.
        uint64_t end = b + 1;
        while (end < blocks && marked(end)) ++end;
        // Marks are made from the instruction's addresses before any bounds check, so they can lie
        // past the lane; both ends are cut to its size.
        const uint64_t from = std::min<uint64_t>(b * kRows, lane.size());
        const uint64_t to = std::min<uint64_t>(end * kRows, lane.size());
        if (to > from) ZeroBytes(lane.data() + from, to - from);
        // Block end is known to be unmarked or past the last one, so the loop's own increment may
        // skip it.
        b = end;
      }
    }
  }
  std::fill(blocks_.begin(), blocks_.end(), uint64_t{0});
  all_ = false;
}

// Records what an instruction may write, before it runs, so that rows written ahead of an
// exception are marked too. Restart clears only what is marked here, and the int8 pointwise
// convolution reuses kept tiles on the strength of the same reports. A new kind that writes the
// data or weight memory must therefore report its full extent or be left to the fallback.
void AxoSimulator::MarkWrites(const MainIpInstruction& instr) {
  const int lanes = arch_.channels;
  // Rows of the data memory: marked for the restart, and no longer read from a kept tile.
  const auto data_rows = [&](const std::vector<uint32_t>& addresses, uint64_t height,
                             uint64_t width, uint64_t pitch) {
    data_written_.MarkBlocks(addresses, height, width, pitch);
    kept_tiles_.Written(addresses, height, width, pitch);
  };
  std::visit(Overloaded{
                 // A lane the load writes zeros only to, over rows that hold zeros, stays as it
                 // is: it is left out of the marks, and the load leaves it.
                 [&](const axo::LoadTile& r) {
                   // A zero stride means the tile's rows lie packed: with a width of 32 they start
                   // 32 addresses apart.
                   const uint32_t step = r.local_stride != 0 ? r.local_stride : r.tile_width;
                   // A non-zero entry first means that the load writes only zeros to the lane. The
                   // loop below narrows this to lanes whose target rows are already zero, and the
                   // load itself later receives that narrowed list.
                   load_zero_lanes_ = LoadTileZeroLanes(r, lanes, arch_.data_row_merge);
                   // Starts with every lane marked, in the same number of words as the bitmap.
                   // Lane 70 is bit 6 of word 1.
                   WrittenRows::Lanes marked((static_cast<size_t>(std::max(lanes, 0)) + 63) / 64,
                                             ~uint64_t{0});
                   for (size_t n = 0; n < load_zero_lanes_.size(); ++n) {
                     if (load_zero_lanes_[n] == 0) continue;
                     // This test has to come before the MarkBlocks call below, or the load's own
                     // marks would make every lane look written.
                     if (data_written_.Zeroed(n, r.local_addr, r.tile_height, r.tile_width, step)) {
                       marked[n / 64] &= ~(uint64_t{1} << (n % 64));
                     } else {
                       // The rows may hold older bytes here, so the load has to write its zeros
                       // and the lane stays marked.
                       load_zero_lanes_[n] = 0;
                     }
                   }
                   data_written_.MarkBlocks(r.local_addr, r.tile_height, r.tile_width, step,
                                            &marked);
                   // The kept tiles are told of the rows without regard to lanes, including those
                   // the load skips.
                   kept_tiles_.Written(r.local_addr, r.tile_height, r.tile_width, step);
                 },
                 [&](const axo::MatMulLoadTile& r) {
                   // Each local address receives one run of end addresses, so the height is 1 and
                   // the pitch plays no part. A count of zero or less must stop here, because the
                   // cast to unsigned would turn a negative one into a huge width.
                   const int64_t end = MatMulLoadRows(r, lanes);
                   if (end <= 0) return;
                   if (static_cast<int32_t>(r.dest_mem_type) != 0) {
                     weight_written_.MarkBlocks(r.local_addr, 1, static_cast<uint64_t>(end), 0);
                   } else {
                     data_rows(r.local_addr, 1, static_cast<uint64_t>(end), 0);
                   }
                 },
                 // The activation runs write the data memory only, whatever memory
                 // dest_mem_type names: row h of every output address, output_stride (the
                 // pipelines) or output_width (the scales and pools) apart.
                 [&](const axo::RunPipeline& r) {
                   data_rows(r.output_addr, r.input0_height, r.input0_width, r.output_stride);
                 },
                 [&](const axo::RunPipelineBf16& r) {
                   data_rows(r.output_addr, r.input0_height, r.input0_width, r.output_stride);
                 },
                 [&](const axo::RunScale& r) {
                   data_rows(r.output_addr, r.output_height, r.output_width, r.output_width);
                 },
                 [&](const axo::RunMaxPool& r) {
                   data_rows(r.output_addr, r.output_height, r.output_width, r.output_width);
                 },
                 [&](const axo::RunMaxPoolBf16& r) {
                   data_rows(r.output_addr, r.output_height, r.output_width, r.output_width);
                 },
                 // Kinds that write neither memory: the convolutions and the matrix product write
                 // the accumulators, the stores the external buffers, the setups the activation
                 // state; the memory-to-memory moves are not modelled.
                 [](const axo::Convolution&) {},
                 [](const axo::DepthwiseConv&) {},
                 [](const axo::MatMul&) {},
                 [](const axo::StoreTile&) {},
                 [](const axo::MatMulStoreTile&) {},
                 [](const axo::BiasAddSetup&) {},
                 [](const axo::ActivationSetup&) {},
                 [](const axo::RequantizeSetup&) {},
                 [](const axo::ScaleSetup&) {},
                 [](const axo::BiasAddSetupBf16&) {},
                 [](const axo::ApproxSetupBf16&) {},
                 [](const axo::ConversionSetupBf16&) {},
                 [](const axo::DataMemToAccMem&) {},
                 [](const axo::DataMemToWeightMem&) {},
                 [&](const auto&) {
                   // Among the kinds that run, RunMaxBf16, RunConversion and MatMulRunPipeline
                   // arrive here; each is handed both memories. Without a computed extent,
                   // everything counts as written and no kept tile stays usable.
                   data_written_.MarkAll();
                   weight_written_.MarkAll();
                   kept_tiles_.Forget();
                 },
             },
             instr);
}

AxoSimulator::AxoSimulator(const axo::Arch& arch, const std::map<std::string, void*>& buffers,
                           const std::map<std::string, ir::Shape>& shapes)
    : SimulatorWithReductionImpl_(arch, buffers, shapes) {
  using T = DumpTransaction::MemTarget;
  mem_targets_ = {
      {axo::Mod::Convolution, {T::Acc}},          {axo::Mod::DepthwiseConv, {T::Acc}},
      {axo::Mod::Act, {T::Data, T::Weight}},      {axo::Mod::StoreTile, {T::Data, T::Weight}},
      {axo::Mod::LoadTile, {T::Data, T::Weight}}, {axo::Mod::LoadWeight, {T::Weight}},
  };
  // resize, not sized construction: a negative lane count throws std::length_error from here.
  const auto lanes = static_cast<size_t>(arch_.channels);
  data_mem_.resize(lanes);
  weight_mem_.resize(lanes);
  // The resized lanes below are filled with zeros, so empty marks describe them correctly from the
  // start.
  data_written_.SetLanes(lanes);
  weight_written_.SetLanes(lanes);
  acc_mem_.resize(lanes);
  // Each lane has room for every activation unit, with the size per unit raised to a power of two:
  // a size of 3000 and 2 units give 2 * 4096 = 8192 words.
  const size_t acc_words =
      static_cast<size_t>(arch_.act_unit_count) * (size_t{1} << axo::Log2Ceil(arch_.acc_mem_size));
  for (size_t lane = 0; lane < lanes; ++lane) {
    data_mem_[lane].resize(static_cast<size_t>(arch_.data_mem_size));
    weight_mem_[lane].resize(static_cast<size_t>(arch_.weight_mem_size));
    acc_mem_[lane].resize(acc_words);
  }
  // Lane by lane, so lane 0 receives the first acc_words words of the noise, lane 1 the next.
  FillWithProcessNoise(acc_mem_);
  // Restart copies this back instead of drawing new noise, so a restarted simulator begins with
  // the same accumulator contents as the first time.
  power_up_ = acc_mem_;
  act_states_.reserve(static_cast<size_t>(std::max(arch_.act_unit_count, 0)));
  // Each state keeps a reference to arch_, not a copy, so arch_ must outlive the states.
  for (int32_t a = 0; a < arch_.act_unit_count; ++a) act_states_.emplace_back(arch_);
  // The matching CountWeightWrite calls are in Execute_; a new kind that can write the weight
  // memory needs one there.
  bf16_memo_.TrackWeightWrites();
}

void AxoSimulator::SetTraceTransactions(const std::filesystem::path& dir,
                                        const UnitRecords& records) {
  const auto targets = [&](axo::Mod kind) { return mem_targets_[kind]; };
  PrepareTransactionTraces(
      dir, records,
      {
          {axo::Mod::Convolution, arch_.convolution_unit_count, targets(axo::Mod::Convolution)},
          {axo::Mod::DepthwiseConv, arch_.depthwise_conv_unit_count,
           targets(axo::Mod::DepthwiseConv)},
          {axo::Mod::Act, arch_.act_unit_count, targets(axo::Mod::Act)},
          {axo::Mod::StoreTile, arch_.tile_store_unit_count, targets(axo::Mod::StoreTile)},
          {axo::Mod::LoadTile, arch_.tile_load_unit_count, targets(axo::Mod::LoadTile)},
          // Matrix loads on a weight-load unit log with the tile-load unit's targets.
          {axo::Mod::LoadWeight, arch_.weight_load_unit_count, targets(axo::Mod::LoadTile)},
      });
}

int32_t AxoSimulator::Latency_(const MainIpInstruction& instr) const {
  return MainIpLatency(arch_, instr);
}

int32_t AxoSimulator::DataLatency_(const MainIpInstruction& instr) const {
  return MainIpDataLatency(arch_, instr);
}

// The unit decides the name and index of the log, while key decides which memories it covers. The
// two can differ: a matrix load on a weight-load unit logs under that unit with the LoadTile
// targets. The name is looked up even with logging disabled, so an unknown unit type throws in
// either case.
DumpTransaction AxoSimulator::Logger(axo::Unit unit, axo::Mod key, bool enabled) {
  return DumpTransaction(enabled, trace_dir_, unit_names_.at(unit.type),
                         static_cast<int>(unit.index), arch_.channels, mem_targets_[key]);
}

void AxoSimulator::Execute_(axo::Unit unit, const MainIpInstruction& instr,
                            const debug::Location& location) {
  const int c = arch_.channels;
  // Must come first: it also prepares load_zero_lanes_ for the LoadTile branch below.
  MarkWrites(instr);
  // The kinds that may write the weight memory count it for the bf16 memo (before they run, so
  // that a write cut short by an error counts too); the stores and the setups only read it.
  std::visit(
      Overloaded{
          [&](const axo::Convolution& r) { Execute(unit, r, location); },
          [&](const axo::DepthwiseConv& r) { Execute(unit, r, location); },
          [&](const axo::MatMul& r) { Execute(unit, r, location); },
          [&](const axo::DataMemToAccMem&) {
            throw std::runtime_error("Not implemented yet: DataMemToAccMem");
          },
          [&](const axo::LoadTile& r) { Execute(unit, r, location); },
          [&](const axo::MatMulLoadTile& r) {
            // Counted whatever dest_mem_type says, so a matrix load into the data memory counts as
            // well.
            bf16_memo_.CountWeightWrite();
            Execute(unit, r, location);
          },
          [&](const axo::StoreTile& r) {
            DumpTransaction log = Logger(unit, axo::Mod::StoreTile, trace_transactions_);
            ExecuteStoreTile(r, log, data_buffer_, data_mem_, weight_mem_, c);
          },
          [&](const axo::MatMulStoreTile& r) {
            DumpTransaction log = Logger(unit, axo::Mod::StoreTile, trace_transactions_);
            ExecuteMatMulStoreTile(r, log, data_buffer_, data_mem_, weight_mem_, c);
          },
          [&](const axo::DataMemToWeightMem&) {
            throw std::runtime_error("Not implemented yet: DataMemToWeightMem");
          },
          [&](const axo::BiasAddSetup& r) { ExecuteBiasAddSetup(r, State(unit), weight_mem_, c); },
          [&](const axo::ActivationSetup& r) {
            ExecuteActivationSetup(r, State(unit), weight_mem_, c);
          },
          [&](const axo::RequantizeSetup& r) {
            ExecuteRequantizeSetup(r, State(unit), weight_mem_, c);
          },
          [&](const axo::ScaleSetup& r) { ExecuteScaleSetup(r, State(unit), weight_mem_, c); },
          [&](const axo::RunPipeline& r) { Execute(unit, r, location); },
          [&](const axo::RunScale& r) { Execute(unit, r, location); },
          [&](const axo::RunMaxPool& r) {
            DumpTransaction log = Logger(unit, axo::Mod::Act, trace_transactions_);
            ExecuteI8RunMaxPool(r, log, data_mem_, c);
          },
          [&](const axo::BiasAddSetupBf16& r) {
            ExecuteBf16BiasAddSetup(r, State(unit), weight_mem_, c);
          },
          [&](const axo::ApproxSetupBf16& r) {
            ExecuteBf16ApproxSetup(r, State(unit), weight_mem_, c);
          },
          [&](const axo::ConversionSetupBf16& r) {
            ExecuteConversionSetup(r, State(unit), weight_mem_, c);
          },
          [&](const axo::RunPipelineBf16& r) { Execute(unit, r, location); },
          [&](const axo::MatMulRunPipeline& r) {
            bf16_memo_.CountWeightWrite();
            Execute(unit, r, location);
          },
          [&](const axo::RunMaxPoolBf16& r) { Execute(unit, r, location); },
          [&](const axo::RunMaxBf16& r) {
            bf16_memo_.CountWeightWrite();
            Execute(unit, r, location);
          },
          [&](const axo::RunConversion& r) {
            bf16_memo_.CountWeightWrite();
            Execute(unit, r, location);
          },
      },
      instr);
}

// Returns the memories, accumulators and activation tables to their state after construction,
// reusing their storage. If the engine refuses, false is returned before any of them is touched.
// State added to the simulator that a run can change needs resetting here as well.
bool AxoSimulator::Restart() {
  if (!RestartEngine()) return false;
  data_written_.Zero(data_mem_);
  weight_written_.Zero(weight_mem_);
  for (size_t lane = 0; lane < acc_mem_.size(); ++lane) {
    std::copy(power_up_[lane].begin(), power_up_[lane].end(), acc_mem_[lane].begin());
  }
  for (ActState& state : act_states_) ResetActState(state);
  bf16_memo_.ClearPixels();
  kept_tiles_.Forget();
  return true;
}

bool AxoSimulator::DoIt(int run) {
  // A run starts without pixels or tiles remembered from an earlier one.
  bf16_memo_.ClearPixels();
  kept_tiles_.Forget();
  const bool done = SimulatorWithReductionImpl_::DoIt(run);
  // An exception from the run skips this line; the Forget at the start of the next DoIt covers
  // that case.
  kept_tiles_.Forget();
  return done;
}

void AxoSimulator::Execute(axo::Unit unit, const axo::Convolution& instr,
                           const debug::Location& location) {
  DumpTransaction log =
      Logger(unit, axo::Mod::Convolution, trace_transactions_ && !location.skip_trace);
  // Transposed is tested before small, so an instruction with both flags runs as transposed.
  // Anything with neither flag is pointwise. The int8 branch below keeps the same order.
  if (instr.bfloat) {
    if (instr.is_transposed) {
      ExecuteBf16ConvTransposed(instr, log, weight_mem_, data_mem_, acc_mem_, arch_);
    } else if (instr.is_small) {
      ExecuteBf16ConvSmallCh(instr, log, weight_mem_, data_mem_, acc_mem_, arch_, &bf16_memo_);
    } else {
      ExecuteBf16ConvPw(instr, log, weight_mem_, data_mem_, acc_mem_, arch_, &bf16_memo_);
    }
    return;
  }
  if (instr.is_transposed) {
    ExecuteI8ConvTransposed(instr, log, weight_mem_, data_mem_, acc_mem_, arch_);
  } else if (instr.is_small) {
    ExecuteI8ConvSmallCh(instr, log, weight_mem_, data_mem_, acc_mem_, arch_);
  } else {
    // Tiles kept from earlier convolutions can be reused only because MarkWrites reports data
    // memory writes to kept_tiles_ before they happen.
    ExecuteI8ConvPw(instr, log, weight_mem_, data_mem_, acc_mem_, arch_, ConvForm::kAny,
                    cpu::KernelIsa(), &kept_tiles_);
  }
}

void AxoSimulator::Execute(axo::Unit unit, const axo::DepthwiseConv& instr,
                           const debug::Location&) {
  // Logs with the Convolution key, whose target, the accumulators, is the same as for
  // DepthwiseConv. The location is ignored, so skip_trace has no effect here.
  DumpTransaction log = Logger(unit, axo::Mod::Convolution, trace_transactions_);
  if (instr.is_fast) {
    ExecuteBf16ConvDwFast(instr, log, weight_mem_, data_mem_, acc_mem_, arch_);
  } else {
    ExecuteBf16ConvDwSlow(instr, log, weight_mem_, data_mem_, acc_mem_, arch_);
  }
}

void AxoSimulator::Execute(axo::Unit unit, const axo::MatMul& instr, const debug::Location&) {
  DumpTransaction log = Logger(unit, axo::Mod::Convolution, trace_transactions_);
  ExecuteMatMul(instr, log, weight_mem_, data_mem_, acc_mem_, arch_);
}

void AxoSimulator::Execute(axo::Unit unit, const axo::LoadTile& instr,
                           const debug::Location& location) {
  DumpTransaction log = Logger(unit, axo::Mod::LoadTile, trace_transactions_);
  // load_zero_lanes_ must come from MarkWrites for this very instruction. With the list of an
  // earlier load, lanes could be skipped that need writing.
  ExecuteLoadTile(instr, log, data_buffer_, data_mem_, buffers_, location, shapes_, arch_.channels,
                  arch_.data_row_merge, cpu::KernelIsa(), &load_zero_lanes_);
}

void AxoSimulator::Execute(axo::Unit unit, const axo::MatMulLoadTile& instr,
                           const debug::Location& location) {
  DumpTransaction log = Logger(unit, axo::Mod::LoadTile, trace_transactions_);
  // Only index 1 reads the weight buffer; any other value reads the data buffer. The reference
  // avoids copying the whole buffer.
  const std::vector<uint8_t>& ext =
      static_cast<uint32_t>(instr.load_idx) == 1 ? weight_buffer_ : data_buffer_;
  ExecuteMatMulLoadTile(instr, log, ext, data_mem_, weight_mem_, buffers_, location, shapes_,
                        arch_.channels);
}

void AxoSimulator::Execute(axo::Unit unit, const axo::RunPipeline& instr,
                           const debug::Location& location) {
  const ActState& state = State(unit);
  DumpTransaction log = Logger(unit, axo::Mod::Act, trace_transactions_);
  // A mismatch with the reference throws from here with part of the output already written; the
  // rows were marked beforehand, so a restart still clears them.
  ExecuteI8RunPipeline(instr, log, state, acc_mem_, data_mem_, buffers_, location, shapes_,
                       arch_.channels);
}

void AxoSimulator::Execute(axo::Unit unit, const axo::RunScale& instr,
                           const debug::Location& location) {
  const ActState& state = State(unit);
  DumpTransaction log = Logger(unit, axo::Mod::Act, trace_transactions_);
  // Scaling has one instruction kind for both number formats, told apart by this flag, and both
  // use the state of the same unit.
  if (instr.bf16_enable) {
    ExecuteRunScaleBf16(state, instr, log, data_mem_, buffers_, arch_.channels, location, shapes_);
    return;
  }
  ExecuteI8RunScale(instr, log, state, data_mem_, buffers_, location, shapes_, arch_.channels);
}

void AxoSimulator::Execute(axo::Unit unit, const axo::RunMaxPoolBf16& instr,
                           const debug::Location& location) {
  DumpTransaction log = Logger(unit, axo::Mod::Act, trace_transactions_);
  ExecuteBf16MaxPool(instr, log, data_mem_, buffers_, location, shapes_, arch_.channels);
}
void AxoSimulator::Execute(axo::Unit unit, const axo::RunMaxBf16& instr,
                           const debug::Location& location) {
  DumpTransaction log = Logger(unit, axo::Mod::Act, trace_transactions_);
  ExecuteBf16RunMax(instr, log, data_mem_, weight_mem_, buffers_, location, arch_.channels);
}
void AxoSimulator::Execute(axo::Unit unit, const axo::RunPipelineBf16& instr,
                           const debug::Location& location) {
  ActState& state = State(unit);
  DumpTransaction log = Logger(unit, axo::Mod::Act, trace_transactions_);
  ExecuteBf16RunPipeline(instr, log, state, acc_mem_, data_mem_, buffers_, location, shapes_,
                         arch_.channels);
}
void AxoSimulator::Execute(axo::Unit unit, const axo::RunConversion& instr,
                           const debug::Location& location) {
  const ActState& state = State(unit);
  DumpTransaction log = Logger(unit, axo::Mod::Act, trace_transactions_);
  ExecuteRunConversion(instr, log, state, data_mem_, weight_mem_, arch_.channels, location,
                       buffers_, shapes_);
}
void AxoSimulator::Execute(axo::Unit unit, const axo::MatMulRunPipeline& instr,
                           const debug::Location& location) {
  ActState& state = State(unit);
  DumpTransaction log = Logger(unit, axo::Mod::Act, trace_transactions_);
  ExecuteMatMulRunPipeline(instr, log, state, acc_mem_, data_mem_, weight_mem_, buffers_, location,
                           shapes_, arch_.channels);
}

void AxoSimulator::ExecuteReduction(std::vector<axo::Convolution> members) {
  // The last member decides the format for the whole group, so int8 and bf16 members must not be
  // mixed. The emptiness test guards back(), which is undefined on an empty vector; an empty group
  // takes the int8 path. Neither path marks writes, as convolutions write only the accumulators,
  // which Restart restores in full.
  if (!members.empty() && members.back().bfloat) {
    ExecuteBf16ConvPwReductionInterconnect(std::move(members), weight_mem_, data_mem_, acc_mem_,
                                           arch_);
    return;
  }
  ExecuteI8ConvPwReductionInterconnect(std::move(members), weight_mem_, data_mem_, acc_mem_, arch_);
}

void AxoSimulator::ExecuteReduction(std::vector<axo::MatMul> members) {
  ExecuteMatMulReductionInterconnect(std::move(members), weight_mem_, data_mem_, acc_mem_, arch_);
}

void AxoSimulator::AppendBanks_(const MainIpInstruction& instr, BankList& out) const {
  AppendMainIpBanks(arch_, instr, out);
}

}  // namespace orvik2c
}  // namespace nyra::sim
