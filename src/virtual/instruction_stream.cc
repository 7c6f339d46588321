// Writing and reading instruction-stream files.
#include "virtual/instruction_stream.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <glog/logging.h>
#include <nop/serializer.h>
#include <nop/structure.h>
#include <nop/types/variant.h>

#include "base/nop_utils.h"
#include "base/user_error.h"
#include "virtual/instruction_queries.h"

namespace nyra::compile::instructions {
namespace {

using NopBufferVariant = nop::Variant<DBuf, WBuf, ABuf, SBuf>;

NopBufferVariant ToNop(const BufferVariant& b) {
  return std::visit([](const auto& held) { return NopBufferVariant(held); }, b);
}

template <typename... Ts>
nop::Variant<Ts...> ToNop(const std::variant<Ts...>& v) {
  return std::visit([](const auto& held) { return nop::Variant<Ts...>(held); }, v);
}

// A libnop variant read from a file holds a value; an empty one is not something Dump writes.
template <typename Std, typename... Ts>
Std FromNop(const nop::Variant<Ts...>& v, const char* what) {
  if (v.empty()) ThrowDeserializationError(std::string("empty ") + what);
  return v.Visit([](const auto& held) -> Std {
    if constexpr (std::is_same_v<std::decay_t<decltype(held)>, nop::EmptyVariant>) {
      return Std{};
    } else {
      return Std(held);
    }
  });
}

// The stored form of ActRegular and ActResidual: the instruction plus libnop variants holding
// the same alternatives as its std::variant destination and implementation record.
template <typename T>
struct NopVariantWrapper;

template <>
struct NopVariantWrapper<ActRegular> : ActRegular {
  using NopImpl =
      nop::Variant<ActRegularImpl, ActRegularOrvik1Impl, ActRegularBf16Impl, ActRegularMatMulImpl>;
  NopBufferVariant nop_dest;
  NopImpl nop_impl;

  NopVariantWrapper() = default;
  explicit NopVariantWrapper(const ActRegular& a)
      : ActRegular(a), nop_dest(ToNop(a.dest)), nop_impl(ToNop(a.impl)) {}

  ActRegular Unwrap() const {
    ActRegular a = *this;
    a.dest = FromNop<BufferVariant>(nop_dest, "buffer variant");
    a.impl = FromNop<Impl>(nop_impl, "activation record");
    return a;
  }

  NOP_STRUCTURE(NopVariantWrapper, nop_dest, param_buf, input_buf, height, width, id, batch_index,
                nop_impl);
};

template <>
struct NopVariantWrapper<ActResidual> : ActResidual {
  using NopImpl = nop::Variant<ActResidualImpl, ActResidualOrvik1Impl, ActResidualBf16Impl,
                               ActResidualMatMulImpl>;
  NopBufferVariant nop_dest;
  NopImpl nop_impl;

  NopVariantWrapper() = default;
  explicit NopVariantWrapper(const ActResidual& a)
      : ActResidual(a), nop_dest(ToNop(a.dest)), nop_impl(ToNop(a.impl)) {}

  ActResidual Unwrap() const {
    ActResidual a = *this;
    a.dest = FromNop<BufferVariant>(nop_dest, "buffer variant");
    a.impl = FromNop<Impl>(nop_impl, "activation record");
    return a;
  }

  NOP_STRUCTURE(NopVariantWrapper, nop_dest, param_buf, i0_buf, i1_buf, i0h, i0w, id, batch_index,
                nop_impl);
};

// The stored form of RunReshaper: each of the eight parameters is a member of the record.
struct ReshaperRecord {
  DBuf dest_buf;
  DBuf input_buf;
  WBuf code_buf;
  int32_t arg0 = 0;
  int32_t arg1 = 0;
  int32_t arg2 = 0;
  int32_t arg3 = 0;
  int32_t arg4 = 0;
  int32_t arg5 = 0;
  int32_t arg6 = 0;
  int32_t arg7 = 0;
  InstrId id;

  ReshaperRecord() = default;
  explicit ReshaperRecord(const RunReshaper& r)
      : dest_buf(r.dest_buf),
        input_buf(r.input_buf),
        code_buf(r.code_buf),
        arg0(r.reshaper_args[0]),
        arg1(r.reshaper_args[1]),
        arg2(r.reshaper_args[2]),
        arg3(r.reshaper_args[3]),
        arg4(r.reshaper_args[4]),
        arg5(r.reshaper_args[5]),
        arg6(r.reshaper_args[6]),
        arg7(r.reshaper_args[7]),
        id(r.id) {}

