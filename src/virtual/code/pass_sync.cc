// Synchronisation pass: per-resource ledgers of last writes and last reads find the
// hazards between units; a record of the last semaphore per key prunes implied waits.
#include "virtual/code/pass_sync.h"

#include <glog/logging.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "virtual/code/access_ledger.h"
#include "virtual/instruction_queries.h"

namespace nyra::compile {

namespace {

// The act unit whose accumulator memory convolution units of one kind write: consecutive
// groups of convolution units share one act unit.
struct ConvUnitTraits {
  static std::uint32_t ActUnitOf(const Arch& arch, const Unit& unit) {
    // Depthwise and ordinary convolution units are counted and grouped separately, so unit 0 of
    // both kinds maps to act unit 0.
    const bool depthwise = unit.type == Module::DW_CONVOLUTION;
    const std::int32_t count =
        depthwise ? arch.depthwise_conv_unit_count : arch.convolution_unit_count;
    // Example: 8 convolution units and 2 act units give groups of 4, so units 0 to 3 map to act
    // unit 0 and unit 5 maps to 5 / 4 = 1.
    const std::int32_t per_act = arch.act_unit_count > 0 ? count / arch.act_unit_count : 0;
    // Also keeps the division below from dividing by zero: per_act is 0 when there are no act
    // units or fewer convolution units than act units.
    if (per_act < 1) {
      throw std::invalid_argument(
          std::string("Cannot map ") + (depthwise ? "depthwise " : "") +
          "convolution units to act units: " + std::to_string(count) + " convolution unit(s) for " +
          std::to_string(arch.act_unit_count) + " act unit(s); each act unit needs at least one");
    }
    return static_cast<std::uint32_t>(unit.index / per_act);
  }
};

}  // namespace

namespace sync {

namespace {

using instructions::CodeEmitter;
using instructions::InstrId;
using instructions::LoweredInstructionVariant;
using Access = AccessLedger::Access;

// An architecture with exactly this name gets its own table in TraitsOf, one without convolution
// units or accumulator memory.
constexpr char kReshaperPreset[] = "AXOM180R0003_R";

// The memories a unit can touch. BuildFlagTemplate turns them into the set of possible semaphores,
// and Depend looks its flags up with at(), so a memory missing here makes a real dependency
// through it throw std::out_of_range.
struct UnitTraits {
  std::vector<Mem> reads;
  std::vector<Mem> writes;
};

UnitTraits TraitsOf(const Arch& arch, const Unit& unit) {
  // An architecture without a name skips this table and uses the general one below.
  if (arch.name.has_value() && *arch.name == kReshaperPreset) {
    switch (unit.type) {
      case Module::LOAD_WEIGHT:
        return {{Mem::ExternalWeightBuf}, {Mem::WeightMem}};
      case Module::LOAD_TILE:
        return {{Mem::ExternalDataBuf}, {Mem::DataMem}};
      case Module::STORE_TILE:
        return {{Mem::DataMem}, {Mem::ExternalDataBuf}};
      case Module::ACTIVATION:
        return {{Mem::DataMem, Mem::WeightMem}, {Mem::DataMem}};
      case Module::CONVOLUTION:
      case Module::DW_CONVOLUTION:
      case Module::MERGE:
      case Module::PERMUTATOR:
        break;
    }
    throw std::runtime_error("Unknown Module value provided.");
  }
  // With no weight loader, the tile loaders fill weight memory as well as data memory, and the
  // tile stores also read from both. The flag template then has to hold semaphores for those extra
  // pairs.
  const bool has_weight_loader = arch.weight_load_unit_count >= 1;
  switch (unit.type) {
    case Module::LOAD_WEIGHT:
      if (has_weight_loader) return {{Mem::ExternalWeightBuf}, {Mem::WeightMem}};
      return {{Mem::ExternalWeightBuf}, {}};
    case Module::LOAD_TILE:
      if (has_weight_loader) return {{Mem::ExternalDataBuf}, {Mem::DataMem}};
      return {{Mem::ExternalDataBuf}, {Mem::DataMem, Mem::WeightMem}};
    case Module::STORE_TILE:
      if (has_weight_loader) return {{Mem::DataMem}, {Mem::ExternalDataBuf}};
      return {{Mem::DataMem, Mem::WeightMem}, {Mem::ExternalDataBuf}};
    case Module::CONVOLUTION:
    case Module::DW_CONVOLUTION:
      // Mem carries an index for accumulator memory, so each act unit's accumulator is a resource
      // of its own. A convolution unit is paired only with the act unit its group feeds, not with
      // the others.
      return {{Mem::WeightMem, Mem::DataMem},
              {Mem(Mem::AccMem, ConvUnitTraits::ActUnitOf(arch, unit))}};
    case Module::ACTIVATION:
      // An activation unit reads just the accumulator with its own index, which is what ActUnitOf
      // must return for the convolution units feeding it.
      return {
          {Mem::WeightMem, Mem(Mem::AccMem, static_cast<std::uint32_t>(unit.index)), Mem::DataMem},
          {Mem::DataMem, Mem::WeightMem}};
    case Module::MERGE:
    case Module::PERMUTATOR:
      break;
  }
  throw std::runtime_error("Unknown Module value provided.");
}

// Every unit of the architecture in the order the template is built from; the permutator
// takes part in no synchronisation.
std::vector<Unit> ListUnits(const Arch& arch) {
  const std::pair<Module, std::int32_t> kinds[] = {
      {Module::CONVOLUTION, arch.convolution_unit_count},
      {Module::DW_CONVOLUTION, arch.depthwise_conv_unit_count},
      {Module::ACTIVATION, arch.act_unit_count},
      {Module::LOAD_TILE, arch.tile_load_unit_count},
      {Module::STORE_TILE, arch.tile_store_unit_count},
      {Module::LOAD_WEIGHT, arch.weight_load_unit_count},
  };
  std::vector<Unit> units;
  for (const auto& [module, count] : kinds) {
    // A count of 0 adds no unit of that kind, so the template gets no flags for it.
    for (std::int32_t i = 0; i < count; ++i) units.push_back(Unit{module, i});
  }
  return units;
}

// Null when the variant holds another alternative, so the call doubles as the kind test in the if
// chains below.
template <typename T, typename Variant>
const T* As(const Variant& v) {
  return std::get_if<T>(&v);
}

bool IsData(const buffer::BufferVariant& b) {
  return std::holds_alternative<buffer::Buffer<buffer::DATA>>(b);
}

// Walks the program once, finds the instructions that must wait for another unit, and marks the
// flag pair on both sides. It serves a single DoIt call, since that call moves the flags out and
// leaves ledgers and positions filled. It keeps references to its arguments, which must outlive
// it.
class Synchronizer {
 public:
  Synchronizer(const Arch& arch, const CodeEmitter<LoweredInstructionVariant>& code,
               const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
               const std::map<InstrId, Unit>& units, std::map<Unit, SyncFlags> flag_template)
      : arch_(arch),
        code_(code),
        buffers_(buffers),
        units_(units),
        flag_template_(std::move(flag_template)) {}

