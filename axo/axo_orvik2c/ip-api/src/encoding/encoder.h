// The main IP's image encoder: per-unit lists of instruction records become the program image
// the device runtimes load (ip_image.h). Every record becomes a bit string of its unit's
// instruction length, laid out by its format's field table, with the unit's flag order
// giving the `decs` and `incs` bits. Also the decoder and field printer of single
// instructions, for tests and dumps.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/flag_order.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/units.h"

namespace nyra::axo {
inline namespace orvik2c {

class Encoder {
 public:
  using Program = std::map<Unit, std::vector<IpInstructionVariant>>;

  // Validates the architecture (ValidateForIp: std::invalid_argument), then builds the flag
  // orders and the encoder of every Convolution, DepthwiseConv, LoadTile, StoreTile and Act
  // unit; a unit among these without a flag order throws std::out_of_range (so does the
  // reshaper IP's architecture, whose Act unit has none).
  explicit Encoder(const Arch& arch);
  ~Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;

  // The image of the program. A unit that is not a unit of the architecture throws
  // std::runtime_error naming it; a record on a unit without an encoder of its kind, or one
  // whose flag maps lack a semaphore of the unit's flag order, throws std::out_of_range; an
  // address list longer than its field reports on standard error and throws
  // std::runtime_error. No partial image is returned.
  std::vector<uint8_t> operator()(const Program& program) const;

  // One record as its unit emits it: InstructionLength(unit) / 32 words, rounded up.
  std::vector<uint32_t> EncodeInstruction(const Unit& unit,
                                          const IpInstructionVariant& record) const;
  // The record that `words` (one instruction of `unit`) encode, with both flag maps holding
  // every semaphore of the unit's flag order. Bits that no format of the unit has the opcode
  // of throw std::runtime_error.
  IpInstructionVariant Decode(const Unit& unit, std::span<const uint32_t> words) const;
  // Format(field=value, ...) with every field of the instruction's format.
  void PrintFields(std::ostream& os, const Unit& unit, std::span<const uint32_t> words) const;

  // Bits of every instruction of `unit`.
  uint32_t InstructionLength(const Unit& unit) const;
  const std::map<Unit, FlagOrder>& FlagOrders() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik2c
}  // namespace nyra::axo
