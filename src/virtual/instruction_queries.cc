// Per-kind answers of the instruction queries.
#include "virtual/instruction_queries.h"

#include <algorithm>
#include <functional>

namespace nyra::compile::instructions {
namespace {

using Buffers = std::vector<BufferVariant>;
using Refs = std::vector<buffer::BufferRef>;

bool IsWide(InterconnectType t) {
  return t == InterconnectType::WideInput || t == InterconnectType::WideKernel;
}

template <typename T>
Refs ConvMutableSources(T& c, DBuf& data) {
  if (c.reduct_prev && IsWide(c.interconnect)) return {std::ref(data), std::ref(c.wbuf)};
  return {std::ref(c.acc), std::ref(data), std::ref(c.wbuf)};
}

// Hands buffers to the caller's sink; for sources it passes over unset ones.
template <bool kDropUnset>
class Emitter {
 public:
  explicit Emitter(BufferSink sink) : sink_(sink) {}

  template <typename... B>
  void operator()(const B&... bufs) const {
    (Emit(BufferVariant(bufs)), ...);
  }
  template <typename T>
  void All(const std::vector<T>& bufs) const {
    for (const T& b : bufs) Emit(BufferVariant(b));
  }

 private:
  void Emit(const BufferVariant& b) const {
    if (kDropUnset && buffer::IsZeroBuf(b)) return;
    sink_(b);
  }

  BufferSink sink_;
};

// Sources of a convolution-unit instruction: a continued wide reduction takes its partial sum
// from the interconnect, not from `acc`.
template <typename T>
void ConvSources(const Emitter<true>& out, const T& c, const DBuf& data) {
  if (c.reduct_prev && IsWide(c.interconnect)) return out(data, c.wbuf);
  out(c.acc, data, c.wbuf);
}

// A wide reduction that a later instruction continues hands its partial sum on directly.
template <typename T>
void ConvDestinations(const Emitter<false>& out, const T& c) {
  if (c.reduct_next && IsWide(c.interconnect)) return;
  out(c.dest);
}

struct SourcesVisitor {
  Emitter<true> out;

  void operator()(const LoadWeight&) const {}
  void operator()(const LoadTile&) const {}
  void operator()(const FillTile& i) const { out(i.spill); }
  void operator()(const StoreTile& i) const { out(i.databuf); }
  void operator()(const SpillTile& i) const { out(i.databuf); }
  void operator()(const Convolution& i) const { ConvSources(out, i, i.dbuf); }
  void operator()(const ActRegular& i) const { out(i.param_buf, i.input_buf); }
  void operator()(const ActResidual& i) const { out(i.param_buf, i.i0_buf, i.i1_buf); }
  // The weight-memory and the data input each only when set.
  void operator()(const ActResidualNoAcc& i) const { out(i.param_buf, i.i0_buf, i.i1_buf); }
  void operator()(const DWConvolution& i) const { ConvSources(out, i, i.dbuf); }
  void operator()(const Upsampling& i) const { out(i.param_buf, i.in_buf); }
  void operator()(const RunMaxPool& i) const { out(i.dbuf); }
  void operator()(const MergeSubTiles& i) const { out.All(i.inputs); }
  void operator()(const RunMaxPoolBf16& i) const { out(i.dbuf); }
  void operator()(const MatMulLoadTile&) const {}
  void operator()(const MatMulLoadWeight&) const {}
  void operator()(const MatMul& i) const { ConvSources(out, i, i.ibuf); }
  void operator()(const MatMulStoreTile& i) const { out(i.databuf); }
  void operator()(const MatMulStoreWeight& i) const { out(i.databuf); }
  void operator()(const Bf16MatReduceMax& i) const { out(i.ibuf); }
  void operator()(const ConvertType& i) const { out(i.ibuf, i.pbuf); }
  void operator()(const RunReshaper& i) const { out(i.input_buf, i.code_buf); }
  void operator()(const DummyLoad<WBuf>&) const {}
  void operator()(const DummyLoad<DBuf>&) const {}
  void operator()(const DummyStore<WBuf>& i) const { out(i.source); }
  void operator()(const DummyStore<DBuf>& i) const { out(i.source); }

