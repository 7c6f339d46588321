// The frame shared by the main-IP and the reshaper-IP translators: it holds the inputs of one
// translation, walks the synchronised program and hands every instruction to the derived
// translator's Add for its kind, offers the conversions every Add needs (units, semaphores,
// pack modes, memory types, placed addresses, muted flags, locations) and collects each
// produced record twice: per unit for the image encoder and per unit as a simulator record.
#pragma once

#include <glog/logging.h>

#include <cstdint>
#include <map>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/units.h"
#include "config/arch.h"
#include "ip_translate/orvik2c/serdes_instruction.h"
#include "ip_translate/orvik2c/unit_translation.h"
#include "ip_translate/sim_record_io.h"
#include "ir/location.h"
#include "virtual/buffers.h"
#include "virtual/code/pass_sync.h"
#include "virtual/instr_id.h"
#include "virtual/instruction_printer.h"
#include "virtual/lowered_instructions.h"
#include "virtual/memory.h"
#include "virtual/units.h"

namespace nyra::compile {
inline namespace orvik2c {

using BufferPlacement = std::map<buffer::BufferVariant, PhysicalBuffer>;
using UnitAssignment = std::map<instructions::InstrId, Unit>;
// The increments or the decrements of one synchronised instruction.
using FlagMap = std::map<sync::DepKey, bool>;

// The word address of a buffer in its on-chip memory, as the allocator placed it. An unplaced
// buffer (the unset buffer of id 0 included) throws std::out_of_range from the lookup.
template <typename Kind>
int32_t PlacedAddress(const BufferPlacement& buffers, const buffer::Buffer<Kind>& b) {
  return buffers.at(buffer::BufferVariant{b}).offset;
}

// The placed address of a buffer of any kind, looked up under the kind it holds.
inline int32_t PlacedAddress(const BufferPlacement& buffers, const buffer::BufferVariant& b) {
  return buffers.at(b).offset;
}

// As PlacedAddress, but 0 for the unset buffer, which is then not looked up.
template <typename Kind>
int32_t PlacedAddressOrZero(const BufferPlacement& buffers, const buffer::Buffer<Kind>& b) {
  if (b.id == 0) return 0;
  return PlacedAddress(buffers, b);
}

// A copy with every value false: the same semaphore keys, so the encoded flag field is
// present, but nothing is waited on or signalled. The pieces of an instruction that becomes
// several records carry it everywhere except in the first record's decrements and the last
// record's increments.
FlagMap Muted(const FlagMap& flags);

// The locations records are enqueued with: a default one (tag 0), optionally tagged with the
// compiler instruction's id, or a copy of the instruction's own, optionally tagged.
debug::Location TaggedEmptyLocation(instructions::InstrId id);
debug::Location TaggedOwnLocation(const debug::Location& own, instructions::InstrId id);

// True when translator Self has an Add for compiler instruction kind T. The walk rejects the
// kinds it is false for, so a translator supports a new kind by declaring its Add.
template <typename Self, typename T>
concept Translates = requires(Self& self, const T& instruction, const sync::SyncFlags& flags) {
  self.Add(instruction, flags);
};

// What a translation keeps: Both keeps the image records and the simulator records side by
// side; Image only the image records; Sim only the simulator records, each serialised as soon as
// it is made, so that the in-memory simulator form of a whole sub-function is never held.
enum class TranslatorRoad { Both, Image, Sim };

// V is the in-memory instruction-set variant (std::variant), S its serialised form
// (nop::Variant) holding the same records.
template <typename V, typename S>
class TranslatorBase {
 public:
  using UnitInstructions = std::map<axo::Unit, std::vector<V>>;
  using UnitSerDes = std::map<axo::Unit, std::vector<SerDesInstruction<S>>>;

  // Per IP unit, its records in program order; the two collections match entry for entry
  // (the one the road leaves out is empty).
  const UnitInstructions& Instrs() const { return instrs_; }
  const UnitSerDes& SerDes() const { return serdes_; }
  // The encoders take one of the two collections; the translator is dropped afterwards.
  UnitInstructions TakeInstrs() { return std::move(instrs_); }
  UnitSerDes TakeSerDes() { return std::move(serdes_); }
  // The Sim road's records: per IP unit, the bytes of each SerDesInstruction in list order.
  std::map<axo::Unit, std::vector<std::vector<uint8_t>>> TakeRecords() {
    return std::move(records_);
  }

  // The IP unit of a compiler unit. On an architecture with permutator units every
  // activation unit is the permutator unit of the same index, in unit lists and semaphores.
  axo::Unit TranslateUnit(const Unit& unit) const {
    if (arch_.permutator_unit_count > 0 && unit.type == Module::ACTIVATION) {
      return axo::Unit{axo::Mod::Permutator, static_cast<uint32_t>(unit.index)};
    }
    return compile::TranslateUnit(unit);
  }

  // A decrement (m, own unit, peer unit, kind) waits on the semaphore the peer signals to
  // the own unit; an increment (m, own unit, peer unit, kind) signals the one from the own
  // unit to the peer. Values are carried over, false ones included.
  axo::SemaMap TranslateDecs(const FlagMap& decs) const { return TranslateFlags(decs, true); }
  axo::SemaMap TranslateIncs(const FlagMap& incs) const { return TranslateFlags(incs, false); }

  // The records' pack mode: the compiler's WeightPackMode value passed through.
  static axo::PackMode ToPackMode(instructions::WeightPackMode mode) {
    switch (mode) {
      case instructions::WeightPackMode::None:
        return axo::PackMode::None;
      case instructions::WeightPackMode::Index:
        return axo::PackMode::Index;
      case instructions::WeightPackMode::Mask:
        return axo::PackMode::Mask;
      case instructions::WeightPackMode::PlaneMask:
        return axo::PackMode::PlaneMask;
    }
    LOG(FATAL) << "Unknown WeightPackMode " << mode;
    return axo::PackMode::None;
  }

  // The records' memory type of a data or weight buffer; the IP writes no other kind.
  static axo::MemType ToMemType(const buffer::BufferVariant& b) {
    if (std::holds_alternative<buffer::DBuf>(b)) return axo::MemType::DataMem;
    if (std::holds_alternative<buffer::WBuf>(b)) return axo::MemType::WeightMem;
    LOG(FATAL) << "Unsupported IP destination memory: " << b;
    return axo::MemType::DataMem;
  }

  // Appends one record to the unit's list and the matching simulator record to its serdes
  // list (the Sim road: its bytes to the unit's record list), creating the lists for a unit not
  // seen before.
  template <typename T>
  void Enqueue(const axo::Unit& unit, T instruction, debug::Location location) {
    if (road_ == TranslatorRoad::Sim) {
      records_[unit].push_back(sim::record_io::WriteRecord(
          SerDesInstruction<S>{S(std::move(instruction)), std::move(location)}));
      return;
    }
    instrs_[unit].emplace_back(std::in_place_type<T>, instruction);
    if (road_ == TranslatorRoad::Image) return;
    serdes_[unit].push_back(SerDesInstruction<S>{S(std::move(instruction)), std::move(location)});
  }

 protected:
  // The referenced inputs are the caller's and must outlive the translator.
  TranslatorBase(const Arch& arch, const std::vector<sync::SyncInstruction>& code,
                 const BufferPlacement& buffers, const UnitAssignment& units, TranslatorRoad road)
      : arch_(arch), code_(code), buffers_(buffers), units_(units), road_(road) {}

  // Hands every instruction of the program, in order, to self.Add with its flags. A kind
  // Self has no Add for is not an instruction of this IP: the compiler built a program for
  // another target, which is fatal.
  template <typename Self>
  void TranslateProgram(Self& self) {
    for (const sync::SyncInstruction& s : code_) {
      std::visit(
          [&](const auto& instruction) {
            using T = std::decay_t<decltype(instruction)>;
            if constexpr (Translates<Self, T>) {
              self.Add(instruction, s.flags);
            } else {
              LOG(FATAL) << "Unsupported translation of instruction " << typeid(T).name()
                         << " for this IP";
            }
          },
          s.instruction);
    }
  }

  // The IP unit the compiler scheduled an instruction on.
  axo::Unit UnitOf(instructions::InstrId id) const { return TranslateUnit(units_.at(id)); }

  template <typename Kind>
  int32_t Placed(const buffer::Buffer<Kind>& b) const {
    return PlacedAddress(buffers_, b);
  }
  int32_t Placed(const buffer::BufferVariant& b) const { return PlacedAddress(buffers_, b); }
  template <typename Kind>
  int32_t PlacedOrZero(const buffer::Buffer<Kind>& b) const {
    return PlacedAddressOrZero(buffers_, b);
  }

  const Arch& arch_;
  const std::vector<sync::SyncInstruction>& code_;
  const BufferPlacement& buffers_;
  const UnitAssignment& units_;

 private:
  axo::SemaMap TranslateFlags(const FlagMap& flags, bool decrements) const {
    axo::SemaMap result;
    for (const auto& [key, value] : flags) {
      const auto& [mem, own, peer, kind] = key;
      const axo::Unit first = TranslateUnit(own);
      const axo::Unit second = TranslateUnit(peer);
      axo::Sema sema;
      sema.from = decrements ? second : first;
      sema.to = decrements ? first : second;
      sema.mem = axo::Mem{static_cast<int32_t>(mem.type), mem.index};
      sema.war = kind == sync::DepType::RAW ? 0 : 1;
      result[sema] = value;
    }
    return result;
  }

  UnitInstructions instrs_;
  UnitSerDes serdes_;
  std::map<axo::Unit, std::vector<std::vector<uint8_t>>> records_;
  TranslatorRoad road_;
};

}  // namespace orvik2c
}  // namespace nyra::compile
