// Decoding of YOLOv5 detection heads and the blocks' parameter bytes.
#include "blocks/yolov5_post.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include <glog/logging.h>
#include <nop/serializer.h>
#include <nop/structure.h>

#include "base/nop_byte_serializer.h"
#include "base/nop_utils.h"
#include "base/user_error.h"
#include "config/nyax_flags.h"

namespace nyra::blocks {
namespace {

// Turns the raw outputs of three YOLOv5 detection heads into box records in the caller's buffer,
// and saves and restores the two blocks' parameters. Both Evaluate methods run the same Decode
// template; a small functor turns a head value into a logit, which is compared with the threshold
// and, for kept anchors, passed through FastSigmoid. Parameters travel through a stored struct:
// SaveImpl copies a block into it and serializes it, while LoadImpl reads it, checks the ranges
// and rebuilds the block through its constructor, so that loaded values pass the same CheckParams
// as constructed ones.
constexpr int kHeads = 3;
constexpr int kAnchors = 3;
constexpr int kValuesPerAnchor = 85;  // 4 box values, objectness, 80 class scores
constexpr int kValuesPerCell = kAnchors * kValuesPerAnchor;
constexpr int kDecodedClasses = 80;
constexpr int kThreadsPerHead = 4;
// The largest image side and batch a block accepts: a 65536 x 65536 image already has some
// 2^26 grid cells, and the loops run over every image, head and row.
constexpr std::int32_t kMaxImageSide = 65536;
constexpr std::int32_t kMaxBatch = 65536;

constexpr float stride_ptr[kHeads] = {8.0f, 16.0f, 32.0f};
// (width, height) in pixels of the three anchors of each head.
constexpr float yolov5_anchor[kHeads * kAnchors * 2] = {
    10,  13, 16,  30,  33,  23,   // stride 8
    30,  61, 62,  45,  59,  119,  // stride 16
    116, 90, 156, 198, 373, 326,  // stride 32
};

// The objectness threshold as a logit, so the raw head value can be compared with it:
// 0 gives -inf (every anchor is kept), 1 gives +inf (none is).
float ThresholdLogit() {
  const float t = nyra::flags::kBlocksYolov5ConfThreshold;
  // Inverse of the sigmoid: t = 0.25 gives log(0.25 / 0.75), about -1.10. As the sigmoid is
  // increasing, comparing logits spares the dropped anchors its cost.
  return static_cast<float>(std::log(static_cast<double>(t / (1.0f - t))));
}

struct FloatHead {
  using Element = float;
  float operator()(int /*head*/, float v) const { return v; }
};

// Dequantises with the head's own pair: v = 10, zero point -5 and scale 0.1 give 1.5.
struct Int8Head {
  using Element = std::int8_t;
  const float* scales;
  const std::int32_t* zps;
  float operator()(int head, std::int8_t v) const {
    // The zero point is read from the parameter bytes: the difference is taken in 64 bits.
    return static_cast<float>(static_cast<std::int64_t>(v) - zps[head]) * scales[head];
  }
};

// Decodes all heads of all images into buffers[3]. With `normalise` the box values are
// divided by the image size.
template <class Dequantise>
void Decode(const Yolov5Post& p, const std::vector<void*>& buffers, Dequantise dequantise,
            bool normalise) {
  using In = typename Dequantise::Element;
  CHECK(buffers.size() == 4);
  const float logit = ThresholdLogit();
  int gh[kHeads], gw[kHeads];
  for (int k = 0; k < kHeads; ++k) {
    gh[k] = p.height / static_cast<int>(stride_ptr[k]);
    gw[k] = p.width / static_cast<int>(stride_ptr[k]);
  }
  auto* out = static_cast<float*>(buffers[3]);
  // Offset in floats of the current image and head in the output. A 640 x 640 image has 6400 +
  // 1600 + 400 = 8400 cells, thus 25200 records of 85 floats, and the next image follows directly.
  std::size_t block_start = 0;
  for (int b = 0; b < p.batch; ++b) {
    for (int k = 0; k < kHeads; ++k) {
      const int rows = gh[k], cols = gw[k];
      // A side shorter than the stride gives no cells: height 16 has 2, 1 and 0 rows. Testing the
      // signs first keeps a negative count from becoming a huge unsigned size.
      const std::size_t cells = rows > 0 && cols > 0 ? static_cast<std::size_t>(rows) * cols : 0;
      if (cells == 0) continue;
      const In* head = static_cast<const In*>(buffers[static_cast<std::size_t>(k)]) +
                       static_cast<std::size_t>(b) * cells * kValuesPerCell;
      float* block = out + block_start;
      const double stride = stride_ptr[k];
#pragma omp parallel for num_threads(kThreadsPerHead) schedule(static)
      // Each row writes the records of its own cells only, so the threads need no lock.
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
          const std::size_t cell = static_cast<std::size_t>(y) * cols + x;
          for (int a = 0; a < kAnchors; ++a) {
            // The input keeps a cell's anchors together, the output all cells of one anchor. On an
            // 80 x 80 grid, y = 1, x = 1, anchor 1 is cell 81: it reads from 81 * 255 + 85 = 20740
            // and writes at (6400 + 81) * 85 = 550885.
            const In* v = head + cell * kValuesPerCell + a * kValuesPerAnchor;
            float* record = block + (a * cells + cell) * kValuesPerAnchor;
            // Negated so that a NaN objectness, which compares false, is dropped too.
            if (!(dequantise(k, v[4]) > logit)) {
              // The other 84 values keep what the buffer held before, so a reader has to look at
              // record[4] first.
              record[4] = 0.0f;
              continue;
            }
            const float anchor_w = yolov5_anchor[(k * kAnchors + a) * 2];
            const float anchor_h = yolov5_anchor[(k * kAnchors + a) * 2 + 1];
            for (int c = 0; c < kValuesPerAnchor; ++c) {
              const float s = FastSigmoid(dequantise(k, v[c]));
              switch (c) {
                case 0:
                  // The centre can reach half a cell beyond its own on either side. A logit of 0
                  // gives s = 0.5, so x = 3 at stride 8 yields (1 - 0.5 + 3) * 8 = 28, the middle
                  // of pixels 24 to 32.
                  record[0] = static_cast<float>((static_cast<double>(s + s) - 0.5 + x) * stride);
                  break;
                case 1:
                  record[1] = static_cast<float>((static_cast<double>(s + s) - 0.5 + y) * stride);
                  break;
                case 2:
                  // (2s)^2 times the anchor: s = 0.5 gives the anchor's own width, and the factor
                  // is at most 4.
                  record[2] = s * (s * 4.0f) * anchor_w;
                  break;
                case 3:
                  record[3] = s * (s * 4.0f) * anchor_h;
                  break;
                default:
                  record[c] = s;
              }
            }
            // The divisors are nonzero here: a grid with cells needs both sides at least one
            // stride long.
            if (normalise) {
              record[0] /= static_cast<float>(p.width);
              record[1] /= static_cast<float>(p.height);
              record[2] /= static_cast<float>(p.width);
              record[3] /= static_cast<float>(p.height);
            }
          }
        }
      }
      block_start += cells * kValuesPerCell;
    }
  }
}

