// The main IP's encoder: per-unit encoders by unit kind, record dispatch and the image.
#include "axo/axo_orvik2c/ip-api/src/encoding/encoder.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <variant>

#include "axo/axo_orvik2c/ip-api/src/encoding/act_unit_formats.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/conv_unit_formats.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/dma_formats.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/field_table.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/ip_image.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/ordered_units.h"

namespace nyra::axo {
// Turns instruction records into words by routing each to the encoder of its unit; the constructor
// builds these encoders from the architecture and the flag orders. Encoding picks the encoder map
// at compile time from the record's type, while decoding, printing and length queries have no
// record and switch on the unit's kind at run time. Whole programs and single instructions both go
// through EncodeList, so a record gives the same words either way. Later calls only read what the
// constructor built.
inline namespace orvik2c {
namespace {

// Indices run from 0 to count - 1, so a count of 0 adds nothing. The kind is part of the key,
// which lets two kinds fill one map. `orders.at` makes a unit without a flag order fail here,
// during construction, instead of at its first record.
template <typename E>
void AddUnits(std::map<Unit, E>& encoders, const Arch& arch,
              const std::map<Unit, FlagOrder>& orders, Mod kind, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const Unit unit{kind, static_cast<uint32_t>(i)};
    encoders.emplace(unit, E(arch, unit, orders.at(unit)));
  }
}

// The first ceil(length / 32) words of the bits.
void AppendWords(std::vector<uint32_t>& out, const InstructionBits& bits, uint32_t length) {
  // A length of 16 still takes one whole word, (16 + 31) / 32 = 1, and the maximum of 512 takes
  // 16, exactly the size of the array.
  const uint32_t count = (length + 31) / 32;
  out.insert(out.end(), bits.words.begin(), bits.words.begin() + count);
}

InstructionBits FromWords(std::span<const uint32_t> words) {
  InstructionBits bits;
  // Missing words stay zero and words beyond the array are dropped, so a span of any size is
  // accepted.
  std::copy_n(words.begin(), std::min(words.size(), bits.words.size()), bits.words.begin());
  return bits;
}

[[noreturn]] void ThrowNoEncoder(const Unit& unit) {
  std::ostringstream os;
  os << unit << " has no instruction encoder";
  throw std::runtime_error(os.str());
}

}  // namespace

class Encoder::Impl {
 public:
  explicit Impl(const Arch& arch) : arch_(arch) {
    // Runs first because the flag orders and unit counts below are taken from the same
    // architecture.
    ValidateForIp(arch_);
    flag_orders_ = ModuleFlagOrder(arch_);
    AddUnits(conv_, arch_, flag_orders_, Mod::Convolution, arch_.convolution_unit_count);
    AddUnits(conv_, arch_, flag_orders_, Mod::DepthwiseConv, arch_.depthwise_conv_unit_count);
    AddUnits(load_, arch_, flag_orders_, Mod::LoadTile, arch_.tile_load_unit_count);
    AddUnits(store_, arch_, flag_orders_, Mod::StoreTile, arch_.tile_store_unit_count);
    AddUnits(act_, arch_, flag_orders_, Mod::Act, arch_.act_unit_count);
  }

  // The record's bits and its unit's instruction length, from the encoder of the unit in the
  // map of the record's kind.
  template <typename R>
  std::pair<InstructionBits, uint32_t> Encode(const Unit& unit, const R& r) const {
    // The record type alone selects the map, so a mismatched unit is caught by the lookup: a
    // LoadTile record given for an Act unit searches load_ and throws std::out_of_range.
    if constexpr (ConvModuleInstructionEncoding::kExecutes<R>) {
      return EncodeWith(conv_.at(unit), r);
    } else if constexpr (LoadDmaInstructionEncoder::kExecutes<R>) {
      return EncodeWith(load_.at(unit), r);
    } else if constexpr (StoreDmaInstructionEncoder::kExecutes<R>) {
      return EncodeWith(store_.at(unit), r);
    } else {
      // Depends on R, so a new record kind that no encoder executes stops the build instead of
      // falling through to act_.
      static_assert(ActInstructionEncoder::kExecutes<R>, "a record kind no unit executes");
      return EncodeWith(act_.at(unit), r);
    }
  }