  // IP-level kinds not shared with the virtual set.
  void operator()(const BiasAddSetup& i) const { out(i.buf); }
  void operator()(const ActivationSetup& i) const { out(i.buf); }
  void operator()(const RequantizeSetup& i) const { out(i.buf); }
  void operator()(const ScaleSetup& i) const { out(i.buf); }
  void operator()(const RunPipeline& i) const { out(i.input0, i.input1); }
  void operator()(const RunScale& i) const { out(i.input); }
  void operator()(const ApproximationSetup& i) const { out(i.buf); }
  void operator()(const RunPipelineBf16& i) const {
    if (i.aux_buf != 0) return out(WBuf{i.aux_buf}, i.input1);
    out(i.input0, i.input1);
  }
  void operator()(const BiasAddSetupBf16& i) const { out(i.buf); }
  void operator()(const MatMulRunPipelineBf16& i) const {
    if (i.w_buf.id != 0) return out(i.w_buf, i.input1);
    out(i.input0, i.input1);
  }
  void operator()(const ConversionSetup& i) const { out(i.param); }
  void operator()(const RunConversion& i) const { out(i.input_buf, i.param_buf); }
};

struct DestinationsVisitor {
  Emitter<false> out;

  void operator()(const LoadWeight& i) const { DestAndDups(i.dest, i.duplicates); }
  void operator()(const LoadTile& i) const { DestAndDups(i.dest, i.duplicates); }
  void operator()(const FillTile& i) const { out(i.dest); }
  void operator()(const StoreTile&) const {}
  void operator()(const SpillTile& i) const { out(i.dest_buf); }
  void operator()(const Convolution& i) const { ConvDestinations(out, i); }
  void operator()(const ActRegular& i) const { DestAndDups(i.dest, i.duplicates); }
  void operator()(const ActResidual& i) const { DestAndDups(i.dest, i.duplicates); }
  void operator()(const ActResidualNoAcc& i) const { DestAndDups(i.dest, i.duplicates); }
  void operator()(const DWConvolution& i) const { ConvDestinations(out, i); }
  void operator()(const Upsampling& i) const { DestAndDups(i.dest, i.duplicates); }
  void operator()(const RunMaxPool& i) const { DestAndDups(i.dest, i.duplicates); }
  void operator()(const MergeSubTiles& i) const { out(i.dest); }
  void operator()(const RunMaxPoolBf16& i) const { DestAndDups(i.dest, i.duplicates); }
  void operator()(const MatMulLoadTile& i) const { DestAndDups(i.dest, i.duplicates); }
  void operator()(const MatMulLoadWeight& i) const { DestAndDups(i.dest, i.duplicates); }
  void operator()(const MatMul& i) const { ConvDestinations(out, i); }
  void operator()(const MatMulStoreTile&) const {}
  void operator()(const MatMulStoreWeight&) const {}
  void operator()(const Bf16MatReduceMax& i) const { out(i.dest); }
  void operator()(const ConvertType& i) const { out(i.dest); }
  void operator()(const RunReshaper& i) const { out(i.dest_buf); }
  void operator()(const DummyLoad<WBuf>& i) const { out(i.dest); }
  void operator()(const DummyLoad<DBuf>& i) const { out(i.dest); }
  void operator()(const DummyStore<WBuf>&) const {}
  void operator()(const DummyStore<DBuf>&) const {}

  void operator()(const BiasAddSetup&) const {}
  void operator()(const ActivationSetup&) const {}
  void operator()(const RequantizeSetup&) const {}
  void operator()(const ScaleSetup&) const {}
  void operator()(const RunPipeline& i) const { DestAndDups(i.dest, i.dup); }
  void operator()(const RunScale& i) const { DestAndDups(i.dest, i.duplicates); }
  void operator()(const ApproximationSetup&) const {}
  void operator()(const RunPipelineBf16& i) const { DestAndDups(i.dest, i.dup); }
  void operator()(const BiasAddSetupBf16&) const {}
  void operator()(const MatMulRunPipelineBf16& i) const { DestAndDups(i.dest, i.dup); }
  void operator()(const ConversionSetup&) const {}
  void operator()(const RunConversion& i) const { out(i.dest_buf); }

