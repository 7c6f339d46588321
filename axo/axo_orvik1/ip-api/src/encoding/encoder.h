// The first-generation IP image: a header of (offset, count) word pairs, one per unit in the order
// of GetOrderedUnits, padded to 4096 bytes, then one stream of fixed-length instruction words per
// unit, each starting on a 4096-byte page. All words are little-endian.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/axo_orvik1/ip-api/src/encoding/records.h"
#include "axo/axo_orvik1/ip-api/src/encoding/units.h"

namespace nyra::axo::orvik1 {

class UnitEncoders;

// Per-unit instruction lists into the image. The per-unit encoders (flag orders, layouts and
// lengths) are built once, by the constructor, which throws std::out_of_range ("map::at") for a
// unit without dependencies.
class Encoder {
 public:
  explicit Encoder(const Arch& arch);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // The image of the lists, streams in ascending unit order. An instruction of a kind its
  // unit does not run, or of a unit of no encoder, throws std::out_of_range ("map::at"); an
  // address list longer than its field, std::invalid_argument. A key with an empty list that is
  // not a unit of the architecture throws std::invalid_argument.
  std::vector<uint8_t> operator()(const std::map<Unit, std::vector<Orvik1Instruction>>& code) const;

 private:
  std::unique_ptr<UnitEncoders> impl_;
};

// An image back to its per-unit lists: every unit with a non-zero count in the header, its
// instructions decoded from their fields. For tests and fake devices. Throws
// std::invalid_argument for an image too short for its header or a stream.
class Decoder {
 public:
  explicit Decoder(const Arch& arch);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  std::map<Unit, std::vector<Orvik1Instruction>> operator()(
      const std::vector<uint8_t>& image) const;

 private:
  std::unique_ptr<UnitEncoders> impl_;
};

// The header region's length in bytes: the units' word pairs rounded up to whole AXI words.
uint32_t HeaderBytes(const Arch& arch);

}  // namespace nyra::axo::orvik1
