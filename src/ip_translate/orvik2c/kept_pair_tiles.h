// The input tiles of a run's int8 whole-tile convolutions, kept converted while the data memory
// rows they were converted from are unchanged: a later convolution that reads the same rows in
// the same geometry (the convolutions of one input tile into each block of output channels, and
// each unit's share of them) reads the kept tile instead of converting it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"

namespace nyra::sim {
namespace model {
class PairTile;
}  // namespace model
inline namespace orvik2c {

class KeptPairTiles {
 public:
  KeptPairTiles();
  ~KeptPairTiles();
  KeptPairTiles(const KeptPairTiles&) = delete;
  KeptPairTiles& operator=(const KeptPairTiles&) = delete;

  // The kept tile of `c`, or an empty one that the caller fills with c's conversion from the
  // memory as it is now (in place of the least recently read tile when every entry holds one).
  // The tile is looked up by every field of `c` the conversion reads; the reference lasts until
  // the next call.
  std::optional<model::PairTile>& For(const axo::Convolution& c);

  // Drops every tile whose rows may lie in the data memory rows
  // [a, a + (height - 1) × pitch + width) of some address a of `addresses`; every tile when such
  // a stretch passes 2^32 (the unsigned addresses of the writes wrap).
  void Written(const std::vector<uint32_t>& addresses, uint64_t height, uint64_t width,
               uint64_t pitch);
  // Drops every tile.
  void Forget();

  // The tiles held.
  size_t held() const;

 private:
  struct Key {
    uint32_t input_addr, input_height, input_width, input_stride, top_pad, left_pad;
    uint32_t kernel_height, kernel_width, x_stride, y_stride, output_height, output_width;
    uint32_t zero_point;
    bool signed_input;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Set;

  std::unique_ptr<Set> set_;
};

}  // namespace orvik2c
}  // namespace nyra::sim