// The stored form of each block: its members in declaration order.
struct Yolov5PostParams {
  std::int32_t batch = 0;
  std::int32_t num_classes = 0;
  std::int32_t height = 0;
  std::int32_t width = 0;
  // The macro's order is the order of the values in the bytes, so reordering or retyping a member
  // changes how saved parameters are read.
  NOP_STRUCTURE(Yolov5PostParams, batch, num_classes, height, width);

  static Yolov5PostParams Of(const Yolov5Post& b) {
    return {b.batch, b.num_classes, b.height, b.width};
  }
  Yolov5Post Build() const { return Yolov5Post(batch, num_classes, height, width); }
};

struct Yolov5i8PostParams {
  std::int32_t batch = 0;
  std::int32_t num_classes = 0;
  std::int32_t height = 0;
  std::int32_t width = 0;
  std::vector<float> scales;
  std::vector<std::int32_t> zps;
  NOP_STRUCTURE(Yolov5i8PostParams, batch, num_classes, height, width, scales, zps);

  static Yolov5i8PostParams Of(const Yolov5i8Post& b) {
    return {b.batch, b.num_classes, b.height, b.width, b.scales, b.zps};
  }
  Yolov5i8Post Build() const {
    return Yolov5i8Post(batch, num_classes, height, width, scales,
                        std::vector<int>(zps.begin(), zps.end()));
  }
};