  std::vector<SyncInstruction> DoIt();

 private:
  using Regions = std::map<Mem, std::vector<PhysicalBuffer>>;

  void Visit(InstrId id, const LoweredInstructionVariant& instruction);
  void AddWrittenRegions(const LoweredInstructionVariant& instruction,
                         const buffer::BufferVariant& destination, const PhysicalBuffer& placed,
                         Regions* regions) const;
  std::vector<Access> AccessesOf(const std::vector<PhysicalBuffer>& regions, InstrId id) const;
  void HandleRead(const Mem& mem, const std::vector<PhysicalBuffer>& regions, const Unit& unit,
                  InstrId id);
  void HandleWrite(const Mem& mem, const std::vector<PhysicalBuffer>& regions, const Unit& unit,
                   InstrId id);
  void Depend(const Mem& mem, DepType direction, const Unit& signaller,
              std::int32_t signal_position, InstrId signal_id, const Unit& waiter,
              std::int32_t wait_position, InstrId wait_id);

  const Arch& arch_;
  const CodeEmitter<LoweredInstructionVariant>& code_;
  const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers_;
  const std::map<InstrId, Unit>& units_;
  // The unset flags that every instruction of a unit starts from; Visit copies them for each
  // instruction.
  const std::map<Unit, SyncFlags> flag_template_;

