// The exact integer convolution in plain C++ for processors without AVX2: four 32-bit lanes per
// vector, each the sum of a pair of 16-bit products, modulo 2^32 as the vector forms compute it.
#include <cstdint>
#include <cstring>

#include "interpreter/quantized_conv_kernel_internal.h"

namespace nyra::execute::quantized_ops::conv_kernel {
namespace {

struct Ops {
  static constexpr int kLanes = kGenericForm.lanes;
  static constexpr int kPixels = kGenericForm.pixels;
  static constexpr int kDepth = 2;
  using Input = std::int16_t;
  using Weight = std::int16_t;
  static const Input* InputOf(const Job& j) { return j.input; }
  static const Weight* WeightsOf(const Job& j) { return j.weights; }
  // Lane l holds one 32-bit sum, or a pair of 16-bit values (low half first) before MulAddPairs.
  struct Reg {
    std::uint32_t v[kLanes];
  };
  static Reg Zero() { return Reg{}; }
  static Reg Load(const std::int16_t* p) {
    Reg r;
    std::memcpy(r.v, p, sizeof(r.v));
    return r;
  }
  static Reg Broadcast(const std::int16_t* p) {
    std::uint32_t pair;
    std::memcpy(&pair, p, sizeof(pair));
    Reg r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = pair;
    return r;
  }
  static std::int32_t Low(std::uint32_t pair) { return static_cast<std::int16_t>(pair & 0xFFFFu); }
  static std::int32_t High(std::uint32_t pair) { return static_cast<std::int16_t>(pair >> 16); }
  static Reg MulAddPairs(Reg w, Reg x) {
    Reg r;
    for (int l = 0; l < kLanes; ++l) {
      r.v[l] = static_cast<std::uint32_t>(Low(w.v[l]) * Low(x.v[l])) +
               static_cast<std::uint32_t>(High(w.v[l]) * High(x.v[l]));
    }
    return r;
  }
  static Reg Add(Reg a, Reg b) {
    Reg r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = a.v[l] + b.v[l];
    return r;
  }
  static void Store(std::int32_t* p, Reg v) { std::memcpy(p, v.v, sizeof(v.v)); }
};

#include "interpreter/quantized_conv_kernel_body.h"
#include "interpreter/quantized_conv_tiles_body.h"

}  // namespace

void RunGeneric(const Job& job) { RunJob(job); }
void RunDepthwiseGeneric(const DepthwiseJob& job) { Depthwise(job); }
void InputTilesFourGeneric(const FourTilesJob& job, std::int64_t ty, std::int16_t* across) {
  InputTilesFour(job, ty, across);
}
void OutputTilesFourGeneric(const FourTilesJob& job, std::int64_t o, std::uint32_t* y) {
  OutputTilesFour(job, o, y);
}

}  // namespace nyra::execute::quantized_ops::conv_kernel