template <class Block>
struct StoredForm;
template <>
struct StoredForm<Yolov5Post> {
  using Type = Yolov5PostParams;
};
template <>
struct StoredForm<Yolov5i8Post> {
  using Type = Yolov5i8PostParams;
};

// Bytes that end too early read as a stream error, which is the text the blocks report.
[[noreturn]] void ThrowUnreadable(nop::ErrorStatus error) {
  FailCheck("!status.has_error()",
            "Error deserializing: " + NopErrorText(AsEarlyEndOfStream(error)));
}

// Parameter bytes come from the host: a batch or image side that is negative or beyond what the
// decoding loops can walk is refused, naming the field.
void CheckStoredDimensions(std::int32_t batch, std::int32_t height, std::int32_t width) {
  // Zero passes, as the decoding loops then have nothing to walk. The class count is left to the
  // block's constructor, which Build calls.
  const auto check = [](const char* field, std::int32_t value, std::int32_t most) {
    if (value >= 0 && value <= most) return;
    throw std::invalid_argument("YOLOv5 post-processing parameter " + std::string(field) + "=" +
                                std::to_string(value) + " is outside 0.." + std::to_string(most));
  };
  check("batch", batch, kMaxBatch);
  check("height", height, kMaxImageSide);
  check("width", width, kMaxImageSide);
}

template <class T>
void PrintList(std::ostream& os, const std::vector<T>& values) {
  os << "[";
  for (std::size_t i = 0; i < values.size(); ++i) os << (i == 0 ? "" : ", ") << values[i];
  os << "]";
}

}  // namespace

template <class Block>
std::vector<std::uint8_t> SaveImpl(const Block& block) {
  NopByteSerializer serializer;
  auto status = serializer.Write(StoredForm<Block>::Type::Of(block));
  CHECK(!status.has_error()) << "Error serializing data: " << status.GetErrorMessage();
  return serializer.Take();
}

template <class Block>
Block LoadImpl(const std::vector<std::uint8_t>& params) {
  nop::Deserializer<BoundedBufferReader> deserializer(params.data(), params.size());
  typename StoredForm<Block>::Type stored;
  auto status = deserializer.Read(&stored);
  // A failed read can leave `stored` partly filled, so the status comes before any use of its
  // fields.
  if (status.has_error()) ThrowUnreadable(status.error());
  CheckStoredDimensions(stored.batch, stored.height, stored.width);
  return stored.Build();
}

template std::vector<std::uint8_t> SaveImpl<Yolov5Post>(const Yolov5Post&);
template std::vector<std::uint8_t> SaveImpl<Yolov5i8Post>(const Yolov5i8Post&);
template Yolov5Post LoadImpl<Yolov5Post>(const std::vector<std::uint8_t>&);
template Yolov5i8Post LoadImpl<Yolov5i8Post>(const std::vector<std::uint8_t>&);

float FastSigmoid(float x) {
  // NaN would slip through both clamp comparisons, and converting it to an integer is undefined.
  if (std::isnan(x)) return x;
  // At 87, y is about 62.8 and i is 62, which adds 124 to the exponent below and still leaves a
  // finite float; a much larger input would overflow the exponent field.
  x = x < -87.0f ? -87.0f : (x > 87.0f ? 87.0f : x);
  const float y = x * std::bit_cast<float>(0x3F38AA3Bu);  // log2(e) / 2
  // Truncates toward zero, so f lies in (-1, 1). For x = 2, y is about 1.443, i is 1 and f about
  // 0.443.
  const auto i = static_cast<std::int32_t>(y);
  const float f = y - static_cast<float>(i);
  const float f2 = f * f;
  const float a = f2 * std::bit_cast<float>(0x3E8D74BDu) + std::bit_cast<float>(0x3FB8AA3Bu);
  const float b = (f2 * std::bit_cast<float>(0x3D009076u)) * f + f;
  // (a + b) / (a - b) approximates 4^f; adding i to the exponent twice over multiplies by 4^i.
  const float r = std::bit_cast<float>(std::bit_cast<std::uint32_t>(a + b) +
                                       (static_cast<std::uint32_t>(i) << 24));
  // r is about 4^y * (a - b), so this is 4^y / (4^y + 1), where 4^y equals e^x. x = 2 gives 7.39 /
  // 8.39, about 0.881; x = 0 gives b = 0 and r = a, hence 0.5.
  return r / (r - (b - a));
}

