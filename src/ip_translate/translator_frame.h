// The translator shared by the generic and the first-generation IP plug-ins: one synchronised
// sub-function into per-unit lists of IP instructions. It is a template over the record set R
// (one header per set names its records, units, architecture record and the few places where
// the sets differ) and over the list element T: R::Instruction for the image encoder, or a
// simulator record that holds the instruction in its serialised variant and a debug location.
#pragma once

#include <glog/logging.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "base/small_channels_params_base.h"
#include "ip_translate/sim_record_io.h"
#include "ir/location.h"
#include "virtual/buffers.h"
#include "virtual/code/pass_sync.h"
#include "virtual/instr_id.h"
#include "virtual/lowered_instructions.h"
#include "virtual/memory.h"
#include "virtual/units.h"

namespace nyra::compile {

using BufferPlacement = std::map<buffer::BufferVariant, PhysicalBuffer>;
using UnitAssignment = std::map<instructions::InstrId, Unit>;
// The increments or the decrements of one synchronised instruction.
using FlagMap = std::map<sync::DepKey, bool>;

namespace frame {

// True when translator Self has an Add for compile instruction kind I.
template <typename Self, typename I>
concept HasAdd = requires(Self& self, const I& instruction, const sync::SyncFlags& flags) {
  self.Add(instruction, flags);
};

// The same keys with every flag false. The pieces of a decomposed instruction all carry the
// unit's semaphore keys (the encoder emits one bit per key), but only the first piece waits
// and only the last one signals.
inline FlagMap Muted(const FlagMap& flags) {
  FlagMap muted = flags;
  for (auto& entry : muted) entry.second = false;
  return muted;
}

// Addresses and offsets are summed in 64 bits; the IP's fields keep the low 32.
inline uint32_t U32(int64_t value) { return static_cast<uint32_t>(value); }
inline int64_t Pos(int64_t value) { return std::max<int64_t>(value, 0); }

// The input address of a piece that skips `rows` rows and `columns` columns of the tile at
// `tile`. A piece whose rows or columns all lie in the padding reads nothing: it keeps the
// tile's own address, since the skipped offset can point past the tile, and for a tile at the
// end of the data memory past the memory.
inline int64_t PieceInput(int64_t tile, int64_t stride, int64_t rows, int64_t columns,
                          int64_t height, int64_t width) {
  if (height <= 0 || width <= 0) return tile;
  return tile + rows * stride + columns;
}

// Values of a convolution record's chain_position and reduct_mode, the same in every set.
enum ChainPosition : uint32_t { kChainFirst = 1, kChainMiddle = 2, kChainLast = 3 };
enum ReductMode : uint32_t {
  kSharedData = 0,
  kSharedWeight = 1,
  kWideInput = 2,
  kWideKernel = 3,
};

// The reduction members of a chained convolution: what the chain shares and how many units
// the synchronisation reaches. None (or a value outside the enum) is a compiler fault.
struct Reduction {
  uint32_t mode = kSharedData;
  uint32_t sync_fix = 0;
};

inline Reduction ReductionOf(instructions::InterconnectType type, int32_t group_to_last,
                             int32_t group_size) {
  switch (type) {
    case instructions::InterconnectType::SharedData:
      return Reduction{kSharedData, U32(group_to_last)};
    case instructions::InterconnectType::SharedWeight:
      return Reduction{kSharedWeight, U32(group_to_last)};
    case instructions::InterconnectType::WideInput:
      return Reduction{kWideInput, 0};
    case instructions::InterconnectType::WideKernel:
      return Reduction{kWideKernel, U32(int64_t{group_size} - 1)};
    case instructions::InterconnectType::None:
      break;
  }
  CHECK(0) << "Unhandled interconnect mode";
  return Reduction{};
}

// Rows below (Bv) and columns right of (Av) the input tile's last element that the last output
// reaches with kernel offset 0; a tap at offset d leaves max(0, B - d) input rows unread below.
struct Reach {
  int64_t bottom = 0;
  int64_t right = 0;
};

template <typename Conv>
Reach ReachOf(const Conv& n) {
  return Reach{int64_t{n.tih} + n.tpad - 1 - (int64_t{n.toh} - 1) * n.ys,
               int64_t{n.tiw} + n.lpad - 1 - (int64_t{n.tow} - 1) * n.xs};
}

}  // namespace frame

// Resolves every buffer to its placed address, maps compile units, memories and semaphore keys
// onto the IP's, and splits the convolutions the IP cannot run as one instruction (dilated,
// small-channel, dilated depthwise) into pieces that accumulate into one output tile. Both
// forms compute every field identically; only the simulator form keeps a location.
//
// R provides: the architecture record `Arch` (read: channels, data_row_merge); `Unit`, `Mem`,
// `Sema`, `SemaMap`, `AddressList`; the image variant `Instruction` and its twelve records
// under their kind names; `ActivationParams` and `RequantizeParams`, the alternatives of the
// compile setups' parameters the set reads; `TranslateUnit` (compile unit to IP unit);
// the convolution's lock members `kDataLockOrder`, `kDataLockCount`, `kWeightLockOrder` and
// `kWeightLockCount` (member pointers, as the encoding traits give them); `kTagTileLoads` (whether
// a LoadTile's simulator record carries its location tagged with the instruction id). Records that
// have an `is_transposed` or an `enable_flag` member get them filled.
template <typename R, typename T>
class TranslatorFrame {
 public:
  using Streams = std::map<typename R::Unit, std::vector<T>>;
  using Arch = typename R::Arch;
  using IpUnit = typename R::Unit;
  using SemaMap = typename R::SemaMap;