  // A later instruction can still set the signal flag of an earlier one, so no entry is final
  // until the whole program has been visited.
  std::unordered_map<InstrId, SyncFlags> result_;
  // Per resource, the latest writer of each address.
  std::map<Mem, AccessLedger> last_writes_;
  // Reads are kept per unit because several units may read an address after one write, and the
  // next writer must wait for each of them. One shared ledger would remember the latest reader
  // alone.
  std::map<Mem, std::map<Unit, AccessLedger>> reads_;
  // Per (resource, writer unit, reader unit, kind): positions of the last signaller and
  // waiter given a semaphore.
  std::map<DepKey, std::pair<std::int32_t, std::int32_t>> synced_;
  // Position of the instruction being visited. Merges are not counted, and a larger number is
  // later in the program.
  std::int32_t position_ = 0;
};

std::vector<SyncInstruction> Synchronizer::DoIt() {
  for (const InstrId& id : code_.program_order) {
    const LoweredInstructionVariant& instruction = code_.instructions.at(id).first;
    // Merges get no flags and no place in the result. The second loop must skip the same kind, or
    // its at() would throw for an id that was never visited.
    if (As<instructions::MergeSubTiles>(instruction) != nullptr) continue;
    Visit(id, instruction);
    ++position_;
  }
  // Each instruction's flags move into the program: on the many-unit presets they are the
  // bulk of a subgraph's working state, and a copy would hold them twice.
  std::vector<SyncInstruction> program;
  program.reserve(result_.size());
  for (const InstrId& id : code_.program_order) {
    const LoweredInstructionVariant& instruction = code_.instructions.at(id).first;
    if (As<instructions::MergeSubTiles>(instruction) != nullptr) continue;
    program.push_back(SyncInstruction{instruction, std::move(result_.at(id))});
  }
  return program;
}

void Synchronizer::Visit(InstrId id, const LoweredInstructionVariant& instruction) {
  const Unit& unit = units_.at(id);
  // Must come before the reads and writes are handled, since Depend looks up this instruction's
  // entry to set its wait flags. A unit that shares no memory with another has no template entry
  // and throws std::out_of_range here.
  result_.insert_or_assign(id, flag_template_.at(unit));

  Regions reads;
  instructions::ForEachSource(instruction, [&](const buffer::BufferVariant& source) {
    const PhysicalBuffer& placed = buffers_.at(source);
    // Sources are grouped by resource so that one ledger lookup covers them together and meets the
    // writes latest first across all of them.
    reads[BufType(arch_, placed)].push_back(placed);
  });
  // Reads go before writes. An instruction that overwrites its own input would otherwise find its
  // own write in the ledger in place of the one that produced the data, and the wait would be
  // lost.
  for (const auto& [mem, regions] : reads) HandleRead(mem, regions, unit, id);
  // External memory is tracked by start address only: one word per load or store.
  if (const auto* load = As<instructions::LoadTile>(instruction)) {
    HandleRead(Mem::ExternalDataBuf, {{Memory::DDR_MEM, load->addr, 1}}, unit, id);
  } else if (const auto* load = As<instructions::MatMulLoadTile>(instruction)) {
    HandleRead(Mem::ExternalDataBuf, {{Memory::DDR_MEM, load->addr, 1}}, unit, id);
  }

  // Weight loads leave no record for their external side: no unit in TraitsOf writes
  // ExternalWeightBuf, so no dependency could arise there.
  Regions writes;
  instructions::ForEachDestination(instruction, [&](const buffer::BufferVariant& destination) {
    AddWrittenRegions(instruction, destination, buffers_.at(destination), &writes);
  });
  for (const auto& [mem, regions] : writes) HandleWrite(mem, regions, unit, id);
  std::int32_t external_address = 0;
  bool stores = true;
  if (const auto* store = As<instructions::StoreTile>(instruction)) {
    external_address = store->bufferAddr;
  } else if (const auto* store = As<instructions::MatMulStoreTile>(instruction)) {
    external_address = store->bufferAddr;
  } else if (const auto* store = As<instructions::MatMulStoreWeight>(instruction)) {
    external_address = store->bufferAddr;
  } else {
    stores = false;
  }
  if (stores) HandleWrite(Mem::ExternalDataBuf, {{Memory::DDR_MEM, external_address, 1}}, unit, id);
}

// Narrows a write to the addresses the instruction really fills, so that tiles sharing one buffer
// do not hide each other in the ledger. Kinds without a rule of their own count as writing the
// whole buffer.
void Synchronizer::AddWrittenRegions(const LoweredInstructionVariant& instruction,
                                     const buffer::BufferVariant& destination,
                                     const PhysicalBuffer& placed, Regions* regions) const {
  const auto add = [&](const PhysicalBuffer& region) {
    (*regions)[BufType(arch_, region)].push_back(region);
  };
  const auto rows = [&](Memory memory, std::int64_t count, std::int32_t first, std::int32_t stride,
                        std::int32_t width) {
    // The row number is 64-bit, so the product with the stride is computed in 64 bits before it is
    // narrowed. With offset 100, first 8, stride 16, width 4 and count 3, the regions start at
    // 108, 124 and 140 and are 4 long.
    for (std::int64_t r = 0; r < count; ++r) {
      add({memory, static_cast<std::int32_t>(placed.offset + first + r * stride), width});
    }
  };
  // The bf16 and matrix kinds can write either memory, so the kind of the destination buffer
  // decides.
  const Memory selected = IsData(destination) ? Memory::DATA_MEM : Memory::WEIGHT_MEM;
  // Each block of `channels` bytes of a matrix load's rows lands as `th` consecutive words, the
  // blocks `stride` apart from the load's offset: the loads of the batches of one buffer write
  // disjoint words, in data and in weight memory alike. Were each taken to write the whole
  // buffer, the last of them would hide the others, and a reader of the joined buffer would wait
  // for the last loader's unit only.
  const auto matrix_load = [&](Memory memory, std::uint32_t th, std::uint32_t tw, bool converts,
                               std::uint32_t stride, std::uint32_t offset) {
    // Conversion from fp32 to bf16 halves the row before it is cut into blocks: with 16 channels,
    // tw 64 gives 2 blocks when converting and 4 when not. A partly filled last block counts as a
    // whole one.
    const std::int32_t blocks =
        CeilDiv(static_cast<int>(tw / (converts ? 2u : 1u)), arch_.channels);
    for (std::int32_t j = 0; j < blocks; ++j) {
      add({memory,
           static_cast<std::int32_t>(placed.offset + offset +
                                     static_cast<std::int64_t>(j) * stride),
           static_cast<std::int32_t>(th)});
    }
  };
  // A stride of 0 fails this test and the ones that follow, so the load reaches the last branch
  // and is taken to write the whole buffer. The matrix loads treat their stride of 0 in the same
  // way.
  if (const auto* load = As<instructions::LoadTile>(instruction); load && load->local_stride != 0) {
    rows(Memory::DATA_MEM, load->h, load->subtile_offset, load->local_stride, load->w);
  } else if (const auto* run = As<instructions::RunPipeline>(instruction)) {
    rows(Memory::DATA_MEM, run->i0H, run->osub_off, run->out_stride, run->i0W);
  } else if (const auto* run = As<instructions::RunPipelineBf16>(instruction)) {
    rows(selected, run->i0H, run->output_sub_tile_offset, run->output_stride, run->i0W);
  } else if (const auto* load = As<instructions::MatMulLoadTile>(instruction);
             load && load->out_stride != 0) {
    matrix_load(Memory::DATA_MEM, load->th, load->tw, load->fp32_to_bf16, load->out_stride,
                load->subtile_offset);
  } else if (const auto* load = As<instructions::MatMulLoadWeight>(instruction);
             load && load->output_stride != 0) {
    matrix_load(Memory::WEIGHT_MEM, load->th, load->tw, load->fp32_to_bf16, load->output_stride,
                load->subtile_offset);
  } else if (const auto* reduce = As<instructions::Bf16MatReduceMax>(instruction)) {
    // The reduction writes one unbroken run of ih words per batch element.
    add({selected, static_cast<std::int32_t>(placed.offset + reduce->offset),
         static_cast<std::int32_t>(reduce->ih * reduce->batch)});
  } else if (const auto* run = As<instructions::MatMulRunPipelineBf16>(instruction)) {
    // The resource follows the destination's kind, not the memory of the region.
    const Mem mem = IsData(destination) ? Mem(Mem::DataMem) : Mem(Mem::WeightMem);
    // Blocks are numbered through all batches: with i0W 40 and 16 channels n is 3, so block 2 of
    // batch 1 is number 1 * 3 + 2 = 5 and starts 5 strides after the sub-tile offset.
    const std::int32_t n = CeilDiv(run->i0W, arch_.channels);
    for (std::int32_t i = 0; i < run->b; ++i) {
      for (std::int32_t j = 0; j < n; ++j) {
        (*regions)[mem].push_back(
            {selected,
             placed.offset + run->output_sub_tile_offset + (i * n + j) * run->output_stride,
             run->i0H});
      }
    }
  } else {
    add(placed);
  }
}

std::vector<Access> Synchronizer::AccessesOf(const std::vector<PhysicalBuffer>& regions,
                                             InstrId id) const {
  std::vector<Access> accesses;
  accesses.reserve(regions.size());
  for (const PhysicalBuffer& region : regions) {
    // An empty region touches no address.
    if (region.size <= 0) continue;
    // The ledger's end is inclusive: offset 100 and size 4 become 100 to 103.
    accesses.push_back({position_, id, region.offset, region.offset + region.size - 1});
  }
  return accesses;
}

void Synchronizer::HandleRead(const Mem& mem, const std::vector<PhysicalBuffer>& regions,
                              const Unit& unit, InstrId id) {
  const std::vector<Access> accesses = AccessesOf(regions, id);
  // Must precede the check below: with no address to look up there is no hit, and an instruction
  // with only empty regions would abort as a read without write.
  if (accesses.empty()) return;
  // Each overlapping write is offered to Depend, latest first. That order lets the newest write of
  // a unit take the semaphore and the older ones of the same unit be dropped as implied.
  const bool hit = last_writes_[mem].ForEachOverlapping(accesses, [&](const Access& write) {
    Depend(mem, DepType::RAW, units_.at(write.id), write.position, write.id, unit, position_, id);
  });
  // Only external data may be read unwritten: the network inputs.
  CHECK(hit || mem == Mem::ExternalDataBuf) << "Read without write";
  // Recorded under the reading unit, for HandleWrite to find when a later instruction overwrites
  // these addresses.
  AccessLedger& ledger = reads_[mem][unit];
  for (const Access& access : accesses) ledger.Record(access);
}

void Synchronizer::HandleWrite(const Mem& mem, const std::vector<PhysicalBuffer>& regions,
                               const Unit& unit, InstrId id) {
  const std::vector<Access> accesses = AccessesOf(regions, id);
  if (accesses.empty()) return;
  // The ledgers of all units that read this resource are searched, the writer's own included;
  // Depend drops that one. A resource nobody has read yet has no entry and needs no wait.
  if (auto readers = reads_.find(mem); readers != reads_.end()) {
    for (const auto& [reader_unit, ledger] : readers->second) {
      const Unit& reader = reader_unit;  // a lambda may not capture a structured binding (C++20)
      ledger.ForEachOverlapping(accesses, [&](const Access& read) {
        Depend(mem, DepType::WAR, reader, read.position, read.id, unit, position_, id);
      });
    }
  }
  // From here on, later readers of these addresses wait for this instruction. Parts of older
  // writes outside the new regions remain in the ledger, and the recorded reads are not removed.
  AccessLedger& ledger = last_writes_[mem];
  for (const Access& access : accesses) ledger.Record(access);
}

void Synchronizer::Depend(const Mem& mem, DepType direction, const Unit& signaller,
                          std::int32_t signal_position, InstrId signal_id, const Unit& waiter,
                          std::int32_t wait_position, InstrId wait_id) {
  // BuildFlagTemplate makes no flags between a unit and itself, so the at() calls below would
  // throw without this return.
  if (signaller == waiter) return;
  CHECK(direction == DepType::RAW || direction == DepType::WAR);
  // The record is keyed writer first in both directions. For RAW the signaller is the writer; for
  // WAR it is the reader, so the two units swap places.
  const DepKey key = direction == DepType::RAW ? DepKey{mem, signaller, waiter, direction}
                                               : DepKey{mem, waiter, signaller, direction};
  // Example: one unit writes at positions 5 and 7 and another reads both results at 9. Position 7
  // comes first and stores {7, 9}; then 5 finds 7 >= 5 and 9 <= 9 and returns, so one semaphore
  // covers both.
  if (auto it = synced_.find(key); it != synced_.end()) {
    // The waiter's unit already waited, no later than this instruction, for a signal given
    // no earlier than the signalling instruction: the order is implied.
    if (it->second.first >= signal_position && it->second.second <= wait_position) return;
  }
  synced_[key] = {signal_position, wait_position};
  // Each flag key names the owner of the flag first and its peer second, so the two sides carry
  // the units in opposite order. at() makes a pair the template does not know throw instead of
  // adding a new flag.
  result_.at(signal_id).incs.at(DepKey{mem, signaller, waiter, direction}) = true;
  result_.at(wait_id).decs.at(DepKey{mem, waiter, signaller, direction}) = true;
}

}  // namespace

// Pairs every writer of a resource with every other unit that reads it. These pairs are the only
// semaphores the program can use, and they start out unset.
std::map<Unit, SyncFlags> BuildFlagTemplate(const Arch& arch) {
  std::multimap<Mem, Unit> readers;
  std::multimap<Mem, Unit> writers;
  for (const Unit& unit : ListUnits(arch)) {
    const UnitTraits traits = TraitsOf(arch, unit);
    for (const Mem& mem : traits.reads) readers.emplace(mem, unit);
    for (const Mem& mem : traits.writes) writers.emplace(mem, unit);
  }
  std::map<Unit, SyncFlags> flag_template;
  for (const auto& [mem, writer] : writers) {
    const auto [first, last] = readers.equal_range(mem);
    for (auto it = first; it != last; ++it) {
      const Unit& reader = it->second;
      if (reader == writer) continue;
      // Each pair gets four flags: the writer signals RAW and waits for WAR, the reader waits for
      // RAW and signals WAR. Signals and waits are held apart, so two activation units, each
      // reading and writing data memory, can have the same key in both without a clash.
      flag_template[writer].incs.emplace(DepKey{mem, writer, reader, DepType::RAW}, false);
      flag_template[writer].decs.emplace(DepKey{mem, writer, reader, DepType::WAR}, false);
      flag_template[reader].decs.emplace(DepKey{mem, reader, writer, DepType::RAW}, false);
      flag_template[reader].incs.emplace(DepKey{mem, reader, writer, DepType::WAR}, false);
    }
  }
  return flag_template;
}

Mem BufType(const Arch& arch, const PhysicalBuffer& placed) {
  switch (placed.mem) {
    case Memory::DATA_MEM:
      return Mem::DataMem;
    case Memory::WEIGHT_MEM:
      return Mem::WeightMem;
    case Memory::CODE_MEM:
      return Mem::CodeMem;
    case Memory::DDR_MEM:
      return Mem::ExternalDataBuf;
    case Memory::ACC_MEM: {
      // Accumulator addresses are global; the high part selects the act unit.
      CHECK_GE(placed.offset, 0) << "negative accumulator address";
      // Example: 4096 per act unit gives 12 bits, so address 8200 belongs to act unit 8200 >> 12 =
      // 2. A size that is no power of two is rounded up, so with 3000 the units' ranges still
      // start 4096 apart. A negative address would turn into a huge unit number, hence the check
      // above.
      const std::int32_t bits = Log2Ceil(static_cast<std::int64_t>(arch.acc_mem_size_per_act));
      return Mem(Mem::AccMem, static_cast<std::uint32_t>(placed.offset) >> bits);
    }
  }
  throw std::runtime_error("Unknown Memory type provided.");
}

std::vector<SyncInstruction> PassSyncCode(
    const Arch& arch, instructions::CodeEmitter<instructions::LoweredInstructionVariant>& code,
    const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
    const std::map<instructions::InstrId, Unit>& units) {
  // The program is only read. The result holds copies of its instructions in program order,
  // without the merges, each with the flags of its unit.
  return Synchronizer(arch, code, buffers, units, BuildFlagTemplate(arch)).DoIt();
}

std::ostream& operator<<(std::ostream& os, DepType type) {
  switch (type) {
    case DepType::RAW:
      return os << "RAW";
    case DepType::WAR:
      return os << "WAR";
  }
  // A value outside the enumerators prints nothing.
  return os;
}

std::ostream& operator<<(std::ostream& os, const DepKey& key) {
  const auto& [mem, own, peer, type] = key;
  // Kept when the memory type matches none of the cases below. A RAW key on data memory index 0
  // prints as <Mem::DataMem<0>, followed by owner, peer and RAW>.
  const char* name = "Mem::Unknown<";
  switch (mem.type) {
    case Mem::DataMem:
      name = "Mem::DataMem<";
      break;
    case Mem::AccMem:
      name = "Mem::AccMem<";
      break;
    case Mem::WeightMem:
      name = "Mem::WeightMem<";
      break;
    case Mem::CodeMem:
      name = "Mem::CodeMem<";
      break;
    case Mem::ExternalDataBuf:
      name = "Mem::ExternalDataBuf<";
      break;
    case Mem::ExternalWeightBuf:
      name = "Mem::ExternalWeightBuf<";
      break;
  }
  return os << "<" << name << mem.index << ">," << own << "," << peer << "," << type << ">";
}

}  // namespace sync

}  // namespace nyra::compile