Yolov5Post::Yolov5Post(int batch, int num_classes, int height, int width)
    : batch(batch), num_classes(num_classes), height(height), width(width) {
  CheckParams();
}

void Yolov5Post::CheckParams() const {
  if (num_classes != kDecodedClasses) {
    throw std::invalid_argument(
        "YOLOv5 post-processing decodes 80 classes (85 values per "
        "anchor), not num_classes=" +
        std::to_string(num_classes));
  }
}

std::vector<std::uint8_t> Yolov5Post::SaveParams() const { return SaveImpl(*this); }

void Yolov5Post::LoadParams(const std::vector<std::uint8_t>& params) {
  // Loads into a separate block first: when the bytes are unreadable or a check throws, this block
  // keeps its old parameters.
  const Yolov5Post loaded = LoadImpl<Yolov5Post>(params);
  batch = loaded.batch;
  num_classes = loaded.num_classes;
  height = loaded.height;
  width = loaded.width;
}

void Yolov5Post::Evaluate(const std::vector<void*>& buffers) const {
  Decode(*this, buffers, FloatHead{}, false);
}

Yolov5i8Post::Yolov5i8Post(int batch, int num_classes, int height, int width,
                           const std::vector<float>& scales, const std::vector<int>& zps)
    : Yolov5Post(batch, num_classes, height, width), scales(scales), zps(zps.begin(), zps.end()) {
  // The base constructor ran only the base check, since scales and zps did not exist yet.
  CheckParams();
}

void Yolov5i8Post::CheckParams() const {
  Yolov5Post::CheckParams();
  // Int8Head indexes both arrays by head without a bounds check, so each needs exactly three
  // entries.
  if (scales.size() != kHeads || zps.size() != kHeads) {
    throw std::invalid_argument(
        "YOLOv5 int8 post-processing needs one scale and one zero point "
        "per head (3 each), got " +
        std::to_string(scales.size()) + " scales and " + std::to_string(zps.size()) +
        " zero points");
  }
}

std::vector<std::uint8_t> Yolov5i8Post::SaveParams() const { return SaveImpl(*this); }

void Yolov5i8Post::LoadParams(const std::vector<std::uint8_t>& params) {
  const Yolov5i8Post loaded = LoadImpl<Yolov5i8Post>(params);
  batch = loaded.batch;
  num_classes = loaded.num_classes;
  height = loaded.height;
  width = loaded.width;
  scales = loaded.scales;
  zps = loaded.zps;
}

void Yolov5i8Post::Evaluate(const std::vector<void*>& buffers) const {
  // The functor borrows both vectors, which must not change during the call. Unlike the float
  // block, whose boxes stay in pixels, this one writes them as fractions of the image size.
  Decode(*this, buffers, Int8Head{scales.data(), zps.data()}, true);
}

std::ostream& operator<<(std::ostream& os, const Yolov5Post& block) {
  return os << "["
            << "YOLOv5Post"
            << ": batch=" << block.batch << ", num_classes=" << block.num_classes
            << ", img_resolution=(" << block.height << "x" << block.width << ")]";
}

std::ostream& operator<<(std::ostream& os, const Yolov5i8Post& block) {
  os << "["
     << "YOLOv5i8Post"
     << ": img_resolution=(" << block.height << "x" << block.width << ")"
     << ", batch=" << block.batch << ", scales=";
  PrintList(os, block.scales);
  os << ", zps=";
  PrintList(os, block.zps);
  return os << "]";
}

}  // namespace nyra::blocks