  // The referenced inputs are the caller's and must outlive the translator; nothing is
  // computed here.
  TranslatorFrame(const Arch& arch, const std::vector<sync::SyncInstruction>& program,
                  const BufferPlacement& buffers, const UnitAssignment& units)
      : arch_(arch), program_(program), buffers_(buffers), units_(units) {}

  // Translates the whole program and hands the lists over; call once. A unit that receives
  // nothing has no entry. MergeSubTiles runs no instruction; a kind the int8-only IP has no
  // instruction for is a compiler fault (fatal).
  Streams DoIt();

  // One compile instruction: its IP instruction (or the pieces of a decomposition) go to the
  // IP unit of the compile unit the instruction was scheduled on.
  void Add(const instructions::LoadWeight& n, const sync::SyncFlags& flags);
  void Add(const instructions::LoadTile& n, const sync::SyncFlags& flags);
  void Add(const instructions::StoreTile& n, const sync::SyncFlags& flags);
  void Add(const instructions::Convolution& n, const sync::SyncFlags& flags);
  void Add(const instructions::BiasAddSetup& n, const sync::SyncFlags& flags);
  void Add(const instructions::ActivationSetup& n, const sync::SyncFlags& flags);
  void Add(const instructions::RequantizeSetup& n, const sync::SyncFlags& flags);
  void Add(const instructions::ScaleSetup& n, const sync::SyncFlags& flags);
  void Add(const instructions::RunPipeline& n, const sync::SyncFlags& flags);
  void Add(const instructions::RunScale& n, const sync::SyncFlags& flags);
  void Add(const instructions::DWConvolution& n, const sync::SyncFlags& flags);
  void Add(const instructions::RunMaxPool& n, const sync::SyncFlags& flags);
  // The IP has no bf16 bias stage (fatal).
  void Add(const instructions::BiasAddSetupBf16& n, const sync::SyncFlags& flags);

  // Appends one element to the unit's list, creating the list on first use. The image form
  // drops the location.
  template <typename X>
  void Enqueue(const IpUnit& unit, X instruction, [[maybe_unused]] debug::Location location);

  // A decrement (m, own, peer, kind) waits on the semaphore the peer signals to the own unit;
  // an increment (m, own, peer, kind) signals the one from the own unit to the peer. Every key
  // is carried over with its flag, false ones included.
  SemaMap TranslateDecs(const FlagMap& decs) const { return TranslateFlags(decs, true); }
  SemaMap TranslateIncs(const FlagMap& incs) const { return TranslateFlags(incs, false); }

