// The allocator's code-editing primitives: second loads of loaded data for some of its readers,
// taking a destination away from a load, redirecting an instruction's sources and moving an
// instruction. They change only the allocator's code; its tables keep describing the code as
// the current attempt found it.
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include <glog/logging.h>

#include "virtual/instruction_printer.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/sequential_allocator.h"

namespace nyra::compile::schedule {
namespace {

using instructions::FillTile;
using instructions::InstructionVariant;
using instructions::LoadTile;
using instructions::LoadWeight;
using instructions::MatMulLoadTile;
using instructions::MatMulLoadWeight;

// The buffer a source field holds, as a variant of its own kind.
buffer::XBuf Held(const buffer::BufferRef& ref) {
  // The source's current value is returned as a copy, so it keeps the old buffer even after the
  // field behind `ref` is overwritten.
  return std::visit([](const auto& r) -> buffer::XBuf { return r.get(); }, ref);
}

}  // namespace

template <typename B>
bool DeleteDuplicate(const B& buf, B* dest, std::vector<B>& duplicates) {
  // The order of the duplicates is not kept. With destination A and duplicates [B, C], taking away
  // A leaves destination C and [B], while taking away B leaves A and [C].
  if (buf == *dest) {
    if (duplicates.empty()) return true;
    *dest = duplicates.back();
    duplicates.pop_back();
    return false;
  }
  // A buffer the load does not write at all also ends here: nothing is erased and the answer is
  // still false.
  std::erase(duplicates, buf);
  return false;
}

// The template's body is visible only in this source file, so callers elsewhere link against these
// two instantiations; another buffer kind needs its own line.
template bool DeleteDuplicate(const buffer::DBuf&, buffer::DBuf*, std::vector<buffer::DBuf>&);
template bool DeleteDuplicate(const buffer::WBuf&, buffer::WBuf*, std::vector<buffer::WBuf>&);

// Matches by root: a source that is an alias of `buf` counts as a use, so `buf` itself has to be a
// root. The instruction is non-const only because GetMutableSources needs it; nothing is written.
bool SequentialAllocator::UsesBuffer(InstructionVariant& instr, const XBuf& buf) const {
  for (const buffer::BufferRef& source : instructions::GetMutableSources(instr)) {
    const XBuf held = Held(source);
    // Zero buffers are passed over before the ledger is asked for a root, so they never count as a
    // use.
    if (held.index() != buf.index() || buffer::IsZeroBuf(held)) continue;
    if (ledger_.AliasOf(held) == buf) return true;
  }
  return false;
}

void SequentialAllocator::Duplicate(InstrId load, const XBuf& buf, std::vector<InstrId> consumers) {
  const InstructionVariant& instr = code_.instructions.at(load).first;
  bool used = false;
  // This search runs before anything is inserted, so that a call without a real reader throws with
  // the code still as it was.
  for (InstrId c : consumers) {
    if (UsesBuffer(code_.instructions.at(c).first, buf)) {
      used = true;
      break;
    }
  }
  if (!used) {
    std::ostringstream msg;
    msg << "Duplicate load for unused buf " << buf;
    throw std::logic_error(msg.str());
  }
  // A copy of the instruction is handed on because `instr` refers into the container that the
  // insertion is about to change.
  const XBuf fresh = Duplicate(load, InstructionVariant(instr));
  // Consumers that do not read `buf` are left alone. The original load still lists `buf` as a
  // destination afterwards; taking it away is a separate step, DeleteDuplicate.
  for (InstrId c : consumers) {
    InstructionVariant& consumer = code_.instructions.at(c).first;
    if (UsesBuffer(consumer, buf)) Rewire(&consumer, buf, fresh);
  }
}

buffer::XBuf SequentialAllocator::Duplicate(InstrId load, const InstructionVariant& instr) {
  return std::visit(
      [&](const auto& i) -> XBuf {
        using T = std::decay_t<decltype(i)>;
        // Each kind listed here needs its own overload of Duplicate. Without one, `i` would
        // convert back to an InstructionVariant and the call would re-enter this function without
        // end.
        if constexpr (std::is_same_v<T, LoadWeight> || std::is_same_v<T, LoadTile> ||
                      std::is_same_v<T, FillTile> || std::is_same_v<T, MatMulLoadTile> ||
                      std::is_same_v<T, MatMulLoadWeight>) {
          return Duplicate(load, i);
        } else {
          throw std::runtime_error("Duplication for instruction not supported.");
        }
      },
      instr);
}

namespace {

// Draws the fresh destination, then the fresh id, and inserts the copy just before `load`.
template <typename T, typename Kind>
buffer::XBuf InsertDuplicate(SequentialAllocator::Code& code, instructions::InstrId load, T dup) {
  dup.dest = code.id_gen->NewBuffer<Kind>();
  dup.id = code.id_gen->NewInstrId();
  dup.id2 = instructions::InstrId{};
  // Saved now because `dup` is moved from in the next statement.
  const buffer::XBuf fresh = dup.dest;
  // Directly before the original load, the copy precedes every reader that follows that load, so
  // any of them can be redirected to it.
  code.insertAt(InstructionVariant(std::move(dup)), code.getIt(load));
  return fresh;
}

}  // namespace

// Only the listed fields carry over, here and in the overloads below, so a field added to an
// instruction type must be added to its overload too. `duplicates` is left out on purpose: copying
// a load with destination A and duplicates [B, C] gives a load that writes just the one fresh
// buffer.
buffer::XBuf SequentialAllocator::Duplicate(InstrId load, const LoadWeight& instr) {
  LoadWeight dup;
  dup.buff_addr = instr.buff_addr;
  dup.count = instr.count;
  dup.batch_index = instr.batch_index;
  return InsertDuplicate<LoadWeight, buffer::WEIGHT>(code_, load, std::move(dup));
}

buffer::XBuf SequentialAllocator::Duplicate(InstrId load, const LoadTile& instr) {
  LoadTile dup;
  dup.addr = instr.addr;
  dup.h = instr.h;
  dup.w = instr.w;
  dup.d = instr.d;
  dup.stride = instr.stride;
  dup.loc = instr.loc;
  dup.duplicate = instr.duplicate;
  dup.batch_index = instr.batch_index;
  dup.fp32_to_bf16 = instr.fp32_to_bf16;
  dup.ch_half = instr.ch_half;
  dup.ch_half_zero = instr.ch_half_zero;
  return InsertDuplicate<LoadTile, buffer::DATA>(code_, load, std::move(dup));
}

// The copy reads the same spilled tile as the original fill, so no second spill is needed.
buffer::XBuf SequentialAllocator::Duplicate(InstrId load, const FillTile& instr) {
  FillTile dup;
  dup.spill = instr.spill;
  dup.h = instr.h;
  dup.w = instr.w;
  dup.stride = instr.stride;
  dup.loc = instr.loc;
  dup.batch_index = instr.batch_index;
  dup.local_stride = instr.local_stride;
  dup.offset = instr.offset;
  return InsertDuplicate<FillTile, buffer::DATA>(code_, load, std::move(dup));
}

buffer::XBuf SequentialAllocator::Duplicate(InstrId load, const MatMulLoadTile& instr) {
  MatMulLoadTile dup;
  dup.addr = instr.addr;
  dup.th = instr.th;
  dup.tw = instr.tw;
  dup.in_stride = instr.in_stride;
  dup.out_stride = instr.out_stride;
  dup.y_offset = instr.y_offset;
  dup.subtile_offset = instr.subtile_offset;
  dup.fp32_to_bf16 = instr.fp32_to_bf16;
  dup.src_mem_type = instr.src_mem_type;
  dup.loc = instr.loc;
  dup.batch_index = instr.batch_index;
  return InsertDuplicate<MatMulLoadTile, buffer::DATA>(code_, load, std::move(dup));
}

// The fresh destination is a weight buffer, unlike that of MatMulLoadTile; Rewire rejects a
// replacement of another kind.
buffer::XBuf SequentialAllocator::Duplicate(InstrId load, const MatMulLoadWeight& instr) {
  MatMulLoadWeight dup;
  dup.addr = instr.addr;
  dup.th = instr.th;
  dup.tw = instr.tw;
  dup.input_stride = instr.input_stride;
  dup.output_stride = instr.output_stride;
  dup.y_offset = instr.y_offset;
  dup.subtile_offset = instr.subtile_offset;
  dup.fp32_to_bf16 = instr.fp32_to_bf16;
  dup.src_mem_type = instr.src_mem_type;
  dup.mm_aux = instr.mm_aux;
  dup.loc = instr.loc;
  dup.batch_index = instr.batch_index;
  return InsertDuplicate<MatMulLoadWeight, buffer::WEIGHT>(code_, load, std::move(dup));
}

// std::get throws std::bad_variant_access when `buf` is not of the kind this load writes, before
// the load is changed; the other overloads that unpack `buf` do the same.
bool SequentialAllocator::DeleteDuplicate(const XBuf& buf, LoadWeight& instr) {
  return schedule::DeleteDuplicate(std::get<buffer::WBuf>(buf), &instr.dest, instr.duplicates);
}

bool SequentialAllocator::DeleteDuplicate(const XBuf& buf, LoadTile& instr) {
  return schedule::DeleteDuplicate(std::get<buffer::DBuf>(buf), &instr.dest, instr.duplicates);
}

// `buf` is not compared with the fill's destination, so the caller must already know that this
// fill writes it.
bool SequentialAllocator::DeleteDuplicate(const XBuf& /*buf*/, FillTile& /*instr*/) { return true; }

bool SequentialAllocator::DeleteDuplicate(const XBuf& buf, MatMulLoadTile& instr) {
  return schedule::DeleteDuplicate(std::get<buffer::DBuf>(buf), &instr.dest, instr.duplicates);
}

bool SequentialAllocator::DeleteDuplicate(const XBuf& buf, MatMulLoadWeight& instr) {
  return schedule::DeleteDuplicate(std::get<buffer::WBuf>(buf), &instr.dest, instr.duplicates);
}

void SequentialAllocator::Rewire(InstructionVariant* instruction, const XBuf& from,
                                 const XBuf& to) {
  bool rewired = false;
  for (const buffer::BufferRef& source : instructions::GetMutableSources(*instruction)) {
    const XBuf held = Held(source);
    // Tested inside the loop, so an instruction without sources passes even with mismatched kinds.
    // As it fires at the first source, no source has been redirected when it throws.
    if (from.index() != to.index()) {
      LOG(ERROR) << "Incompatible buffer types" << held << " " << from << " " << to;
      throw std::logic_error("Incompatible buffer types");
    }
    if (held.index() != from.index()) continue;
    // The ledger describes the code as the attempt found it. A source already redirected to a
    // fresh buffer is unknown to it and is skipped before its root is looked up.
    if (!ledger_.Defines(held)) continue;
    if (ledger_.AliasOf(held) != from) continue;
    std::visit(
        [&](const auto& ref) {
          using B = std::decay_t<decltype(ref.get())>;
          // `ref` refers to the instruction's own field, so this edits the stored code. The index
          // checks above ensure that `to` holds a B.
          ref.get() = std::get<B>(to);
        },
        source);
    rewired = true;
  }
  // Recorded once however many sources changed, and not at all when none did, so that UpdateLedger
  // knows which instructions to read again.
  if (rewired) touched_.push_back(instructions::GetId(*instruction));
}

void SequentialAllocator::Move(InstrId what, InstrId before) {
  // Looked up first so that an unknown id changes nothing.
  (void)code_.instructions.at(what);
  const auto from = code_.getIt(what);
  // Splicing relinks the list node without copying it: moving L before R turns [L, X, R] into [X,
  // L, R]. PositionOf keeps answering with the position from the start of the attempt.
  code_.program_order.splice(code_.getIt(before), code_.program_order, from);
}

}  // namespace nyra::compile::schedule
