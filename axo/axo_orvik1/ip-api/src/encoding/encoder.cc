// Laying instruction streams out into the first-generation IP image and reading them back.
#include "axo/axo_orvik1/ip-api/src/encoding/encoder.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "axo/axo_orvik1/ip-api/src/encoding/unit_encoder.h"
#include "axo/axo_orvik2c/ip-api/src/arch_math.h"

namespace nyra::axo::orvik1 {
namespace {

// The header region and the end of every stream are rounded up to this size, so the image length
// stays a multiple of it and the next stream can start at the current end.
constexpr uint32_t kPage = 4096;

// Writes the least significant byte first whatever the host's byte order: 0x1000 is stored as 00
// 10 00 00. The image must already reach past `at + 3`, since nothing here grows it.
void PutWord(std::vector<uint8_t>& image, std::size_t at, uint32_t word) {
  for (int b = 0; b < 4; ++b) image[at + b] = static_cast<uint8_t>(word >> (8 * b));
}

// Reads back what PutWord stores, without a bounds check: callers compare the image's size first.
uint32_t GetWord(const std::vector<uint8_t>& image, std::size_t at) {
  uint32_t word = 0;
  for (int b = 0; b < 4; ++b) word |= uint32_t{image[at + b]} << (8 * b);
  return word;
}

// Gives order.size() for a unit that is not in the list, which the encoder tests before it writes
// a header slot.
std::size_t PlaceOf(const std::vector<Unit>& order, const Unit& unit) {
  return static_cast<std::size_t>(std::find(order.begin(), order.end(), unit) - order.begin());
}

// Words of an instruction of `length` bits: one per 32 bits, at least one.
uint32_t WordsPerInstruction(uint32_t length) { return (length + 31) / 32; }

}  // namespace

// Two header words per unit, rounded up in bits and then turned into bytes: 9 units of 32-bit
// words on a 512-bit bus take 576 bits, rounded to 1024, so 128 bytes.
uint32_t HeaderBytes(const Arch& arch) {
  const int64_t units = static_cast<int64_t>(GetOrderedUnits(arch).size());
  return static_cast<uint32_t>(RoundUpTo(units * 2 * arch.header_word_bits, arch.axi_data_width) /
                               8);
}

Encoder::Encoder(const Arch& arch) : impl_(std::make_unique<UnitEncoders>(arch)) {}
Encoder::~Encoder() = default;

std::vector<uint8_t> Encoder::operator()(
    const std::map<Unit, std::vector<Orvik1Instruction>>& code) const {
  const std::vector<Unit>& order = impl_->ordered_units();
  std::vector<uint8_t> image(RoundUpTo(HeaderBytes(impl_->arch()), kPage), 0);
  // Streams lie in the map's key order while header slots follow `order`; the offset stored in the
  // slot links the two. A unit missing from `code` keeps a zero pair.
  for (const auto& [unit, instructions] : code) {
    std::vector<uint32_t> words;
    for (const Orvik1Instruction& instruction : instructions) {
      const auto [bits, length] = impl_->Encode(unit, instruction);
      for (uint32_t off = 0; off < length; off += 32) {
        // GetBits refuses to read beyond kMaxInstructionBits, so the padding words past it are
        // written as 0.
        words.push_back(off < kMaxInstructionBits ? static_cast<uint32_t>(GetBits(bits, off, 32))
                                                  : 0);
      }
    }
    const std::size_t place = PlaceOf(order, unit);
    // Only a key with an empty list gets this far: with an instruction in the list, Encode has
    // already thrown for such a unit.
    if (place == order.size()) {
      std::ostringstream os;
      os << "The image has no header slot for " << unit << ", which is no unit of the architecture";
      throw std::invalid_argument(os.str());
    }
    const std::size_t start = image.size();
    CHECK_LT(start + 4 * words.size(), std::size_t{1} << 31) << "image of 2^31 bytes or more";
    // With start 4096 and three words the end is 4108, so the image grows to 8192. An empty list
    // adds no page, and its slot holds count 0.
    image.resize(RoundUpTo(static_cast<int64_t>(start + 4 * words.size()), kPage), 0);
    for (std::size_t w = 0; w < words.size(); ++w) PutWord(image, start + 4 * w, words[w]);
    PutWord(image, 8 * place, static_cast<uint32_t>(start));
    PutWord(image, 8 * place + 4, static_cast<uint32_t>(instructions.size()));
  }
  return image;
}

// The image does not describe its architecture, so `arch` must be the one it was encoded for.
Decoder::Decoder(const Arch& arch) : impl_(std::make_unique<UnitEncoders>(arch)) {}
Decoder::~Decoder() = default;

std::map<Unit, std::vector<Orvik1Instruction>> Decoder::operator()(
    const std::vector<uint8_t>& image) const {
  const std::vector<Unit>& order = impl_->ordered_units();
  if (image.size() < 8 * order.size()) {
    throw std::invalid_argument("The image of " + std::to_string(image.size()) +
                                " bytes is too short for the header of " +
                                std::to_string(order.size()) + " units");
  }
  std::map<Unit, std::vector<Orvik1Instruction>> code;
  for (std::size_t place = 0; place < order.size(); ++place) {
    const Unit& unit = order[place];
    const uint32_t start = GetWord(image, 8 * place);
    const uint32_t count = GetWord(image, 8 * place + 4);
    // A unit encoded with an empty list therefore does not reappear as a key.
    if (count == 0) continue;
    const uint32_t words = WordsPerInstruction(impl_->At(unit).instruction_length);
    // Computed in 64 bits because the header's values are arbitrary: a count of 2^28 at 4 words
    // each would wrap to 0 bytes in 32 bits.
    if (uint64_t{start} + uint64_t{count} * words * 4 > image.size()) {
      std::ostringstream os;
      os << "The stream of " << unit << " (" << count << " instructions at byte " << start
         << ") runs past the image's " << image.size() << " bytes";
      throw std::invalid_argument(os.str());
    }
    std::vector<Orvik1Instruction>& list = code[unit];
    for (uint32_t i = 0; i < count; ++i) {
      InstructionBits bits;
      // Stops where SetBits would refuse; the words skipped are the encoder's zero padding.
      for (uint32_t w = 0; w < words && 32 * w < kMaxInstructionBits; ++w) {
        SetBits(bits, 32 * w, 32, GetWord(image, start + 4 * (i * words + w)));
      }
      list.push_back(impl_->Decode(unit, bits));
    }
  }
  return code;
}

}  // namespace nyra::axo::orvik1