  template <typename T, typename D>
  void DestAndDups(const T& dest, const std::vector<D>& dups) const {
    out(dest);
    out.All(dups);
  }
};

Buffers Collect(auto for_each) {
  Buffers out;
  for_each([&out](const BufferVariant& b) { out.push_back(b); });
  return out;
}

struct MutableSourcesVisitor {
  Refs operator()(LoadWeight&) const { return {}; }
  Refs operator()(LoadTile&) const { return {}; }
  Refs operator()(FillTile& i) const { return {std::ref(i.spill)}; }
  Refs operator()(StoreTile& i) const { return {std::ref(i.databuf)}; }
  Refs operator()(SpillTile& i) const { return {std::ref(i.databuf)}; }
  Refs operator()(Convolution& i) const { return ConvMutableSources(i, i.dbuf); }
  Refs operator()(ActRegular& i) const { return {std::ref(i.param_buf), std::ref(i.input_buf)}; }
  Refs operator()(ActResidual& i) const {
    return {std::ref(i.param_buf), std::ref(i.i0_buf), std::ref(i.i1_buf)};
  }
  Refs operator()(ActResidualNoAcc& i) const {
    Refs out{std::ref(i.param_buf)};
    if (i.i0_buf.id != 0) {
      out.emplace_back(std::ref(i.i0_buf));
      if (i.i1_buf.id != 0) out.emplace_back(std::ref(i.i1_buf));
    } else {
      out.emplace_back(std::ref(i.i1_buf));
    }
    return out;
  }
  Refs operator()(DWConvolution& i) const { return ConvMutableSources(i, i.dbuf); }
  Refs operator()(Upsampling& i) const { return {std::ref(i.param_buf), std::ref(i.in_buf)}; }
  Refs operator()(RunMaxPool& i) const { return {std::ref(i.dbuf)}; }
  Refs operator()(MergeSubTiles& i) const { return i.MutableSources(); }
  Refs operator()(RunMaxPoolBf16& i) const { return {std::ref(i.dbuf)}; }
  Refs operator()(MatMulLoadTile&) const { return {}; }
  Refs operator()(MatMulLoadWeight&) const { return {}; }
  Refs operator()(MatMul& i) const { return ConvMutableSources(i, i.ibuf); }
  Refs operator()(MatMulStoreTile& i) const { return {std::ref(i.databuf)}; }
  Refs operator()(MatMulStoreWeight& i) const { return {std::ref(i.databuf)}; }
  Refs operator()(Bf16MatReduceMax& i) const { return {RefTo(i.ibuf)}; }
  Refs operator()(ConvertType& i) const { return {std::ref(i.ibuf), std::ref(i.pbuf)}; }
  Refs operator()(RunReshaper& i) const { return {std::ref(i.input_buf), std::ref(i.code_buf)}; }
  Refs operator()(DummyLoad<WBuf>&) const { return {}; }
  Refs operator()(DummyLoad<DBuf>&) const { return {}; }
  Refs operator()(DummyStore<WBuf>& i) const { return {std::ref(i.source)}; }
  Refs operator()(DummyStore<DBuf>& i) const { return {std::ref(i.source)}; }

