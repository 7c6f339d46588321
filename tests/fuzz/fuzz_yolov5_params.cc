// Fuzzing harness of the YOLOv5 blocks' parameter bytes: the first byte chooses the float or
// the int8 block, the rest goes to LoadParams. Bytes the block accepts are evaluated on buffers
// of the sizes the parameters give, when those stay small.
#include <cstdint>
#include <vector>

#include "blocks/yolov5_post.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::int64_t kMaxValues = std::int64_t{1} << 22;

// Evaluates `block` on zeroed heads of element type T and an output of the sizes its members
// give, unless they exceed kMaxValues.
template <typename T>
void Evaluate(const nyra::blocks::Yolov5Post& block) {
  std::int64_t cells[3];
  std::int64_t total = 0;
  const int strides[3] = {8, 16, 32};
  for (int k = 0; k < 3; ++k) {
    const std::int64_t rows = block.height / strides[k], cols = block.width / strides[k];
    cells[k] = rows > 0 && cols > 0 ? rows * cols : 0;
    total += cells[k];
  }
  const std::int64_t batch = block.batch > 0 ? block.batch : 0;
  if (batch * total * 255 > kMaxValues) return;
  std::vector<std::vector<T>> heads;
  for (int k = 0; k < 3; ++k) heads.emplace_back(static_cast<std::size_t>(batch * cells[k] * 255));
  std::vector<float> out(static_cast<std::size_t>(batch * total * 255));
  block.Evaluate({heads[0].data(), heads[1].data(), heads[2].data(), out.data()});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nyra;
  if (size == 0) return 0;
  const std::vector<std::uint8_t> params(data + 1, data + size);
  if (data[0] % 2 == 0) {
    blocks::Yolov5Post block(1, 80, 32, 32);
    if (fuzz::Refuses([&] { block.LoadParams(params); })) return 0;
    Evaluate<float>(block);
  } else {
    blocks::Yolov5i8Post block(1, 80, 32, 32, {1.0f, 1.0f, 1.0f}, {0, 0, 0});
    if (fuzz::Refuses([&] { block.LoadParams(params); })) return 0;
    Evaluate<std::int8_t>(block);
  }
  return 0;
}
