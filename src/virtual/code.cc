// The code emitter, instantiated for the virtual and the IP-level instruction variants.
#include "virtual/code.h"

#include <stdexcept>
#include <string>

#include "virtual/instruction_queries.h"

namespace nyra::compile::instructions {
namespace {

// Error messages name the running number of the id: its low 32 bits, signed.
std::string LowId(InstrId id) { return std::to_string(static_cast<int32_t>(id.value)); }

}  // namespace

template <typename V>
CodeEmitter<V>::CodeEmitter(const CodeEmitter& other) : id_gen(other.id_gen) {
  // The map cannot be copied as it stands, because its stored positions are iterators into the
  // list of `other`. Inserting the instructions again in program order gives each id a position in
  // this list.
  for (InstrId id : other.program_order)
    insertAt(other.instructions.at(id).first, program_order.end());
}

template <typename V>
CodeEmitter<V>& CodeEmitter<V>::operator=(const CodeEmitter& other) {
  if (this == &other) return *this;
  // The copy is built completely before anything here changes, so an exception while copying
  // leaves this program intact. Moving a std::list keeps iterators to its elements valid, so the
  // positions stored in the moved map still match.
  CodeEmitter copy(other);
  *this = std::move(copy);
  return *this;
}

// List and map are updated together, so that each listed id has its instruction and position at
// hand. With the order a, c, inserting b at getIt(c) gives a, b, c. Storing list iterators works
// because std::list insertion leaves the existing ones valid.
template <typename V>
InstrId CodeEmitter<V>::insertAt(const V& instr, Position pos) {
  const InstrId id = GetId(instr);
  const Position it = program_order.insert(pos, id);
  instructions.insert_or_assign(id, std::pair<V, Position>(instr, it));
  return id;
}

// The result can be passed to insertAt to place an instruction directly before `id`; it stays
// valid until that id is erased, whatever is inserted or removed around it.
template <typename V>
typename CodeEmitter<V>::Position CodeEmitter<V>::getIt(InstrId id) {
  auto found = instructions.find(id);
  if (found == instructions.end()) {
    throw std::logic_error("Error: InsertBefore: the instruction does not exists. Id: " +
                           LowId(id));
  }
  return found->second.second;
}

template <typename V>
void CodeEmitter<V>::erase(InstrId id) {
  auto found = instructions.find(id);
  if (found == instructions.end()) {
    // Only the low half of the id is shown: 3 * 2^32 + 7 is reported as 7, without the subgraph
    // part.
    throw std::logic_error("Error: Delete: the instruction does not exists. Id: " + LowId(id));
  }
  // The list node goes first, because its position is read from the map entry that the next line
  // destroys.
  program_order.erase(found->second.second);
  instructions.erase(found);
}

// The result is not yet part of the program: the caller passes it to insertAt, or drops it and
// leaves a gap in the ids. Arguments are stored unchecked.
template <typename V>
LoadWeight CodeEmitter<V>::createLoadWeight(
    int32_t buff_addr, int32_t count, int32_t batch_index, int32_t aux, int32_t wkm_idx,
    int32_t wkm_height, int32_t wkm_width) requires std::same_as<V, InstructionVariant> {
  LoadWeight lw;
  lw.dest = id_gen->template NewBuffer<buffer::WEIGHT>();
  lw.id = id_gen->NewInstrId();
  lw.buff_addr = buff_addr;
  lw.count = count;
  lw.batch_index = batch_index;
  lw.aux = aux;
  lw.wkm_idx = wkm_idx;
  lw.wkm_height = wkm_height;
  lw.wkm_width = wkm_width;
  return lw;
}

template <typename V>
LoadTile CodeEmitter<V>::createLoadTile(
    int32_t addr, int32_t h, int32_t w, int32_t d, int32_t stride, bool duplicate,
    const debug::Location& loc, int32_t batch_index, bool fp32_to_bf16, bool ch_half,
    bool ch_half_zero) requires std::same_as<V, InstructionVariant> {
  LoadTile lt;
  lt.dest = id_gen->template NewBuffer<buffer::DATA>();
  lt.id = id_gen->NewInstrId();
  lt.addr = addr;
  lt.h = h;
  lt.w = w;
  lt.d = d;
  lt.stride = stride;
  lt.duplicate = duplicate;
  lt.loc = loc;
  lt.batch_index = batch_index;
  lt.fp32_to_bf16 = fp32_to_bf16;
  lt.ch_half = ch_half;
  lt.ch_half_zero = ch_half_zero;
  return lt;
}

template <typename V>
MatMulLoadWeight CodeEmitter<V>::createMatMulLoadWeight(
    int32_t addr, uint32_t th, uint32_t tw, uint32_t input_stride, uint32_t output_stride,
    uint32_t y_offset, uint32_t subtile_offset, int32_t mm_aux, const debug::Location& loc,
    int32_t batch_index, bool fp32_to_bf16,
    ExtMemType src_mem_type) requires std::same_as<V, InstructionVariant> {
  MatMulLoadWeight mw;
  mw.dest = id_gen->template NewBuffer<buffer::WEIGHT>();
  mw.id = id_gen->NewInstrId();
  mw.addr = addr;
  mw.th = th;
  mw.tw = tw;
  mw.input_stride = input_stride;
  mw.output_stride = output_stride;
  mw.y_offset = y_offset;
  mw.subtile_offset = subtile_offset;
  mw.mm_aux = mm_aux;
  mw.loc = loc;
  mw.batch_index = batch_index;
  mw.fp32_to_bf16 = fp32_to_bf16;
  mw.src_mem_type = src_mem_type;
  return mw;
}

// `inputs` keep their order, and an empty list is accepted. The destination is a DATA buffer;
// merges of weight sub-tiles are built in CachedCodeEmitter::EmitMergeWeightSubTiles with a WEIGHT
// destination instead.
template <typename V>
MergeSubTiles CodeEmitter<V>::createMergeSubTiles(
    const std::vector<DBuf>& inputs, int32_t oH, int32_t oW,
    int32_t batch_index) requires std::same_as<V, InstructionVariant> {
  MergeSubTiles m;
  m.dest = id_gen->template NewBuffer<buffer::DATA>();
  m.id = id_gen->NewInstrId();
  m.inputs.assign(inputs.begin(), inputs.end());
  m.oH = oH;
  m.oW = oW;
  m.batch_index = batch_index;
  return m;
}

// The header declares these instantiations extern, so a further variant needs its line both there
// and here.
template class CodeEmitter<InstructionVariant>;
// The create functions are left out of this instantiation, as their requires clause admits
// InstructionVariant alone.
template class CodeEmitter<LoweredInstructionVariant>;

}  // namespace nyra::compile::instructions