  static buffer::BufferRef RefTo(BufferVariant& b) {
    return std::visit([](auto& held) -> buffer::BufferRef { return std::ref(held); }, b);
  }
};

int32_t CeilDiv(int64_t a, int64_t b) { return static_cast<int32_t>((a + b - 1) / b); }

struct SizeVisitor {
  int32_t operator()(const LoadWeight& i) const { return i.count; }
  int32_t operator()(const LoadTile& i) const { return i.h * i.w; }
  int32_t operator()(const FillTile& i) const { return i.h * i.w; }
  int32_t operator()(const StoreTile&) const { return 0; }
  int32_t operator()(const SpillTile& i) const { return i.h * i.w; }
  int32_t operator()(const Convolution& i) const { return i.toh * i.tow; }
  int32_t operator()(const ActRegular& i) const {
    if (const auto* mm = std::get_if<ActRegular::ActRegularMatMulImpl>(&i.impl)) {
      return static_cast<int32_t>(i.height * static_cast<int64_t>(mm->b) * CeilDiv(i.width, 64));
    }
    return i.height * i.width;
  }
  int32_t operator()(const ActResidual& i) const {
    if (const auto* mm = std::get_if<ActResidual::ActResidualMatMulImpl>(&i.impl)) {
      return static_cast<int32_t>(i.i0h * static_cast<int64_t>(mm->b) * CeilDiv(i.i0w, 64));
    }
    return i.i0h * i.i0w;
  }
  int32_t operator()(const ActResidualNoAcc& i) const {
    return (*this)(static_cast<const ActResidual&>(i));
  }
  int32_t operator()(const DWConvolution& i) const { return i.toh * i.tow; }
  int32_t operator()(const Upsampling& i) const { return i.oH * i.oW; }
  int32_t operator()(const RunMaxPool& i) const { return i.toh * i.tow; }
  int32_t operator()(const MergeSubTiles& i) const { return i.oH * i.oW; }
  int32_t operator()(const RunMaxPoolBf16& i) const { return i.toh * i.tow; }
  int32_t operator()(const MatMulLoadTile& i) const { return MatMulLoadSize(i); }
  int32_t operator()(const MatMulLoadWeight& i) const { return MatMulLoadSize(i); }
  int32_t operator()(const MatMul& i) const {
    return static_cast<int32_t>(int64_t{i.batch} * i.oh * CeilDiv(i.ow, 64));
  }
  int32_t operator()(const MatMulStoreTile&) const { return 0; }
  int32_t operator()(const MatMulStoreWeight&) const { return 0; }
  int32_t operator()(const Bf16MatReduceMax& i) const {
    return static_cast<int32_t>(int64_t{i.batch} * i.ih);
  }
  int32_t operator()(const ConvertType& i) const { return i.in_h * i.in_w; }
  int32_t operator()(const RunReshaper& i) const { return i.reshaper_args[0]; }
  int32_t operator()(const DummyLoad<WBuf>&) const { return 1; }
  int32_t operator()(const DummyLoad<DBuf>&) const { return 1; }
  int32_t operator()(const DummyStore<WBuf>&) const { return 0; }
  int32_t operator()(const DummyStore<DBuf>&) const { return 0; }