  std::vector<uint32_t> EncodeList(const Unit& unit,
                                   const std::vector<IpInstructionVariant>& records) const {
    std::vector<uint32_t> words;
    for (const IpInstructionVariant& record : records) {
      // The length belongs to the unit's encoder, not to the record's format, so the instructions
      // of one list all take the same number of words.
      const auto [bits, length] =
          std::visit([&](const auto& r) { return Encode(unit, r); }, record);
      AppendWords(words, bits, length);
    }
    return words;
  }

  // Calls f with the encoder of the unit, whatever its kind.
  template <typename F>
  decltype(auto) WithUnitEncoder(const Unit& unit, F&& f) const {
    // The return type is deduced from all the cases, so `f` must return the same type for every
    // encoder class. The kinds without an encoder are listed instead of using a default, and leave
    // the switch for the throw below.
    switch (unit.type) {
      case Mod::Convolution:
      case Mod::DepthwiseConv:
        return f(conv_.at(unit));
      case Mod::LoadTile:
        return f(load_.at(unit));
      case Mod::StoreTile:
        return f(store_.at(unit));
      case Mod::Act:
        return f(act_.at(unit));
      case Mod::LoadWeight:
      case Mod::Permutator:
        break;
    }
    ThrowNoEncoder(unit);
  }

  const Arch& arch() const { return arch_; }
  const std::map<Unit, FlagOrder>& flag_orders() const { return flag_orders_; }

 private:
  template <typename E, typename R>
  static std::pair<InstructionBits, uint32_t> EncodeWith(const E& encoder, const R& r) {
    return {encoder.Encode(r), encoder.length()};
  }

  // A copy, so the encoder does not depend on the lifetime of the caller's architecture.
  Arch arch_;
  std::map<Unit, FlagOrder> flag_orders_;
  std::map<Unit, ConvModuleInstructionEncoding> conv_;
  std::map<Unit, LoadDmaInstructionEncoder> load_;
  std::map<Unit, StoreDmaInstructionEncoder> store_;
  std::map<Unit, ActInstructionEncoder> act_;
};

Encoder::Encoder(const Arch& arch) : impl_(std::make_unique<Impl>(arch)) {}
// The destructor and moves are defined here because unique_ptr needs the complete Impl to delete
// it. A moved-from Encoder holds a null impl_ and may only be destroyed or assigned to.
Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

std::vector<uint8_t> Encoder::operator()(const Program& program) const {
  return BuildIpImage(impl_->arch(), program,
                      [&](const Unit& unit, const std::vector<IpInstructionVariant>& records) {
                        return impl_->EncodeList(unit, records);
                      });
}

std::vector<uint32_t> Encoder::EncodeInstruction(const Unit& unit,
                                                 const IpInstructionVariant& record) const {
  return impl_->EncodeList(unit, {record});
}

IpInstructionVariant Encoder::Decode(const Unit& unit, std::span<const uint32_t> words) const {
  const InstructionBits bits = FromWords(words);
  return impl_->WithUnitEncoder(unit, [&](const auto& encoder) {
    // Asks for the variant, not a concrete record, so that the lambda has one return type across
    // the encoder classes.
    return encoder.template Decode<IpInstructionVariant>(bits);
  });
}

void Encoder::PrintFields(std::ostream& os, const Unit& unit,
                          std::span<const uint32_t> words) const {
  const InstructionBits bits = FromWords(words);
  impl_->WithUnitEncoder(unit, [&](const auto& encoder) { encoder.PrintFields(os, bits); });
}

uint32_t Encoder::InstructionLength(const Unit& unit) const {
  return impl_->WithUnitEncoder(unit, [](const auto& encoder) { return encoder.length(); });
}

const std::map<Unit, FlagOrder>& Encoder::FlagOrders() const { return impl_->flag_orders(); }

}  // namespace orvik2c
}  // namespace nyra::axo