  RunReshaper Unwrap() const {
    RunReshaper r;
    r.dest_buf = dest_buf;
    r.input_buf = input_buf;
    r.code_buf = code_buf;
    r.reshaper_args = {arg0, arg1, arg2, arg3, arg4, arg5, arg6, arg7};
    r.id = id;
    return r;
  }

  NOP_STRUCTURE(ReshaperRecord, dest_buf, input_buf, code_buf, arg0, arg1, arg2, arg3, arg4, arg5,
                arg6, arg7, id);
};

// Alternatives in file order; ActResidualNoAcc has none of its own.
using SerialInstructionVariant =
    nop::Variant<LoadWeight, LoadTile, FillTile, StoreTile, SpillTile, Convolution, DWConvolution,
                 NopVariantWrapper<ActRegular>, NopVariantWrapper<ActResidual>, Upsampling,
                 RunMaxPool, MergeSubTiles, RunMaxPoolBf16, MatMulLoadTile, MatMulLoadWeight,
                 MatMul, MatMulStoreTile, MatMulStoreWeight, Bf16MatReduceMax, ConvertType,
                 ReshaperRecord, DummyLoad<WBuf>, DummyLoad<DBuf>, DummyStore<WBuf>,
                 DummyStore<DBuf>>;

struct ToSerial {
  template <typename T>
  SerialInstructionVariant operator()(const T& i) const {
    return SerialInstructionVariant(i);
  }
  SerialInstructionVariant operator()(const ActRegular& i) const {
    return SerialInstructionVariant(NopVariantWrapper<ActRegular>(i));
  }
  SerialInstructionVariant operator()(const ActResidual& i) const {
    return SerialInstructionVariant(NopVariantWrapper<ActResidual>(i));
  }
  SerialInstructionVariant operator()(const RunReshaper& i) const {
    return SerialInstructionVariant(ReshaperRecord(i));
  }
  // Kept as its ActResidual part: the trailing input buffers are not written.
  SerialInstructionVariant operator()(const ActResidualNoAcc& i) const {
    return SerialInstructionVariant(
        NopVariantWrapper<ActResidual>(static_cast<const ActResidual&>(i)));
  }
};

struct FromSerial {
  template <typename T>
  InstructionVariant operator()(const T& i) const {
    return InstructionVariant(i);
  }
  InstructionVariant operator()(const NopVariantWrapper<ActRegular>& i) const { return i.Unwrap(); }
  InstructionVariant operator()(const NopVariantWrapper<ActResidual>& i) const {
    return i.Unwrap();
  }
  InstructionVariant operator()(const ReshaperRecord& i) const { return i.Unwrap(); }
  InstructionVariant operator()(const nop::EmptyVariant&) const {
    ThrowDeserializationError("empty instruction record");
  }
};

// Enum values outside their lists only come from damaged or foreign files; refusing them here
// keeps every later printer and translator on known values.
template <typename E>
void CheckEnum(E value, E last, const char* what) {
  const auto raw = static_cast<int32_t>(value);
  if (raw < 0 || raw > static_cast<int32_t>(last)) {
    ThrowDeserializationError(std::string("invalid ") + what + " " + std::to_string(raw));
  }
}

struct EnumCheck {
  void Pack(WeightPackMode m) const { CheckEnum(m, WeightPackMode::PlaneMask, "pack_mode"); }
  void Mem(ExtMemType t) const { CheckEnum(t, ExtMemType::ExtParamBuf, "src_mem_type"); }
  void Act(ActApproxBf16Type t) const { CheckEnum(t, ActApproxBf16Type::Sigmoid, "act_type"); }

  void operator()(const Convolution& i) const { Pack(i.pack_mode); }
  void operator()(const MatMul& i) const { Pack(i.pack_mode); }
  void operator()(const MatMulLoadTile& i) const { Mem(i.src_mem_type); }
  void operator()(const MatMulLoadWeight& i) const { Mem(i.src_mem_type); }
  void operator()(const ActRegular& i) const {
    if (const auto* r = std::get_if<ActRegular::ActRegularBf16Impl>(&i.impl)) Act(r->act_type);
    if (const auto* r = std::get_if<ActRegular::ActRegularMatMulImpl>(&i.impl)) Act(r->act_type);
  }
  void operator()(const ActResidual& i) const {
    if (const auto* r = std::get_if<ActResidual::ActResidualBf16Impl>(&i.impl)) Act(r->act_type);
    if (const auto* r = std::get_if<ActResidual::ActResidualMatMulImpl>(&i.impl)) Act(r->act_type);
  }
  template <typename T>
  void operator()(const T&) const {}
};

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ThrowDeserializationError(NopErrorText(nop::ErrorStatus::StreamError) + " (cannot open '" +
                              path + "')");
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) {
    ThrowDeserializationError(NopErrorText(nop::ErrorStatus::StreamError) + " (cannot read '" +
                              path + "')");
  }
  return bytes;
}

}  // namespace