  // A bf16 word holds 64 values, or 128 when the load converts from fp32.
  template <typename T>
  static int32_t MatMulLoadSize(const T& i) {
    return static_cast<int32_t>(int64_t{i.th} * CeilDiv(i.tw, i.fp32_to_bf16 ? 128 : 64));
  }
};

struct ModuleVisitor {
  Module operator()(const LoadWeight&) const { return Module::LOAD_WEIGHT; }
  Module operator()(const LoadTile&) const { return Module::LOAD_TILE; }
  Module operator()(const FillTile&) const { return Module::LOAD_TILE; }
  Module operator()(const StoreTile&) const { return Module::STORE_TILE; }
  Module operator()(const SpillTile&) const { return Module::STORE_TILE; }
  Module operator()(const Convolution&) const { return Module::CONVOLUTION; }
  Module operator()(const ActRegular&) const { return Module::ACTIVATION; }
  Module operator()(const ActResidual&) const { return Module::ACTIVATION; }
  Module operator()(const ActResidualNoAcc&) const { return Module::ACTIVATION; }
  Module operator()(const DWConvolution&) const { return Module::DW_CONVOLUTION; }
  Module operator()(const Upsampling&) const { return Module::ACTIVATION; }
  Module operator()(const RunMaxPool&) const { return Module::ACTIVATION; }
  Module operator()(const MergeSubTiles&) const { return Module::MERGE; }
  Module operator()(const RunMaxPoolBf16&) const { return Module::ACTIVATION; }
  Module operator()(const MatMulLoadTile&) const { return Module::LOAD_TILE; }
  Module operator()(const MatMulLoadWeight&) const { return Module::LOAD_WEIGHT; }
  Module operator()(const MatMul&) const { return Module::CONVOLUTION; }
  Module operator()(const MatMulStoreTile&) const { return Module::STORE_TILE; }
  Module operator()(const MatMulStoreWeight&) const { return Module::STORE_TILE; }
  Module operator()(const Bf16MatReduceMax&) const { return Module::ACTIVATION; }
  Module operator()(const ConvertType&) const { return Module::ACTIVATION; }
  Module operator()(const RunReshaper&) const { return Module::ACTIVATION; }
  Module operator()(const DummyLoad<WBuf>&) const { return Module::LOAD_TILE; }
  Module operator()(const DummyLoad<DBuf>&) const { return Module::LOAD_TILE; }
  Module operator()(const DummyStore<WBuf>&) const { return Module::STORE_TILE; }
  Module operator()(const DummyStore<DBuf>&) const { return Module::STORE_TILE; }
};

// One flag per kind, read off a small table: kinds listed nowhere answer false / None.
struct KindFlags {
  bool is_load = false;
  bool is_act = false;
  bool float_conv = false;
  bool small_channel = false;
  bool dilation = false;
  bool transposed = false;
  InterconnectType interconnect = InterconnectType::None;
};

struct KindVisitor {
  KindFlags operator()(const LoadWeight&) const { return Load(); }
  KindFlags operator()(const LoadTile&) const { return Load(); }
  KindFlags operator()(const FillTile&) const { return Load(); }
  KindFlags operator()(const StoreTile&) const { return {}; }
  KindFlags operator()(const SpillTile&) const { return {}; }
  KindFlags operator()(const Convolution& i) const {
    KindFlags f;
    f.float_conv = i.bf16_on;
    f.small_channel = i.is_small;
    f.dilation = i.dil_h > 1 || i.dil_w > 1;
    f.transposed = i.is_transposed;
    f.interconnect = i.interconnect;
    return f;
  }
  KindFlags operator()(const ActRegular&) const { return Act(); }
  KindFlags operator()(const ActResidual&) const { return Act(); }
  KindFlags operator()(const ActResidualNoAcc&) const { return {}; }
  KindFlags operator()(const DWConvolution& i) const {
    KindFlags f;
    f.float_conv = i.bf16_on;
    return f;
  }
  KindFlags operator()(const Upsampling&) const { return {}; }
  KindFlags operator()(const RunMaxPool&) const { return {}; }
  KindFlags operator()(const MergeSubTiles&) const { return {}; }
  KindFlags operator()(const RunMaxPoolBf16&) const { return {}; }
  KindFlags operator()(const MatMulLoadTile&) const { return Load(); }
  KindFlags operator()(const MatMulLoadWeight&) const { return Load(); }
  KindFlags operator()(const MatMul& i) const {
    KindFlags f;
    f.float_conv = i.bf16on;
    f.interconnect = i.interconnect;
    return f;
  }
  KindFlags operator()(const MatMulStoreTile&) const { return {}; }
  KindFlags operator()(const MatMulStoreWeight&) const { return {}; }
  KindFlags operator()(const Bf16MatReduceMax&) const { return {}; }
  KindFlags operator()(const ConvertType&) const { return {}; }
  KindFlags operator()(const RunReshaper&) const { return {}; }
  KindFlags operator()(const DummyLoad<WBuf>&) const { return Load(); }
  KindFlags operator()(const DummyLoad<DBuf>&) const { return Load(); }
  KindFlags operator()(const DummyStore<WBuf>&) const { return {}; }
  KindFlags operator()(const DummyStore<DBuf>&) const { return {}; }

