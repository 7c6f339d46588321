// Spill placement, the wide-kernel split and parameter packing of the compile pipeline.
#include "virtual/code/subgraph_passes.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "virtual/def_use_graph.h"
#include "virtual/scheduling/solution.h"

namespace nyra::compile {
namespace {

using instructions::Convolution;
using instructions::InstrId;
using instructions::LoadWeight;
using Code = instructions::CodeEmitter<instructions::InstructionVariant>;

constexpr int64_t kMaxOffset = std::numeric_limits<int32_t>::max();

[[noreturn]] void ThrowSpillOverflow(const std::string& subgraph) {
  throw std::runtime_error("Spill areas of subgraph '" + subgraph +
                           "' reach past byte offset 2147483647 of external memory");
}

// The convolutions whose kernel columns can be chained over a reduction chain: each column
// adds its partial sum to the previous one, which only works for a plain, unit-stride,
// undilated convolution that does not continue another sum already. A transposed convolution
// scatters each input column to the output columns of its taps, which a column's shifted input
// window does not express.
bool IsSplittable(const Convolution& conv, const Arch& arch) {
  return !conv.is_small && !conv.is_transposed && !conv.accumulate && conv.dil_h == 1 &&
         conv.dil_w == 1 && conv.xs == 1 && conv.kw > 1 && conv.kw <= arch.reduction_chain_length;
}

// A convolution over kernel column `shift` (from 0) sees the input shifted by that many
// columns: the left padding absorbs the shift first, the rest moves the input window.
// Every column's window ends where the tile's input ends. A column whose taps all lie right
// of the tile reads no input column: its window shrinks to no columns at that end instead of
// reaching past it.
void AdjustForColumn(Convolution& conv, int32_t shift) {
  const int32_t pad = conv.lpad;
  conv.lpad = std::max(pad - shift, 0);
  if (shift > pad) {
    const int32_t move = std::min(shift - pad, conv.tiw);
    conv.tiw -= move;
    conv.isub_off += move;
  }
  conv.kw = 1;
}

// A chained column convolution runs on its own: no packing, no reduction-chain links, no locks
// or interconnect; the scheduler assigns those afresh.
Convolution ColumnConvolution(const Convolution& conv, Code& code, buffer::ABuf acc,
                              buffer::WBuf weights) {
  Convolution column = conv;
  column.dest = code.id_gen->NewBuffer<buffer::ACC>();
  column.acc = acc;
  column.wbuf = weights;
  column.accumulate = acc.id != 0;
  column.id = code.id_gen->NewInstrId();
  column.id2 = InstrId{};
  column.pack_mode = instructions::WeightPackMode::None;
  column.pack_aligned = false;
  column.pack_block_info = 0;
  column.reduct_prev = false;
  column.reduct_next = false;
  column.lock_group = -1;
  column.d_ord = -1;
  column.d_cnt = -1;
  column.w_ord = -1;
  column.w_cnt = -1;
  column.interconnect = instructions::InterconnectType::None;
  column.interconnect_arg = 0;
  column.wide_kernel_arg = 0;
  column.wait_for_idle = false;
  return column;
}

void SplitConvolution(Code& code, InstrId conv_id, const DefUseGraph& graph) {
  Convolution conv = std::get<Convolution>(code.instructions.at(conv_id).first);
  const buffer::BufferVariant wbuf = conv.wbuf;
  if (graph.consumers_of.at(wbuf).size() != 1) return;
  const InstrId lw_id = graph.producer_of.at(wbuf);
  LOG_IF(FATAL, !std::holds_alternative<LoadWeight>(code.instructions.at(lw_id).first))
      << "Check failed: std::holds_alternative<instructions::LoadWeight>(code(lw_id)) ";
  const LoadWeight lw = std::get<LoadWeight>(code.instructions.at(lw_id).first);
  code.erase(lw_id);

  const int32_t kw = conv.kw;
  const int32_t subk_count = lw.count / kw;
  LOG_IF(FATAL, !(subk_count && subk_count * kw == lw.count))
      << "Check failed: subk_count && subk_count * conv.kernel_width == lw.count ";

  buffer::ABuf prev_acc = conv.acc;
  for (int32_t i = 1; i <= kw; ++i) {
    const LoadWeight load =
        code.createLoadWeight(lw.buff_addr, subk_count, lw.batch_index, lw.aux, i, conv.kh, kw);
    code.insertAt(load, code.getIt(conv_id));
    if (i < kw) {
      Convolution column = ColumnConvolution(conv, code, prev_acc, load.dest);
      AdjustForColumn(column, i - 1);
      code.insertAt(column, code.getIt(conv_id));
      prev_acc = column.dest;
      continue;
    }
    conv.accumulate = true;
    conv.acc = prev_acc;
    conv.wbuf = load.dest;
    AdjustForColumn(conv, i - 1);
  }
  code.instructions.at(conv_id).first = conv;
}

[[noreturn]] void ThrowKernelOutOfRange() {
  throw std::out_of_range("(Sub)Kernel data is out of range");
}

// Moves the rows of one kernel column from the row-by-row layout of `source` into one
// contiguous run of `bytes` and points the load at that run. Positions are computed in 64 bits
// and must lie inside the buffer.
void PlaceColumn(LoadWeight& load, int64_t block, const std::vector<uint8_t>& source,
                 std::vector<uint8_t>& bytes) {
  const int64_t column = int64_t{load.wkm_idx} - 1;
  int64_t src = load.buff_addr + column * block;
  int64_t dst = load.buff_addr + column * load.wkm_height * block;
  if (dst < std::numeric_limits<int32_t>::min() || dst > kMaxOffset) ThrowKernelOutOfRange();
  load.buff_addr = static_cast<int32_t>(dst);
  const int64_t size = static_cast<int64_t>(bytes.size());
  for (int32_t row = 0; row < load.wkm_height; ++row) {
    if (std::min(src, dst) < 0 || std::max(src, dst) + block > size) ThrowKernelOutOfRange();
    std::memcpy(bytes.data() + dst, source.data() + src, static_cast<size_t>(block));
    dst += block;
    src += load.wkm_width * block;
  }
}

}  // namespace

SpillAreaAllocation AllocateSpillAreas(int base, const Arch& arch, const Code& code,
                                       const std::string& subgraph) {
  SpillAreaAllocation result;
  int64_t offset = base;
  for (const InstrId id : code.program_order) {
    const auto* spill = std::get_if<instructions::SpillTile>(&code.instructions.at(id).first);
    if (spill == nullptr) continue;
    if (!result.offsets.contains(spill->dest_buf)) {
      result.offsets.emplace(spill->dest_buf, static_cast<int>(offset));
    }
    int64_t bytes = 0;
    if (__builtin_mul_overflow(int64_t{arch.channels} * spill->h, int64_t{spill->w}, &bytes) ||
        __builtin_add_overflow(offset, bytes, &offset) || offset > kMaxOffset) {
      ThrowSpillOverflow(subgraph);
    }
  }
  const int64_t size = offset - base;
  if (size > kMaxOffset) ThrowSpillOverflow(subgraph);
  result.size = static_cast<int>(size);
  return result;
}

void SplitWideKernels(Code& code, const Arch& arch, const CCfg& cfg) {
  if (!static_cast<bool>(cfg.scheduler_config.wide_kernel_mode)) return;
  // Built once before any change: the split only consults the relations of the original
  // instructions, and what it inserts lies before the walk's position.
  const DefUseGraph graph(code);
  for (auto it = code.program_order.begin(); it != code.program_order.end(); ++it) {
    const instructions::InstructionVariant& instr = code.instructions.at(*it).first;
    const auto* conv = std::get_if<Convolution>(&instr);
    if (conv == nullptr || !IsSplittable(*conv, arch)) continue;
    // A bf16 convolution whose columns cannot run as a group would only accumulate them on its
    // unit, each sum rounded, apart from the input chunks its runs join: it stays whole.
    if (conv->bf16_on &&
        !schedule::Solution::KernelColumnsCanGroup(instr, arch, cfg.scheduler_config)) {
      continue;
    }
    SplitConvolution(code, *it, graph);
  }
}

void PassUpdateSubkernelParams(ParameterContainer& params, std::map<std::string, FuncLow>& result,
                               const Arch& arch, const CCfg& cfg) {
  for (auto& [name, function] : result) {
    std::vector<uint8_t> bytes = params.Pack(name);
    if (static_cast<bool>(cfg.scheduler_config.wide_kernel_mode)) {
      // Every column reads from the untouched layout, so the order of the loads does not matter.
      const std::vector<uint8_t> source = bytes;
      const int64_t block = int64_t{arch.channels} * arch.channels;
      for (SubFuncLow& sub : function.subfunctions) {
        for (sync::SyncInstruction& instr : sub.program) {
          auto* load = std::get_if<LoadWeight>(&instr.instruction);
          if (load == nullptr || load->wkm_idx == 0) continue;
          PlaceColumn(*load, block, source, bytes);
        }
      }
    }
    result.at(name).params = std::move(bytes);
  }
}

}  // namespace nyra::compile