void Dump(const CodeEmitter<InstructionVariant>& code, const std::string& path) {
  CHECK(code.program_order.size() <= std::numeric_limits<uint32_t>::max())
      << "program too long for an instruction-stream file";
  nop::Serializer<VectorWriter> serializer;
  auto status = serializer.Write(static_cast<uint32_t>(code.program_order.size()));
  if (!status) ThrowSerializationError(status.error());
  for (InstrId id : code.program_order) {
    status = serializer.Write(std::visit(ToSerial{}, code.instructions.at(id).first));
    if (!status) ThrowSerializationError(status.error());
  }
  const std::vector<uint8_t>& bytes = serializer.writer().bytes();

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw std::runtime_error("Cannot open instruction-stream file '" + path + "' for writing");
  }
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("Cannot write instruction-stream file '" + path + "'");
}

CodeEmitter<InstructionVariant> Restore(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFile(path);
  nop::Deserializer<BoundedBufferReader> deserializer(bytes.data(), bytes.size());

  uint32_t count = 0;
  auto status = deserializer.Read(&count);
  if (!status) ThrowDeserializationError(AsEarlyEndOfStream(status.error()));

  // Records are read one by one, so a count larger than the file ends in a read error before
  // anything large is allocated.
  std::vector<InstructionVariant> records;
  for (uint32_t n = 0; n < count; ++n) {
    SerialInstructionVariant record;
    status = deserializer.Read(&record);
    if (!status) ThrowDeserializationError(AsEarlyEndOfStream(status.error()));
    records.push_back(record.Visit(FromSerial{}));
    std::visit(EnumCheck{}, records.back());
  }
  if (!deserializer.reader().empty()) ThrowDeserializationError("bytes after the last instruction");

  CodeEmitter<InstructionVariant> code(0);
  IdGen& gen = *code.id_gen;
  constexpr int64_t kMaxId = std::numeric_limits<int64_t>::max();
  // The generator must stay ahead of every stored id: records without an id draw fresh ones
  // after the largest, and new buffers of each kind start after the largest of that kind.
  int64_t max_id = 0;
  int64_t unnumbered = 0;
  for (const InstructionVariant& r : records) {
    max_id = std::max(max_id, GetId(r).value);
    if (GetId(r).value == 0) ++unnumbered;
  }
  if (max_id > kMaxId - unnumbered - 1) {
    ThrowDeserializationError("instruction id " + to_string(InstrId{max_id}) +
                              " leaves no room for new ids");
  }
  gen.instr_counter = max_id;

  int64_t max_buf[4] = {0, 0, 0, 0};
  auto track = [&max_buf](const BufferVariant& b) {
    std::visit(
        [&](const auto& held) { max_buf[b.index()] = std::max(max_buf[b.index()], held.id); }, b);
  };
  for (InstructionVariant& r : records) {
    // Records without an id (ConvertType keeps none) get fresh ones, after every stored id.
    if (GetId(r).value == 0) {
      const InstrId fresh = gen.NewInstrId();
      std::visit([fresh](auto& i) { i.id = fresh; }, r);
    }
    if (code.instructions.contains(GetId(r))) {
      ThrowDeserializationError("duplicate instruction id " + to_string(GetId(r)));
    }
    ForEachSource(r, track);
    ForEachDestination(r, track);
    code.insertAt(r, code.program_order.end());
  }
  for (const int64_t max : max_buf) {
    if (max == kMaxId) {
      ThrowDeserializationError("buffer id " + std::to_string(max) +
                                " leaves no room for new buffers");
    }
  }
  gen.data_counter = max_buf[0] + 1;
  gen.weight_counter = max_buf[1] + 1;
  gen.acc_counter = max_buf[2] + 1;
  gen.spill_counter = max_buf[3] + 1;
  return code;
}

}  // namespace nyra::compile::instructions