  static KindFlags Load() {
    KindFlags f;
    f.is_load = true;
    return f;
  }
  static KindFlags Act() {
    KindFlags f;
    f.is_act = true;
    return f;
  }
};

KindFlags Kind(const InstructionVariant& instr) { return std::visit(KindVisitor{}, instr); }

}  // namespace

std::vector<buffer::BufferRef> MergeSubTiles::MutableSources() {
  std::vector<buffer::BufferRef> out;
  out.reserve(inputs.size());
  for (BufferVariant& b : inputs) out.push_back(MutableSourcesVisitor::RefTo(b));
  return out;
}

void ForEachSource(const InstructionVariant& instr, BufferSink sink) {
  std::visit(SourcesVisitor{Emitter<true>(sink)}, instr);
}
void ForEachSource(const LoweredInstructionVariant& instr, BufferSink sink) {
  std::visit(SourcesVisitor{Emitter<true>(sink)}, instr);
}
void ForEachDestination(const InstructionVariant& instr, BufferSink sink) {
  std::visit(DestinationsVisitor{Emitter<false>(sink)}, instr);
}
void ForEachDestination(const LoweredInstructionVariant& instr, BufferSink sink) {
  std::visit(DestinationsVisitor{Emitter<false>(sink)}, instr);
}

std::vector<BufferVariant> GetSources(const InstructionVariant& instr) {
  return Collect([&instr](BufferSink sink) { ForEachSource(instr, sink); });
}
std::vector<BufferVariant> GetSources(const LoweredInstructionVariant& instr) {
  return Collect([&instr](BufferSink sink) { ForEachSource(instr, sink); });
}

std::vector<BufferVariant> GetDestinations(const InstructionVariant& instr) {
  return Collect([&instr](BufferSink sink) { ForEachDestination(instr, sink); });
}
std::vector<BufferVariant> GetDestinations(const LoweredInstructionVariant& instr) {
  return Collect([&instr](BufferSink sink) { ForEachDestination(instr, sink); });
}

std::vector<buffer::BufferRef> GetMutableSources(InstructionVariant& instr) {
  return std::visit(MutableSourcesVisitor{}, instr);
}

std::vector<std::tuple<BufferVariant, int32_t>> GetSizedDestinations(
    const InstructionVariant& instr) {
  const int32_t size = std::visit(SizeVisitor{}, instr);
  std::vector<std::tuple<BufferVariant, int32_t>> out;
  for (const BufferVariant& b : GetDestinations(instr)) out.emplace_back(b, size);
  return out;
}

Module ModuleType(const InstructionVariant& instr) { return std::visit(ModuleVisitor{}, instr); }
bool IsLoad(const InstructionVariant& instr) { return Kind(instr).is_load; }
bool IsAct(const InstructionVariant& instr) { return Kind(instr).is_act; }
bool IsFloatConv(const InstructionVariant& instr) { return Kind(instr).float_conv; }
bool IsSmallChannel(const InstructionVariant& instr) { return Kind(instr).small_channel; }
bool IsDilation(const InstructionVariant& instr) { return Kind(instr).dilation; }
bool IsTransposed(const InstructionVariant& instr) { return Kind(instr).transposed; }
bool NeverSpreads(const InstructionVariant& instr) {
  return IsSmallChannel(instr) || IsDilation(instr) || IsTransposed(instr);
}
InterconnectType GetInterconnectType(const InstructionVariant& instr) {
  return Kind(instr).interconnect;
}

// Every instruction struct carries `id` and `batch_index`; a new kind without them fails to
// compile here.
InstrId GetId(const InstructionVariant& instr) {
  return std::visit([](const auto& i) { return i.id; }, instr);
}
InstrId GetId(const LoweredInstructionVariant& instr) {
  return std::visit([](const auto& i) { return i.id; }, instr);
}
int32_t GetBatchIndex(const InstructionVariant& instr) {
  return std::visit([](const auto& i) { return i.batch_index; }, instr);
}
int32_t GetBatchIndex(const LoweredInstructionVariant& instr) {
  return std::visit([](const auto& i) { return i.batch_index; }, instr);
}

}  // namespace nyra::compile::instructions