  // The IP memory kind of a compile memory kind; the code memory has none (fatal).
  int32_t Translate(Mem::Type type) const;

 private:
  using IpConvolution = typename R::Convolution;
  using IpDepthwise = typename R::DepthwiseConv;

  // The placed address of a buffer; an unplaced one throws std::out_of_range.
  template <typename Kind>
  int64_t Addr(const buffer::Buffer<Kind>& b) const {
    return buffers_.at(buffer::BufferVariant{b}).offset;
  }
  // As Addr, but 0 for the unset buffer, which is then not looked up.
  template <typename Kind>
  int64_t AddrOrZero(const buffer::Buffer<Kind>& b, int64_t offset) const {
    if (b.id == 0) return 0;
    return Addr(b) + offset;
  }
  // The main buffer's address, then one per duplicate in list order, each plus `offset`.
  template <typename Kind>
  typename R::AddressList Addresses(const buffer::Buffer<Kind>& main,
                                    const std::vector<buffer::Buffer<Kind>>& duplicates,
                                    int64_t offset) const {
    typename R::AddressList list;
    list.reserve(duplicates.size() + 1);
    list.push_back(frame::U32(Addr(main) + offset));
    for (const auto& d : duplicates) list.push_back(frame::U32(Addr(d) + offset));
    return list;
  }

  IpUnit UnitOf(instructions::InstrId id) const { return R::TranslateUnit(units_.at(id)); }

  // One instruction, its flags in the shared way, to the unit of `id`.
  template <typename X>
  void Put(instructions::InstrId id, X instruction, const sync::SyncFlags& flags,
           debug::Location location) {
    instruction.decs = TranslateDecs(flags.decs);
    instruction.incs = TranslateIncs(flags.incs);
    Enqueue(UnitOf(id), std::move(instruction), std::move(location));
  }

  SemaMap TranslateFlags(const FlagMap& flags, bool decrements) const;

  std::vector<IpConvolution> DilatedConvolution(const instructions::Convolution& n,
                                                const IpConvolution& base,
                                                const sync::SyncFlags& flags) const;
  std::vector<IpConvolution> SmallChannelConvolution(const instructions::Convolution& n,
                                                     const IpConvolution& base,
                                                     const sync::SyncFlags& flags) const;
  IpConvolution PlainConvolution(const instructions::Convolution& n, const IpConvolution& base,
                                 const sync::SyncFlags& flags) const;
  std::vector<IpDepthwise> DilatedDepthwise(const instructions::DWConvolution& n,
                                            const IpDepthwise& base,
                                            const sync::SyncFlags& flags) const;

