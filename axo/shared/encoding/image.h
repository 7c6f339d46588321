// The image of a generic or first-generation IP program: a header of (offset, count) word
// pairs, one per unit in the order of GetOrderedUnits, padded to 4096 bytes, then one stream of
// fixed-length instruction words per unit, each starting on a 4096-byte page. All words are
// little-endian. Templates over a plug-in's encoding traits (see unit_encoder.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "axo/shared/encoding/arch_math.h"
#include "axo/shared/encoding/field_table.h"
#include "axo/shared/encoding/flag_order.h"
#include "axo/shared/encoding/unit_encoder.h"

namespace nyra::axo::encoding {

namespace image_internal {

inline constexpr uint32_t kPage = 4096;

inline void PutWord(std::vector<uint8_t>& image, std::size_t at, uint32_t word) {
  for (int b = 0; b < 4; ++b) image[at + b] = static_cast<uint8_t>(word >> (8 * b));
}

inline uint32_t GetWord(const std::vector<uint8_t>& image, std::size_t at) {
  uint32_t word = 0;
  for (int b = 0; b < 4; ++b) word |= uint32_t{image[at + b]} << (8 * b);
  return word;
}

template <typename Unit>
std::size_t PlaceOf(const std::vector<Unit>& order, const Unit& unit) {
  return static_cast<std::size_t>(std::find(order.begin(), order.end(), unit) - order.begin());
}

// Words of an instruction of `length` bits: one per 32 bits, at least one.
inline uint32_t WordsPerInstruction(uint32_t length) { return (length + 31) / 32; }

}  // namespace image_internal

// The header region's length in bytes: the units' word pairs rounded up to whole AXI words.
template <typename U, typename Arch>
uint32_t HeaderBytes(const Arch& arch) {
  const int64_t units = static_cast<int64_t>(GetOrderedUnits<U>(arch).size());
  return static_cast<uint32_t>(RoundUpTo(units * 2 * arch.header_word_bits, arch.axi_data_width) /
                               8);
}

// Per-unit instruction lists into the image. The per-unit encoders are built once, by the
// constructor, which throws std::out_of_range ("map::at") for a unit without dependencies.
template <typename RS>
class Encoder {
 public:
  using Unit = typename RS::Units::Unit;
  using Instruction = typename RS::Instruction;

  template <typename Arch>
  explicit Encoder(const Arch& arch) : impl_(arch) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // The image of the lists, streams in ascending unit order. An instruction of a kind its
  // unit does not run, or of a unit of no encoder, throws std::out_of_range ("map::at"); an
  // address list longer than its field, std::invalid_argument. A key with an empty list that is
  // not a unit of the architecture throws std::invalid_argument.
  std::vector<uint8_t> operator()(const std::map<Unit, std::vector<Instruction>>& code) const {
    using namespace image_internal;
    const std::vector<Unit>& order = impl_.ordered_units();
    std::vector<uint8_t> image(RoundUpTo(HeaderBytes<typename RS::Units>(impl_.arch()), kPage), 0);
    for (const auto& entry : code) {
      const Unit& unit = entry.first;
      const std::vector<Instruction>& instructions = entry.second;
      std::vector<uint32_t> words;
      for (const Instruction& instruction : instructions) {
        const auto [bits, length] = impl_.Encode(unit, instruction);
        for (uint32_t off = 0; off < length; off += 32) {
          words.push_back(off < kMaxInstructionBits ? static_cast<uint32_t>(GetBits(bits, off, 32))
                                                    : 0);
        }
      }
      const std::size_t place = PlaceOf(order, unit);
      if (place == order.size()) {
        std::ostringstream os;
        os << "The image has no header slot for ";
        PrintUnit(os, unit) << ", which is no unit of the architecture";
        throw std::invalid_argument(os.str());
      }
      const std::size_t start = image.size();
      CHECK_LT(start + 4 * words.size(), std::size_t{1} << 31) << "image of 2^31 bytes or more";
      image.resize(RoundUpTo(static_cast<int64_t>(start + 4 * words.size()), kPage), 0);
      for (std::size_t w = 0; w < words.size(); ++w) PutWord(image, start + 4 * w, words[w]);
      PutWord(image, 8 * place, static_cast<uint32_t>(start));
      PutWord(image, 8 * place + 4, static_cast<uint32_t>(instructions.size()));
    }
    return image;
  }

 private:
  UnitEncoders<RS> impl_;
};

// An image back to its per-unit lists: every unit with a non-zero count in the header, its
// instructions decoded from their fields. For tests and fake devices. Throws
// std::invalid_argument for an image too short for its header or a stream.
template <typename RS>
class Decoder {
 public:
  using Unit = typename RS::Units::Unit;
  using Instruction = typename RS::Instruction;

  template <typename Arch>
  explicit Decoder(const Arch& arch) : impl_(arch) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  std::map<Unit, std::vector<Instruction>> operator()(const std::vector<uint8_t>& image) const {
    using namespace image_internal;
    const std::vector<Unit>& order = impl_.ordered_units();
    if (image.size() < 8 * order.size()) {
      throw std::invalid_argument("The image of " + std::to_string(image.size()) +
                                  " bytes is too short for the header of " +
                                  std::to_string(order.size()) + " units");
    }
    std::map<Unit, std::vector<Instruction>> code;
    for (std::size_t place = 0; place < order.size(); ++place) {
      const Unit& unit = order[place];
      const uint32_t start = GetWord(image, 8 * place);
      const uint32_t count = GetWord(image, 8 * place + 4);
      if (count == 0) continue;
      const uint32_t words = WordsPerInstruction(impl_.At(unit).instruction_length);
      if (uint64_t{start} + uint64_t{count} * words * 4 > image.size()) {
        std::ostringstream os;
        os << "The stream of ";
        PrintUnit(os, unit) << " (" << count << " instructions at byte " << start
                            << ") runs past the image's " << image.size() << " bytes";
        throw std::invalid_argument(os.str());
      }
      std::vector<Instruction>& list = code[unit];
      for (uint32_t i = 0; i < count; ++i) {
        InstructionBits bits;
        for (uint32_t w = 0; w < words && 32 * w < kMaxInstructionBits; ++w) {
          SetBits(bits, 32 * w, 32, GetWord(image, start + 4 * (i * words + w)));
        }
        list.push_back(impl_.Decode(unit, bits));
      }
    }
    return code;
  }

 private:
  UnitEncoders<RS> impl_;
};

}  // namespace nyra::axo::encoding
