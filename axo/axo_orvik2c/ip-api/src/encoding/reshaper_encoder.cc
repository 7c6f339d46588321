// The reshaper IP's encoder: one unit encoder per unit kind, record routing and the image.
#include "axo/axo_orvik2c/ip-api/src/encoding/reshaper_encoder.h"

#include <sstream>
#include <stdexcept>
#include <utility>
#include <variant>

#include "axo/axo_orvik2c/ip-api/src/encoding/dma_formats.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/field_table.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/ip_image.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/permutator_formats.h"

namespace nyra::axo {
inline namespace orvik2c {
namespace {

constexpr Unit kTileLoad{Mod::LoadTile, 0};
constexpr Unit kTileStore{Mod::StoreTile, 0};
constexpr Unit kWeightLoad{Mod::LoadWeight, 0};
constexpr Unit kPermutator{Mod::Permutator, 0};

const Arch& RequireReshaper(const Arch& arch) {
  if (!arch.is_reshaper) throw std::runtime_error("Call with Reshaper IP Arch only");
  return arch;
}

}  // namespace

class ReshaperEncoder::Impl {
 public:
  explicit Impl(const Arch& arch)
      : arch_(RequireReshaper(arch)), flag_orders_(ModuleFlagOrder(arch_)) {
    tile_load_.emplace(kTileLoad,
                       LoadDmaInstructionEncoder(arch_, kTileLoad, flag_orders_.at(kTileLoad)));
    tile_store_.emplace(kTileStore,
                        StoreDmaInstructionEncoder(arch_, kTileStore, flag_orders_.at(kTileStore)));
    weight_load_.emplace(kWeightLoad, LoadDmaInstructionEncoder(
                                          arch_, kWeightLoad, flag_orders_.at(kWeightLoad), true));
    permutator_.emplace(kPermutator, RunReshaperInstructionEncoder(arch_, kPermutator,
                                                                   flag_orders_.at(kPermutator)));
  }

  std::vector<uint32_t> Encode(const Unit& unit,
                               const std::vector<ReshaperInstructionVariant>& records) const {
    std::vector<uint32_t> words;
    for (const ReshaperInstructionVariant& record : records) {
      std::visit(
          [&](const auto& r) {
            const auto& encoder = EncoderFor(unit, r);
            const InstructionBits bits = encoder.Encode(r);
            words.insert(words.end(), bits.words.begin(),
                         bits.words.begin() + (encoder.length() + 31) / 32);
          },
          record);
    }
    return words;
  }

  uint32_t InstructionLength(const Unit& unit) const {
    switch (unit.type) {
      case Mod::LoadTile:
        return tile_load_.at(unit).length();
      case Mod::StoreTile:
        return tile_store_.at(unit).length();
      case Mod::LoadWeight:
        return weight_load_.at(unit).length();
      case Mod::Permutator:
        return permutator_.at(unit).length();
      case Mod::Convolution:
      case Mod::DepthwiseConv:
      case Mod::Act:
        break;
    }
    std::ostringstream os;
    os << unit << " is not a unit of the reshaper IP";
    throw std::out_of_range(os.str());
  }

  const Arch& arch() const { return arch_; }
  const std::map<Unit, FlagOrder>& flag_orders() const { return flag_orders_; }

 private:
  const RunReshaperInstructionEncoder& EncoderFor(const Unit& unit, const RunReshaper&) const {
    return permutator_.at(unit);
  }
  const StoreDmaInstructionEncoder& EncoderFor(const Unit& unit, const MatMulStoreTile&) const {
    return tile_store_.at(unit);
  }
  // A load into the weight memory is the weight-load unit's.
  const LoadDmaInstructionEncoder& EncoderFor(const Unit& unit, const MatMulLoadTile& r) const {
    return r.dest_mem_type == MemType::WeightMem ? weight_load_.at(unit) : tile_load_.at(unit);
  }

  Arch arch_;
  std::map<Unit, FlagOrder> flag_orders_;
  std::map<Unit, LoadDmaInstructionEncoder> tile_load_;
  std::map<Unit, StoreDmaInstructionEncoder> tile_store_;
  std::map<Unit, LoadDmaInstructionEncoder> weight_load_;
  std::map<Unit, RunReshaperInstructionEncoder> permutator_;
};

ReshaperEncoder::ReshaperEncoder(const Arch& arch) : impl_(std::make_unique<Impl>(arch)) {}
ReshaperEncoder::~ReshaperEncoder() = default;
ReshaperEncoder::ReshaperEncoder(ReshaperEncoder&&) noexcept = default;
ReshaperEncoder& ReshaperEncoder::operator=(ReshaperEncoder&&) noexcept = default;

std::vector<uint8_t> ReshaperEncoder::operator()(const Program& program) const {
  return BuildIpImage(
      impl_->arch(), program,
      [&](const Unit& unit, const std::vector<ReshaperInstructionVariant>& records) {
        return impl_->Encode(unit, records);
      });
}

std::vector<uint32_t> ReshaperEncoder::Encode(
    const Unit& unit, const std::vector<ReshaperInstructionVariant>& records) const {
  return impl_->Encode(unit, records);
}

uint32_t ReshaperEncoder::InstructionLength(const Unit& unit) const {
  return impl_->InstructionLength(unit);
}

const std::map<Unit, FlagOrder>& ReshaperEncoder::FlagOrders() const {
  return impl_->flag_orders();
}

}  // namespace orvik2c
}  // namespace nyra::axo