  const Arch& arch_;
  const std::vector<sync::SyncInstruction>& program_;
  const BufferPlacement& buffers_;
  const UnitAssignment& units_;
  Streams streams_;
};

template <typename R, typename T>
typename TranslatorFrame<R, T>::Streams TranslatorFrame<R, T>::DoIt() {
  for (const sync::SyncInstruction& s : program_) {
    std::visit(
        [&](const auto& instruction) {
          using I = std::decay_t<decltype(instruction)>;
          if constexpr (std::is_same_v<I, instructions::MergeSubTiles>) {
            // Only joins sub-tiles the allocator placed side by side; its flags go nowhere.
          } else if constexpr (frame::HasAdd<TranslatorFrame, I>) {
            Add(instruction, s.flags);
          } else {
            LOG(FATAL) << "Unsupported translation: " << typeid(I).name();
          }
        },
        s.instruction);
  }
  return std::move(streams_);
}

template <typename R, typename T>
template <typename X>
void TranslatorFrame<R, T>::Enqueue(const IpUnit& unit, X instruction,
                                    [[maybe_unused]] debug::Location location) {
  std::vector<T>& list = streams_[unit];
  if constexpr (std::is_same_v<T, typename R::Instruction>) {
    list.emplace_back(std::in_place_type<X>, std::move(instruction));
  } else if constexpr (sim::record_io::IsRecordBytes<T>::value) {
    using Record = typename T::Record;
    using Wire = decltype(Record::instruction);
    list.push_back(
        T{sim::record_io::WriteRecord(Record{Wire(std::move(instruction)), std::move(location)})});
  } else {
    using Wire = decltype(T::instruction);
    list.push_back(T{Wire(std::move(instruction)), std::move(location)});
  }
}

template <typename R, typename T>
typename TranslatorFrame<R, T>::SemaMap TranslatorFrame<R, T>::TranslateFlags(
    const FlagMap& flags, bool decrements) const {
  SemaMap result;
  for (const auto& [key, flag] : flags) {
    const auto& [mem, own, peer, kind] = key;
    const IpUnit own_unit = R::TranslateUnit(own);
    const IpUnit peer_unit = R::TranslateUnit(peer);
    typename R::Sema sema;
    sema.from = decrements ? peer_unit : own_unit;
    sema.to = decrements ? own_unit : peer_unit;
    sema.mem = typename R::Mem{Translate(mem.type), mem.index};
    sema.war = kind == sync::DepType::RAW ? 0 : 1;
    result[sema] = flag;
  }
  return result;
}

template <typename R, typename T>
int32_t TranslatorFrame<R, T>::Translate(Mem::Type type) const {
  using IpMem = typename R::Mem;
  switch (type) {
    case Mem::DataMem:
      return IpMem::DataMem;
    case Mem::AccMem:
      return IpMem::AccMem;
    case Mem::WeightMem:
      return IpMem::WeightMem;
    case Mem::ExternalDataBuf:
      return IpMem::ExternalDataBuf;
    case Mem::ExternalWeightBuf:
      return IpMem::ExternalWeightBuf;
    case Mem::CodeMem:
      break;
  }
  LOG(FATAL) << "Unknown Memory type";
  return IpMem::DataMem;
}

template <typename R, typename T>
void TranslatorFrame<R, T>::Add(const instructions::LoadWeight& n, const sync::SyncFlags& flags) {
  typename R::LoadWeight r;
  r.dest_addr = Addresses(n.dest, n.duplicates, 0);
  r.ddr_offset = frame::U32(n.buff_addr);
  r.count = frame::U32(n.count);
  Put(n.id, std::move(r), flags, debug::Location{});
}

template <typename R, typename T>
void TranslatorFrame<R, T>::Add(const instructions::LoadTile& n, const sync::SyncFlags& flags) {
  typename R::LoadTile r;
  r.local_addr = Addresses(n.dest, n.duplicates, n.subtile_offset);
  r.ddr_offset = frame::U32(int64_t{n.addr} + int64_t{arch_.channels} * n.subtile_offset);
  r.tile_height = frame::U32(n.h);
  r.tile_width = frame::U32(n.w);
  r.tile_depth = frame::U32(n.d);
  r.local_stride = frame::U32(n.local_stride);
  r.stride = frame::U32(n.stride);
  r.duplicate = n.duplicate;
  debug::Location location = n.loc;
  // The generic simulator reports a tile load by the compile instruction it came from.
  if constexpr (R::kTagTileLoads) location.instr_id = n.id.value;
  Put(n.id, std::move(r), flags, std::move(location));
}

template <typename R, typename T>
void TranslatorFrame<R, T>::Add(const instructions::StoreTile& n, const sync::SyncFlags& flags) {
  typename R::StoreTile r;
  r.local_addr = frame::U32(Addr(n.databuf));
  r.ddr_offset = frame::U32(n.bufferAddr);
  r.tile_height = frame::U32(n.h);
  r.tile_width = frame::U32(n.w);
  r.stride = frame::U32(n.stride);
  r.local_stride = 0;
  r.signal_done = false;
  Put(n.id, std::move(r), flags, debug::Location{});
}

template <typename R, typename T>
void TranslatorFrame<R, T>::Add(const instructions::Convolution& n, const sync::SyncFlags& flags) {
  IpConvolution base;
  base.output_height = frame::U32(n.toh);
  base.output_width = frame::U32(n.tow);
  base.input_stride = frame::U32(n.inStride);
  base.x_stride = frame::U32(n.xs);
  base.y_stride = frame::U32(n.ys);
  base.zero_point = frame::U32(n.zero_point);
  base.signed_input = n.signed_input;
  if constexpr (requires(IpConvolution c) { c.is_transposed; })
    base.is_transposed = n.is_transposed;

  std::vector<IpConvolution> pieces;
  if (n.dil_h != 1 || n.dil_w != 1) {
    pieces = DilatedConvolution(n, base, flags);
  } else if (n.is_small) {
    pieces = SmallChannelConvolution(n, base, flags);
  } else {
    pieces.push_back(PlainConvolution(n, base, flags));
  }
  const IpUnit unit = UnitOf(n.id);
  for (IpConvolution& piece : pieces) Enqueue(unit, std::move(piece), debug::Location{});
}

template <typename R, typename T>
typename R::Convolution TranslatorFrame<R, T>::PlainConvolution(
    const instructions::Convolution& n, const IpConvolution& base,
    const sync::SyncFlags& flags) const {
  IpConvolution r = base;
  r.output_addr = frame::U32(AddrOrZero(n.dest, 0));
  r.input_addr = frame::U32(Addr(n.dbuf) + n.isub_off);
  r.weight_addr = frame::U32(Addr(n.wbuf));
  r.input_height = frame::U32(n.tih);
  r.input_width = frame::U32(n.tiw);
  r.top_pad = frame::U32(n.tpad);
  r.left_pad = frame::U32(n.lpad);
  r.kernel_height = frame::U32(n.kh);
  r.kernel_width = frame::U32(n.kw);
  r.accumulate = n.accumulate;
  // Outside a reduction chain the chain members keep their defaults, wait_for_idle included.
  if (n.reduct_prev || n.reduct_next) {
    r.chain_position = !n.reduct_prev  ? frame::kChainFirst
                       : n.reduct_next ? frame::kChainMiddle
                                       : frame::kChainLast;
    const frame::Reduction reduction =
        frame::ReductionOf(n.interconnect, n.interconnect_arg, n.wide_kernel_arg);
    r.reduct_mode = reduction.mode;
    r.reduct_sync_fix = reduction.sync_fix;
    r.wait_for_idle = n.wait_for_idle;
  }
  r.lock_group = n.lock_group;
  r.*R::kDataLockOrder = n.d_ord;
  r.*R::kDataLockCount = n.d_cnt;
  r.*R::kWeightLockOrder = n.w_ord;
  r.*R::kWeightLockCount = n.w_cnt;
  r.is_small = false;
  r.decs = TranslateDecs(flags.decs);
  r.incs = TranslateIncs(flags.incs);
  return r;
}

// One 1 x 1 convolution per kernel tap, row-major; tap (i, j) reads the input shifted by its
// dilated offset and skips the rows and columns its offset moves out of the tile.
template <typename R, typename T>
std::vector<typename R::Convolution> TranslatorFrame<R, T>::DilatedConvolution(
    const instructions::Convolution& n, const IpConvolution& base,
    const sync::SyncFlags& flags) const {
  const frame::Reach reach = frame::ReachOf(n);
  const FlagMap muted_decs = frame::Muted(flags.decs);
  const FlagMap muted_incs = frame::Muted(flags.incs);
  const int64_t last = int64_t{n.kh} * n.kw - 1;
  std::vector<IpConvolution> pieces;
  for (int32_t i = 0; i < n.kh; ++i) {
    for (int32_t j = 0; j < n.kw; ++j) {
      const int64_t k = int64_t{i} * n.kw + j;
      const int64_t dy = int64_t{i} * n.dil_h;
      const int64_t dx = int64_t{j} * n.dil_w;
      IpConvolution r = base;
      r.top_pad = frame::U32(frame::Pos(n.tpad - dy));
      r.left_pad = frame::U32(frame::Pos(n.lpad - dx));
      const int64_t rows = frame::Pos(dy - n.tpad);
      const int64_t columns = frame::Pos(dx - n.lpad);
      const int64_t height = frame::Pos(n.tih - rows - frame::Pos(reach.bottom - dy));
      const int64_t width = frame::Pos(n.tiw - columns - frame::Pos(reach.right - dx));
      r.input_addr = frame::U32(
          frame::PieceInput(Addr(n.dbuf) + n.isub_off, n.inStride, rows, columns, height, width));
      r.input_height = frame::U32(height);
      r.input_width = frame::U32(width);
      r.weight_addr = frame::U32(Addr(n.wbuf) + int64_t{arch_.channels} * k);
      r.output_addr = frame::U32(Addr(n.dest));
      r.kernel_height = 1;
      r.kernel_width = 1;
      r.accumulate = k == 0 ? n.accumulate : true;
      r.decs = TranslateDecs(k == 0 ? flags.decs : muted_decs);
      r.incs = TranslateIncs(k == last ? flags.incs : muted_incs);
      pieces.push_back(std::move(r));
    }
  }
  return pieces;
}

// One convolution per sub-kernel of the small-channel plan, in plan order; a sub-kernel
// placed at (row, column) of the kernel window skips the input rows and columns before it.
template <typename R, typename T>
std::vector<typename R::Convolution> TranslatorFrame<R, T>::SmallChannelConvolution(
    const instructions::Convolution& n, const IpConvolution& base,
    const sync::SyncFlags& flags) const {
  const int32_t c = arch_.channels;
  const SmallChannelsParametersBase plan(n.kh, n.kw, 0, c, c, c, c, arch_.data_row_merge);
  const FlagMap muted_decs = frame::Muted(flags.decs);
  const FlagMap muted_incs = frame::Muted(flags.incs);
  std::vector<IpConvolution> pieces;
  for (const auto& [s, sub] : plan.sub_kernels) {
    const int64_t row_off = frame::Pos(int64_t{sub.row} - n.tpad);
    const int64_t col_off = frame::Pos(int64_t{sub.col} - n.lpad);
    IpConvolution r = base;
    const int64_t height = frame::Pos(n.tih - row_off);
    const int64_t width = frame::Pos(n.tiw - col_off);
    r.input_addr = frame::U32(
        frame::PieceInput(Addr(n.dbuf) + n.isub_off, n.inStride, row_off, col_off, height, width));
    r.input_height = frame::U32(height);
    r.input_width = frame::U32(width);
    r.top_pad = frame::U32(frame::Pos(int64_t{n.tpad} - sub.row));
    r.left_pad = frame::U32(frame::Pos(int64_t{n.lpad} - sub.col));
    r.weight_addr = frame::U32(Addr(n.wbuf) + sub.weight_offset);
    r.kernel_height = frame::U32(sub.height);
    r.kernel_width = frame::U32(sub.width);
    r.output_addr = frame::U32(Addr(n.dest));
    r.accumulate = s == 0 ? n.accumulate : true;
    r.is_small = true;
    r.decs = TranslateDecs(s == 0 ? flags.decs : muted_decs);
    r.incs = TranslateIncs(s == plan.num_sub_kernels - 1 ? flags.incs : muted_incs);
    pieces.push_back(std::move(r));
  }
  return pieces;
}

template <typename R, typename T>
void TranslatorFrame<R, T>::Add(const instructions::DWConvolution& n,
                                const sync::SyncFlags& flags) {
  IpDepthwise base;
  base.output_height = frame::U32(n.toh);
  base.output_width = frame::U32(n.tow);
  base.input_stride = frame::U32(n.inStride);
  base.x_stride = frame::U32(n.xs);
  base.y_stride = frame::U32(n.ys);
  base.zero_point = frame::U32(n.zero_point);
  base.signed_input = n.signed_input;
  base.output_addr = frame::U32(Addr(n.dest));
  base.is_small = false;
  base.wait_for_idle = false;

  std::vector<IpDepthwise> pieces;
  if (n.dil_h == 1 && n.dil_w == 1) {
    IpDepthwise r = base;
    r.input_addr = frame::U32(Addr(n.dbuf) + n.isub_off);
    r.weight_addr = frame::U32(Addr(n.wbuf));
    r.input_height = frame::U32(n.tih);
    r.input_width = frame::U32(n.tiw);
    r.top_pad = frame::U32(n.tpad);
    r.left_pad = frame::U32(n.lpad);
    r.kernel_height = frame::U32(n.kh);
    r.kernel_width = frame::U32(n.kw);
    r.accumulate = n.accumulate;
    r.decs = TranslateDecs(flags.decs);
    r.incs = TranslateIncs(flags.incs);
    pieces.push_back(std::move(r));
  } else {
    pieces = DilatedDepthwise(n, base, flags);
  }
  const IpUnit unit = UnitOf(n.id);
  for (IpDepthwise& piece : pieces) Enqueue(unit, std::move(piece), debug::Location{});
}

// One 1-row depthwise convolution per window of the plan: each kernel row, spread by the
// width dilation, is cut into windows of at most three columns whose weights lie side by side.
template <typename R, typename T>
std::vector<typename R::DepthwiseConv> TranslatorFrame<R, T>::DilatedDepthwise(
    const instructions::DWConvolution& n, const IpDepthwise& base,
    const sync::SyncFlags& flags) const {
  const DepthwiseConvDilationParameters plan(n.kh, n.kw, n.dil_w, 3);
  const frame::Reach reach = frame::ReachOf(n);
  const FlagMap muted_decs = frame::Muted(flags.decs);
  const FlagMap muted_incs = frame::Muted(flags.incs);
  std::vector<IpDepthwise> pieces;
  int64_t p = 0;
  for (int32_t i = 0; i < n.kh; ++i) {
    const int64_t dy = int64_t{i} * n.dil_h;
    const auto& windows = plan.source_ranges.at(static_cast<size_t>(i));
    const auto& weights = plan.packed_ranges.at(static_cast<size_t>(i));
    for (size_t j = 0; j < windows.size(); ++j, ++p) {
      const int64_t x0 = windows.at(j).first;
      const int64_t w = windows.at(j).second;
      IpDepthwise r = base;
      r.top_pad = frame::U32(frame::Pos(n.tpad - dy));
      r.left_pad = frame::U32(frame::Pos(n.lpad - x0));
      const int64_t rows = frame::Pos(dy - n.tpad);
      const int64_t columns = frame::Pos(x0 - n.lpad);
      const int64_t height = frame::Pos(n.tih - rows - frame::Pos(reach.bottom - dy));
      const int64_t width = frame::Pos(n.tiw - columns - frame::Pos(reach.right - (x0 + w - 1)));
      r.input_addr = frame::U32(
          frame::PieceInput(Addr(n.dbuf) + n.isub_off, n.inStride, rows, columns, height, width));
      r.input_height = frame::U32(height);
      r.input_width = frame::U32(width);
      r.weight_addr =
          frame::U32(Addr(n.wbuf) + int64_t{i} * plan.packed_width + weights.at(j).first);
      r.kernel_height = 1;
      r.kernel_width = frame::U32(w);
      r.accumulate = p == 0 ? n.accumulate : true;
      r.decs = TranslateDecs(p == 0 ? flags.decs : muted_decs);
      r.incs = TranslateIncs(p == plan.num_chunks - 1 ? flags.incs : muted_incs);
      pieces.push_back(std::move(r));
    }
  }
  return pieces;
}

template <typename R, typename T>
void TranslatorFrame<R, T>::Add(const instructions::BiasAddSetup& n, const sync::SyncFlags& flags) {
  typename R::BiasAddSetup r;
  r.enable_flag = n.enable != 0;
  r.weight_addr = frame::U32(AddrOrZero(n.buf, n.off));
  Put(n.id, std::move(r), flags, debug::Location{});
}

// The setups read the parameter alternative of the record set; the other one throws
// std::bad_variant_access. A record with an enable flag takes it from that alternative.
template <typename R, typename T>
void TranslatorFrame<R, T>::Add(const instructions::ActivationSetup& n,
                                const sync::SyncFlags& flags) {
  const auto& params = std::get<typename R::ActivationParams>(n.params);
  using Record = typename R::ActivationSetup;
  Record r;
  if constexpr (requires(Record x) { x.enable_flag; }) r.enable_flag = params.enable != 0;
  r.weight_addr = frame::U32(AddrOrZero(n.buf, params.off));
  r.activation_type = frame::U32(params.type);
  Put(n.id, std::move(r), flags, debug::Location{});
}

template <typename R, typename T>
void TranslatorFrame<R, T>::Add(const instructions::RequantizeSetup& n,
                                const sync::SyncFlags& flags) {
  const auto& params = std::get<typename R::RequantizeParams>(n.params);
  using Record = typename R::RequantizeSetup;
  Record r;
  r.slot_selector = frame::U32(params.branch);
  if constexpr (requires(Record x) { x.enable_flag; }) r.enable_flag = params.enable != 0;
  r.weight_addr = frame::U32(AddrOrZero(n.buf, params.off));
  r.input_zero_point = frame::U32(params.inZp);
  r.output_zero_point = frame::U32(params.outZp);
  Put(n.id, std::move(r), flags, debug::Location{});
}

// The scale tables are always placed: no unset-buffer case.
template <typename R, typename T>
void TranslatorFrame<R, T>::Add(const instructions::ScaleSetup& n, const sync::SyncFlags& flags) {
  typename R::ScaleSetup r;
  r.weight_addr = frame::U32(Addr(n.buf) + n.offset);
  r.dimension_selector = n.dim_sel;
  r.dimension_start = n.dim_start;
  r.dimension_size = n.dim_size;
  r.dimension_offset = n.dim_off;
  Put(n.id, std::move(r), flags, debug::Location{});
}

template <typename R, typename T>
void TranslatorFrame<R, T>::Add(const instructions::RunPipeline& n, const sync::SyncFlags& flags) {
  typename R::RunPipeline r;
  r.pattern_selector = frame::U32(n.pattern);
  r.output_addr = Addresses(n.dest, n.dup, n.osub_off);
  r.output_stride = frame::U32(n.out_stride);
  r.input0_addr = frame::U32(Addr(n.input0));
  r.input0_height = frame::U32(n.i0H);
  r.input0_width = frame::U32(n.i0W);
  r.input1_addr = frame::U32(AddrOrZero(n.input1, int64_t{n.i1_off} + n.res_in_sub_off));
  r.input1_height = frame::U32(n.i1H);
  r.input1_width = frame::U32(n.i1W);
  r.signed_output = n.signed_output;
  Put(n.id, std::move(r), flags, n.loc);
}

template <typename R, typename T>
void TranslatorFrame<R, T>::Add(const instructions::RunScale& n, const sync::SyncFlags& flags) {
  typename R::RunScale r;
  r.output_addr = Addresses(n.dest, n.duplicates, 0);
  r.output_height = frame::U32(n.oH);
  r.output_width = frame::U32(n.oW);
  r.input_addr = frame::U32(Addr(n.input));
  r.input_stride = frame::U32(n.in_stride);
  r.signed_input = n.signed_input;
  Put(n.id, std::move(r), flags, n.loc);
}

template <typename R, typename T>
void TranslatorFrame<R, T>::Add(const instructions::RunMaxPool& n, const sync::SyncFlags& flags) {
  typename R::RunMaxPool r;
  r.output_addr = Addresses(n.dest, n.duplicates, 0);
  r.output_height = frame::U32(n.toh);
  r.output_width = frame::U32(n.tow);
  r.input_addr = frame::U32(Addr(n.dbuf));
  r.input_height = frame::U32(n.tih);
  r.input_width = frame::U32(n.tiw);
  r.input_stride = frame::U32(n.pool_aux);
  r.top_pad = frame::U32(n.tpad);
  r.left_pad = frame::U32(n.lpad);
  r.pool_height = frame::U32(n.ph);
  r.pool_width = frame::U32(n.pw);
  r.x_stride = frame::U32(n.xs);
  r.y_stride = frame::U32(n.ys);
  r.pad_value = frame::U32(n.acc);
  r.signed_input = n.signed_input;
  Put(n.id, std::move(r), flags, n.loc);
}

template <typename R, typename T>
void TranslatorFrame<R, T>::Add(const instructions::BiasAddSetupBf16&, const sync::SyncFlags&) {
  LOG(FATAL) << "Unsupported";
}

}  // namespace nyra::compile
