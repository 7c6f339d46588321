// The reshaper IP's image encoder: per-unit lists of its three record kinds become the image
// of ip_image.h over the reshaper's four units (Permutator 0, LoadTile 0, StoreTile 0,
// LoadWeight 0). Each unit's list is encoded on its own, every record at its unit's
// instruction length, and then copied into the image.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/flag_order.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/units.h"

namespace nyra::axo {
inline namespace orvik2c {

class ReshaperEncoder {
 public:
  using Program = std::map<Unit, std::vector<ReshaperInstructionVariant>>;

  // Throws std::runtime_error "Call with Reshaper IP Arch only" unless `is_reshaper` is set;
  // otherwise builds the flag orders and the encoders of the four units, the tile-load and
  // weight-load ones holding the load layouts with their own address widths.
  explicit ReshaperEncoder(const Arch& arch);
  ~ReshaperEncoder();
  ReshaperEncoder(ReshaperEncoder&&) noexcept;
  ReshaperEncoder& operator=(ReshaperEncoder&&) noexcept;

  // The image of the program. A unit that is not one of the four throws std::runtime_error
  // naming it. A record goes to the encoder of its kind: RunReshaper to the permutator's,
  // MatMulStoreTile to the tile-store unit's, MatMulLoadTile to the weight-load unit's when
  // it loads into the weight memory and to the tile-load unit's otherwise; a list whose unit
  // is not that one throws std::out_of_range, as does a flag map lacking a semaphore of the
  // unit's flag order. An address list longer than its field reports on standard error and
  // throws std::runtime_error. No partial image is returned.
  std::vector<uint8_t> operator()(const Program& program) const;

  // The words of one unit's list, records one after the other, each InstructionLength(unit)
  // / 32 words long.
  std::vector<uint32_t> Encode(const Unit& unit,
                               const std::vector<ReshaperInstructionVariant>& records) const;

  // Bits of every instruction of `unit`; std::out_of_range for a unit without an encoder.
  uint32_t InstructionLength(const Unit& unit) const;
  const std::map<Unit, FlagOrder>& FlagOrders() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik2c
}  // namespace nyra::axo
