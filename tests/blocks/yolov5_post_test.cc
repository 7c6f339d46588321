// Tests of the YOLOv5 post-processing blocks: parameter bytes, descriptions, the fast
// logistic function, the output layout against a naive decoder, and the confidence
// threshold (read at load, so set in a child process).
#include "blocks/yolov5_post.h"
#include "support/check_failure.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/nyax_flags.h"

namespace nyra::blocks {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pixels per grid cell for heads 0, 1 and 2. A head has side / stride cells along a side, rounded
// down, so 100 rows give 12, 6 and 3.
constexpr int kStride[3] = {8, 16, 32};
// Indexed by head, anchor, then width (0) and height (1), in pixels. NaiveDecode multiplies the
// squared size terms by these, so the order must match that of kStride.
constexpr float kAnchor[3][3][2] = {{{10, 13}, {16, 30}, {33, 23}},
                                    {{30, 61}, {62, 45}, {59, 119}},
                                    {{116, 90}, {156, 198}, {373, 326}}};

// Float count of the output: 255 per cell of every head of every image.
std::size_t OutputFloats(int batch, int height, int width) {
  // Each cell carries 3 anchors of 85 floats, hence 255. For one 640x640 image the cells are 6400
  // + 1600 + 400 = 8400, which makes 8400 x 255 floats, or 25200 records of 85.
  std::size_t cells = 0;
  for (int s : kStride) cells += static_cast<std::size_t>(height / s) * (width / s);
  return static_cast<std::size_t>(batch) * 255 * cells;
}

// Element count of head k over the whole batch, used to size the inputs. The three heads together
// hold as many values as OutputFloats counts. The cast comes first so that the whole product is
// computed in size_t.
std::size_t HeadValues(int batch, int height, int width, int k) {
  return static_cast<std::size_t>(batch) * (height / kStride[k]) * (width / kStride[k]) * 255;
}

// ---- Parameter bytes ----

TEST(Yolov5PostParams, SavesTheWorkedBytes) {
  // 0xB9 opens a structure and 0x04 is its member count. Batch 1 and class count 80 (0x50) fit in
  // a single byte; 640 is 0x0280, so it takes the 16-bit prefix 0x85 and its low byte first.
  EXPECT_EQ(Yolov5Post(1, 80, 640, 640).SaveParams(),
            (Bytes{0xB9, 0x04, 0x01, 0x50, 0x85, 0x80, 0x02, 0x85, 0x80, 0x02}));
}

// The cases sit on both sides of each size boundary. -64 is still a single byte (0xC0), while -65
// needs the prefix 0x84; 128 no longer fits a signed byte and moves to 0x85, and 32768 moves to
// 0x86.
TEST(Yolov5PostParams, Int32MembersUseTheShortestLibnopForm) {
  const struct {
    int value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {-64, {0xC0}},
      {-65, {0x84, 0xBF}},
      {-128, {0x84, 0x80}},
      {128, {0x85, 0x80, 0x00}},
      {-129, {0x85, 0x7F, 0xFF}},
      {32767, {0x85, 0xFF, 0x7F}},
      {-32768, {0x85, 0x00, 0x80}},
      {32768, {0x86, 0x00, 0x80, 0x00, 0x00}},
      {-2147483647 - 1, {0x86, 0x00, 0x00, 0x00, 0x80}},
  };
  for (const auto& c : cases) {
    // Only the batch bytes vary. The header goes before them, and 80, height 1 and width 2 follow
    // as single bytes.
    Bytes want{0xB9, 0x04};
    for (std::uint8_t b : c.bytes) want.push_back(b);
    for (std::uint8_t b : {0x50, 0x01, 0x02}) want.push_back(b);
    EXPECT_EQ(Yolov5Post(c.value, 80, 1, 2).SaveParams(), want) << c.value;
    Yolov5Post loaded(0, 80, 0, 0);
    // The constructor and SaveParams accept any batch here, but LoadParams takes only 0 to 65536.
    // So 32768 loads although it needs the four-byte form, while the negative cases throw and must
    // leave batch at 0.
    if (c.value < 0 || c.value > 65536) {
      // Read, but refused as a batch.
      EXPECT_THAT([&] { loaded.LoadParams(want); },
                  ::testing::ThrowsMessage<std::invalid_argument>(::testing::StartsWith(
                      "YOLOv5 post-processing parameter batch=" + std::to_string(c.value))));
      EXPECT_EQ(loaded.batch, 0);
      continue;
    }
    loaded.LoadParams(want);
    EXPECT_EQ(loaded.batch, c.value);
  }
}

// Parameter bytes with a negative or oversized batch or image side are refused by LoadParams,
// naming the field, before an Evaluate could loop over rows that hold no cell.
TEST(Yolov5PostParams, LoadRefusesDimensionsOutOfRange) {
  struct Case {
    int batch, height, width;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {1, 2147483647, 1, "parameter height=2147483647 is outside 0..65536"},
           {1, 640, -2, "parameter width=-2 is outside 0..65536"},
           {-1, 640, 640, "parameter batch=-1 is outside 0..65536"},
           {65537, 640, 640, "parameter batch=65537 is outside 0..65536"},
       }) {
    // The constructor does not apply the range check, which lets the test produce the bad bytes
    // with SaveParams itself.
    const Bytes bytes = Yolov5Post(c.batch, 80, c.height, c.width).SaveParams();
    Yolov5Post f(1, 80, 32, 32);
    EXPECT_THAT([&] { f.LoadParams(bytes); },
                ::testing::ThrowsMessage<std::invalid_argument>("YOLOv5 post-processing " + c.text))
        << c.text;
    // A refused load must not leave some members replaced: height keeps its 32 from the
    // constructor.
    EXPECT_EQ(f.height, 32);
    Yolov5i8Post q(1, 80, 32, 32, {1, 1, 1}, {0, 0, 0});
    EXPECT_THROW(
        q.LoadParams(
            Yolov5i8Post(c.batch, 80, c.height, c.width, {1, 1, 1}, {0, 0, 0}).SaveParams()),
        std::invalid_argument)
        << c.text;
  }
  // Both ends of the range are allowed: 65536 loads as batch and height, and 0 as width.
  Yolov5Post f(1, 80, 32, 32);
  f.LoadParams(Yolov5Post(65536, 80, 65536, 0).SaveParams());
  EXPECT_EQ(f.height, 65536);
}

// A zero point at the end of the int32 range dequantises without overflow: the difference is
// taken in 64 bits.
TEST(Yolov5i8PostDecode, ExtremeZeroPointsDequantiseWithoutOverflow) {
  const int height = 32, width = 32;
  // The smallest int32 is written as a subtraction because 2147483648 does not fit an int before
  // the minus sign is applied. With q = 1, head 0 needs 1 + 2^31, which is one of the differences
  // that do not fit in 32 bits.
  const std::vector<int> zps{-2147483647 - 1, 2147483647, 0};
  std::vector<std::int8_t> heads[3];
  for (int k = 0; k < 3; ++k) heads[k].assign(HeadValues(1, height, width, k), 1);
  std::vector<float> out(OutputFloats(1, height, width));
  Yolov5i8Post(1, 80, height, width, {1e-9f, 1e-9f, 1.0f}, zps)
      .Evaluate({heads[0].data(), heads[1].data(), heads[2].data(), out.data()});
  // Head 0: (1 + 2^31) x 1e-9 is about 2.15 > the objectness logit of the default threshold.
  EXPECT_NEAR(out[4], 1.0f / (1.0f + std::exp(-2.147483649f)), 1e-3f);
}

// Six members: the four integers, then scales and zero points. 480 is 0x01E0, stored as E0 01. The
// zero points have no prefix each but form one byte string of 3 x 4 = 12 bytes, low byte first, so
// 300 (0x012C) becomes 2C 01 00 00 and -2 becomes FE FF FF FF.
TEST(Yolov5PostParams, Int8BlockAppendsScalesAsFloatArrayAndZeroPointsAsBytes) {
  const Yolov5i8Post block(1, 80, 640, 480, {0.5f, 0.25f, 1.0f}, {1, -2, 300});
  const Bytes want{0xB9, 0x06, 0x01, 0x50, 0x85, 0x80, 0x02, 0x85, 0xE0, 0x01,  // 4 ints
                   0xBA, 0x03,                                                  // 3 floats
                   0x88, 0x00, 0x00, 0x00, 0x3F,                                // 0.5
                   0x88, 0x00, 0x00, 0x80, 0x3E,                                // 0.25
                   0x88, 0x00, 0x00, 0x80, 0x3F,                                // 1
                   0xBC, 0x0C,                                                  // 12 bytes
                   0x01, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x2C, 0x01, 0x00, 0x00};
  EXPECT_EQ(block.SaveParams(), want);
}

// The receiving blocks start with different values, so a member that LoadParams skipped would
// show, except for the class count, which is 80 on both sides. Scales can be compared exactly
// because their float bits are stored unchanged.
TEST(Yolov5PostParams, BothBlocksRoundTrip) {
  const Yolov5Post f(3, 80, 320, 256);
  Yolov5Post f_loaded(1, 80, 1, 1);
  f_loaded.LoadParams(f.SaveParams());
  EXPECT_EQ(f_loaded.batch, 3);
  EXPECT_EQ(f_loaded.num_classes, 80);
  EXPECT_EQ(f_loaded.height, 320);
  EXPECT_EQ(f_loaded.width, 256);

  const Yolov5i8Post q(2, 80, 64, 96, {0.125f, 3.5f, -1.0f}, {-128, 0, 127});
  Yolov5i8Post q_loaded(1, 80, 1, 1, {1, 1, 1}, {0, 0, 0});
  q_loaded.LoadParams(q.SaveParams());
  EXPECT_EQ(q_loaded.batch, 2);
  EXPECT_EQ(q_loaded.height, 64);
  EXPECT_EQ(q_loaded.width, 96);
  EXPECT_EQ(q_loaded.scales, q.scales);
  EXPECT_EQ(q_loaded.zps, q.zps);
}

TEST(Yolov5PostParams, ReadsEveryIntegerFormLibnopAccepts) {
  // 80 as a two-byte integer, 1 as a four-byte integer, 48 as a one-byte integer; trailing
  // bytes are ignored.
  Yolov5Post block(0, 80, 0, 0);
  block.LoadParams(
      {0xB9, 0x04, 0x86, 0x01, 0x00, 0x00, 0x00, 0x85, 0x50, 0x00, 0x84, 0x30, 0x10, 0xFF, 0xFF});
  EXPECT_EQ(block.batch, 1);
  EXPECT_EQ(block.num_classes, 80);
  EXPECT_EQ(block.height, 48);
  EXPECT_EQ(block.width, 16);
}

// Expects the load to throw std::runtime_error with exactly this text. A std::invalid_argument,
// which is not derived from it, is not caught here and fails the calling test, so unreadable bytes
// stay distinct from readable but unusable parameters.
void ExpectLoadFailure(NyraBlock& block, const Bytes& bytes, const std::string& reason) {
  try {
    block.LoadParams(bytes);
    ADD_FAILURE() << "expected std::runtime_error for " << reason;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Check failed: !status.has_error() Error deserializing: " + reason);
  }
}

TEST(Yolov5PostParams, UnreadableBytesFailAndKeepTheMembers) {
  const Bytes float_bytes = Yolov5Post(1, 80, 640, 640).SaveParams();
  Yolov5i8Post q(2, 80, 32, 64, {0.5f, 0.5f, 0.5f}, {1, 2, 3});
  ExpectLoadFailure(q, float_bytes, "Invalid Member Count");

  // These bytes are 41 long: 10 for the header and integers, 2 + 15 for the scales, 2 + 12 for the
  // zero points. The offsets in the edits below depend on this layout: index 12 is the prefix of
  // the first scale, and size - 13 is the length byte of the zero points.
  Bytes q_bytes = Yolov5i8Post(1, 80, 640, 640, {1, 1, 1}, {0, 0, 0}).SaveParams();
  ExpectLoadFailure(q, Bytes(q_bytes.begin(), q_bytes.end() - 1), "Stream Error");
  Bytes odd_length = q_bytes;
  odd_length[odd_length.size() - 13] = 0x0B;  // byte-string length 11: not 3 int32 values
  ExpectLoadFailure(q, odd_length, "Invalid Container Length");
  Bytes double_scale = q_bytes;
  double_scale[12] = 0x89;  // a scale in the 8-byte float form
  ExpectLoadFailure(q, double_scale, "Unexpected Encoding Type");
  Bytes huge_length = q_bytes;
  // Drops the length byte and the 12 data bytes but keeps 0xBC. The new length uses the 64-bit
  // prefix 0x83 and equals 2^62, a multiple of 4, so it is not rejected as an odd length but
  // because the stream holds no such data.
  huge_length.resize(huge_length.size() - 13);
  huge_length.insert(huge_length.end(), {0x83, 0, 0, 0, 0, 0, 0, 0, 0x40});
  ExpectLoadFailure(q, huge_length, "Stream Error");

  // Several of the inputs above break only in the zero points, after batch 1 and 640x640 were
  // readable. The old values must survive even then, so members may not be replaced until the
  // whole input has been read.
  EXPECT_EQ(q.batch, 2);
  EXPECT_EQ(q.height, 32);
  EXPECT_EQ(q.width, 64);
  EXPECT_EQ(q.scales, (std::vector<float>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(q.zps, (std::vector<std::int32_t>{1, 2, 3}));

  Yolov5Post f(1, 80, 640, 640);
  // 0xBA is the array prefix, where a structure (0xB9) is required. The next input stops after the
  // prefix 0x85, before its two data bytes.
  ExpectLoadFailure(f, {0xBA, 0x04}, "Unexpected Encoding Type");
  ExpectLoadFailure(f, {0xB9, 0x04, 0x01, 0x50, 0x85}, "Stream Error");
  ExpectLoadFailure(f, {}, "Stream Error");
  ExpectLoadFailure(f, q_bytes, "Invalid Member Count");
  EXPECT_EQ(f.height, 640);
}

// These parameters are well formed but unusable: a class count other than 80, or a number of
// scales or zero points other than 3. Constructor and LoadParams both answer with
// std::invalid_argument, and a failed load keeps the old members.
TEST(Yolov5PostParams, RejectsParametersTheDecodingCannotUse) {
  EXPECT_THROW(Yolov5Post(1, 81, 640, 640), std::invalid_argument);
  EXPECT_THROW(Yolov5i8Post(1, 1, 640, 640, {1, 1, 1}, {0, 0, 0}), std::invalid_argument);
  EXPECT_THROW(Yolov5i8Post(1, 80, 640, 640, {1, 1}, {0, 0, 0}), std::invalid_argument);
  EXPECT_THROW(Yolov5i8Post(1, 80, 640, 640, {1, 1, 1}, {0, 0, 0, 0}), std::invalid_argument);

  Yolov5Post f(1, 80, 640, 640);
  // 0x51 is 81, so the bytes parse and only the class count is refused.
  EXPECT_THROW(f.LoadParams({0xB9, 0x04, 0x01, 0x51, 0x02, 0x02}), std::invalid_argument);
  EXPECT_EQ(f.num_classes, 80);
  EXPECT_EQ(f.height, 640);
  Yolov5i8Post q(1, 80, 8, 8, {1, 1, 1}, {0, 0, 0});
  // One scale (1.0) and one zero point (0), each in a valid encoding, so the failure comes from
  // the count.
  EXPECT_THROW(q.LoadParams({0xB9, 0x06, 0x01, 0x50, 0x02, 0x02, 0xBA, 0x01, 0x88, 0, 0, 0x80, 0x3F,
                             0xBC, 0x04, 0, 0, 0, 0}),
               std::invalid_argument);
  EXPECT_EQ(q.scales.size(), 3u);
  EXPECT_EQ(q.height, 8);
}

TEST(Yolov5PostDescription, NamesTheParameters) {
  std::ostringstream f, q;
  f << Yolov5Post(1, 80, 640, 480);
  q << Yolov5i8Post(2, 80, 320, 640, {0.5f, 0.0125f, 1.0f}, {1, -2, 3});
  EXPECT_EQ(f.str(), "[YOLOv5Post: batch=1, num_classes=80, img_resolution=(640x480)]");
  EXPECT_EQ(q.str(),
            "[YOLOv5i8Post: img_resolution=(320x640), batch=2, scales=[0.5, 0.0125, 1], "
            "zps=[1, -2, 3]]");
}

// ---- The logistic function ----

// The five steps, written out again independently.
float ReferenceSigmoid(float x) {
  float y = x * 0.721347511f;
  int i = static_cast<int>(std::trunc(y));
  float f = y - static_cast<float>(i);
  float a = f * f * 0.276281267f + 1.44269502f;
  float b = f * f * 0.0313877687f * f + f;
  std::uint32_t bits;
  const float sum = a + b;
  std::memcpy(&bits, &sum, 4);
  // A float's exponent starts at bit 23, so adding i x 2^24 raises it by 2i and multiplies the sum
  // by 2^(2i). A negative i wraps in unsigned arithmetic and lowers the exponent instead.
  bits += static_cast<std::uint32_t>(i) * 16777216u;
  float r;
  std::memcpy(&r, &bits, 4);
  return r / (r - (b - a));
}

// The decimal literals must round to precisely these floats; a constant off by one bit could break
// the bitwise comparisons with ReferenceSigmoid.
TEST(FastSigmoid, ConstantsHaveTheirBitPatterns) {
  EXPECT_EQ(std::bit_cast<std::uint32_t>(0.721347511f), 0x3F38AA3Bu);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(0.276281267f), 0x3E8D74BDu);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(1.44269502f), 0x3FB8AA3Bu);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(0.0313877687f), 0x3D009076u);
}

TEST(FastSigmoid, EqualsTheFiveStepsBitForBitOverItsRange) {
  EXPECT_EQ(FastSigmoid(0.0f), 0.5f);
  EXPECT_EQ(FastSigmoid(-0.0f), 0.5f);
  // Every 509th bit pattern of the non-negative floats up to 87, both signs.
  const std::uint32_t limit = std::bit_cast<std::uint32_t>(87.0f);
  // Bit patterns of non-negative floats rise with their values, so this walks from 0 towards 87 in
  // about 2.2 million steps. ASSERT stops at the first mismatch. The step does not land on 87
  // itself, which is why the ends are checked separately below.
  for (std::uint32_t bits = 0; bits <= limit; bits += 509) {
    for (float x : {std::bit_cast<float>(bits), -std::bit_cast<float>(bits)}) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(FastSigmoid(x)),
                std::bit_cast<std::uint32_t>(ReferenceSigmoid(x)))
          << "x = " << x;
    }
  }
  for (float x : {87.0f, -87.0f, 1.0f, -1.0f, 1e-30f, 86.99999f}) {
    EXPECT_EQ(FastSigmoid(x), ReferenceSigmoid(x)) << x;
  }
  // The comparisons above only show that two versions of the same formula agree; this one ties the
  // result to the true logistic function.
  EXPECT_NEAR(FastSigmoid(1.0f), 1.0 / (1.0 + std::exp(-1.0)), 1e-4);
}

// ReferenceSigmoid has no clamp, so arguments beyond 87 are compared with the result at the limit.
// NaN must pass through the clamp rather than turn into one of the limits.
TEST(FastSigmoid, ClampsArgumentsBeyond87) {
  EXPECT_EQ(FastSigmoid(1000.0f), FastSigmoid(87.0f));
  EXPECT_EQ(FastSigmoid(-1000.0f), FastSigmoid(-87.0f));
  EXPECT_EQ(FastSigmoid(std::numeric_limits<float>::infinity()), FastSigmoid(87.0f));
  EXPECT_TRUE(std::isnan(FastSigmoid(std::numeric_limits<float>::quiet_NaN())));
}

// ---- Decoding ----

// A naive decoder written from the output layout; `keep` picks the kept anchors.
template <class In, class Dequantise>
void NaiveDecode(int batch, int height, int width, const std::vector<const In*>& heads, float* out,
                 float logit, Dequantise dq, bool normalise) {
  std::size_t start = 0;
  for (int b = 0; b < batch; ++b) {
    for (int k = 0; k < 3; ++k) {
      const int gh = height / kStride[k], gw = width / kStride[k];
      for (int a = 0; a < 3; ++a)
        for (int y = 0; y < gh; ++y)
          for (int x = 0; x < gw; ++x) {
            // Input is ordered by cell, with the three anchors of a cell side by side; output is
            // ordered by anchor, then row, then column. In head 0 of a 32x32 image, anchor 1 at y
            // = 0, x = 2 is read from 2 x 255 + 85 = 595 and written to record 16 + 2 = 18, at
            // float 1530.
            const In* v = heads[k] + static_cast<std::size_t>(b) * gh * gw * 255 +
                          static_cast<std::size_t>(y * gw + x) * 255 + a * 85;
            float* r = out + start + static_cast<std::size_t>(a * gh * gw + y * gw + x) * 85;
            // Written as a negated "greater" so that a value equal to the logit, and also NaN, is
            // dropped. With a logit of minus infinity every finite value is kept.
            if (!(dq(k, v[4]) > logit)) {
              r[4] = 0.0f;
              continue;
            }
            float s[85];
            for (int c = 0; c < 85; ++c) s[c] = FastSigmoid(dq(k, v[c]));
            // The literal 0.5 is a double, so the offset and the stride are applied in double and
            // rounded to float once. Doing this in float could change the last bit. With s = 0.5
            // and x = 0 the result is (1 - 0.5 + 0) x 8 = 4, the centre of the first cell.
            r[0] = static_cast<float>((double(s[0] + s[0]) - 0.5 + x) * kStride[k]);
            r[1] = static_cast<float>((double(s[1] + s[1]) - 0.5 + y) * kStride[k]);
            // s = 0.5 gives 0.5 x 2 = 1 times the anchor, and s near 1 gives almost four times.
            // The grouping of the factors matters for the bitwise comparison.
            r[2] = s[2] * (s[2] * 4.0f) * kAnchor[k][a][0];
            r[3] = s[3] * (s[3] * 4.0f) * kAnchor[k][a][1];
            for (int c = 4; c < 85; ++c) r[c] = s[c];
            if (normalise) {
              r[0] /= float(width);
              r[1] /= float(height);
              r[2] /= float(width);
              r[3] /= float(height);
            }
          }
      // Advances across heads and images alike, so the output holds all three heads of image 0
      // before those of image 1, although each input head is contiguous over the batch.
      start += static_cast<std::size_t>(gh) * gw * 255;
    }
  }
}

// buffers points into the storage of heads, so this object must outlive the Evaluate call. Moving
// it keeps the pointers valid; a copy would still point at the original's data.
struct FloatHeads {
  std::vector<std::vector<float>> heads;
  std::vector<void*> buffers;
};

// The fixed seed makes failures repeatable. out is only stored as the fourth buffer: the caller
// owns it and must not resize it before Evaluate.
FloatHeads RandomFloatHeads(int batch, int height, int width, float* out, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  FloatHeads h;
  for (int k = 0; k < 3; ++k) {
    h.heads.emplace_back(HeadValues(batch, height, width, k));
    for (auto& v : h.heads.back()) v = dist(gen);
  }
  h.buffers = {h.heads[0].data(), h.heads[1].data(), h.heads[2].data(), out};
  return h;
}

// Fill for output buffers before decoding. A float that still holds it afterwards was not written,
// which shows both skipped fields and writes past the end.
constexpr float kUnwritten = -7.0f;

TEST(Yolov5PostDecode, EqualsANaiveDecoderOnTruncatedGrids) {
  // 100 rows give grids of 12, 6 and 3 rows; two images.
  const int batch = 2, height = 100, width = 72;
  // One float more than the decoder needs serves as a guard against writing too far.
  std::vector<float> out(OutputFloats(batch, height, width) + 1, kUnwritten);
  std::vector<float> want(out.size(), kUnwritten);
  const FloatHeads h = RandomFloatHeads(batch, height, width, out.data(), 1);
  Yolov5Post(batch, 80, height, width).Evaluate(h.buffers);
  // The naive decoder keeps every anchor here, so the test also needs a threshold in force that
  // drops none of these random values.
  NaiveDecode<float>(
      batch, height, width, {h.heads[0].data(), h.heads[1].data(), h.heads[2].data()}, want.data(),
      -std::numeric_limits<float>::infinity(), [](int, float v) { return v; }, false);
  EXPECT_EQ(std::memcmp(out.data(), want.data(), out.size() * sizeof(float)), 0);
  EXPECT_EQ(out.back(), kUnwritten);
}

TEST(Yolov5PostDecode, A640ImageGives25200RecordsOfZeroHeads) {
  const int height = 640, width = 640;
  ASSERT_EQ(OutputFloats(1, height, width), 25200u * 85u);
  std::vector<float> heads[3];
  for (int k = 0; k < 3; ++k) heads[k].assign(HeadValues(1, height, width, k), 0.0f);
  std::vector<float> out(25200 * 85 + 1, kUnwritten);
  Yolov5Post(1, 80, height, width)
      .Evaluate({heads[0].data(), heads[1].data(), heads[2].data(), out.data()});
  // Runs on across heads without a reset, which checks the record order head, anchor, row, column
  // as well as the values.
  std::size_t record = 0;
  for (int k = 0; k < 3; ++k) {
    const int g = height / kStride[k];
    for (int a = 0; a < 3; ++a)
      for (int y = 0; y < g; ++y)
        for (int x = 0; x < g; ++x, ++record) {
          const float* r = out.data() + record * 85;
          // σ(0) = 0.5: the centre of the cell, the anchor's own size.
          ASSERT_EQ(r[0], x * kStride[k] + 0.5f * kStride[k]) << record;
          ASSERT_EQ(r[1], y * kStride[k] + 0.5f * kStride[k]) << record;
          ASSERT_EQ(r[2], kAnchor[k][a][0]) << record;
          ASSERT_EQ(r[3], kAnchor[k][a][1]) << record;
          for (int c = 4; c < 85; ++c) ASSERT_EQ(r[c], 0.5f) << record << " " << c;
        }
  }
  EXPECT_EQ(record, 25200u);
  EXPECT_EQ(out.back(), kUnwritten);
}

// The buffers are far smaller than one 640x640 image needs, so with batch 0 neither block may
// touch them as if an image were present.
TEST(Yolov5PostDecode, BatchZeroWritesNothing) {
  float out[4] = {kUnwritten, kUnwritten, kUnwritten, kUnwritten};
  float head = 0.0f;
  Yolov5Post(0, 80, 640, 640).Evaluate({&head, &head, &head, out});
  Yolov5i8Post(0, 80, 640, 640, {1, 1, 1}, {0, 0, 0}).Evaluate({&head, &head, &head, out});
  for (float v : out) EXPECT_EQ(v, kUnwritten);
}

struct Int8Heads {
  std::vector<std::vector<std::int8_t>> q;
  std::vector<std::vector<float>> dequantised;
};

// Gives the same heads twice, raw and as floats. The difference is taken in integers and then
// multiplied by the scale, as the int8 block must do for bitwise equality: with zero point -3 and
// scale 0.05, q = 17 becomes 20 x 0.05 = 1.
Int8Heads RandomInt8Heads(int batch, int height, int width, const std::vector<float>& scales,
                          const std::vector<int>& zps, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(-128, 127);
  Int8Heads h;
  for (int k = 0; k < 3; ++k) {
    h.q.emplace_back(HeadValues(batch, height, width, k));
    h.dequantised.emplace_back(h.q.back().size());
    for (std::size_t i = 0; i < h.q[k].size(); ++i) {
      h.q[k][i] = static_cast<std::int8_t>(dist(gen));
      h.dequantised[k][i] = static_cast<float>(h.q[k][i] - zps[k]) * scales[k];
    }
  }
  return h;
}

TEST(Yolov5i8PostDecode, EqualsTheFloatDecodeOfTheDequantisedHeadsOverTheImageSize) {
  const int batch = 2, height = 96, width = 160;
  const std::vector<float> scales{0.05f, 0.1f, 0.025f};
  const std::vector<int> zps{-3, 0, 12};
  const Int8Heads h = RandomInt8Heads(batch, height, width, scales, zps, 2);
  std::vector<float> q_out(OutputFloats(batch, height, width) + 1, kUnwritten);
  std::vector<float> f_out(q_out.size(), kUnwritten);
  Yolov5i8Post(batch, 80, height, width, scales, zps)
      .Evaluate({const_cast<std::int8_t*>(h.q[0].data()), const_cast<std::int8_t*>(h.q[1].data()),
                 const_cast<std::int8_t*>(h.q[2].data()), q_out.data()});
  Yolov5Post(batch, 80, height, width)
      .Evaluate({const_cast<float*>(h.dequantised[0].data()),
                 const_cast<float*>(h.dequantised[1].data()),
                 const_cast<float*>(h.dequantised[2].data()), f_out.data()});
  // The float block writes pixels, so its boxes are divided here; the guard float is left out of
  // the record count. A dropped anchor would make the outputs differ, since its fill would be
  // divided in f_out but not in q_out, so this test also relies on a threshold that drops none.
  for (std::size_t r = 0; r < (q_out.size() - 1) / 85; ++r) {
    float* f = f_out.data() + r * 85;
    f[0] /= float(width);
    f[1] /= float(height);
    f[2] /= float(width);
    f[3] /= float(height);
  }
  EXPECT_EQ(std::memcmp(q_out.data(), f_out.data(), q_out.size() * sizeof(float)), 0);
  EXPECT_EQ(q_out.back(), kUnwritten);
}

TEST(Yolov5i8PostDecode, ZeroPointGivesTheFloatZeroRecordOverTheImageSize) {
  const int height = 64, width = 128;
  const std::vector<int> zps{5, -7, 100};
  std::vector<std::int8_t> heads[3];
  for (int k = 0; k < 3; ++k) {
    // Each value equals its head's zero point, so it dequantises to 0 whatever the scale and the
    // logistic function gives 0.5. The first box is then centred at 4 pixels, with the anchor's
    // own size of 10x13.
    heads[k].assign(HeadValues(1, height, width, k), static_cast<std::int8_t>(zps[k]));
  }
  std::vector<float> out(OutputFloats(1, height, width));
  Yolov5i8Post(1, 80, height, width, {0.3f, 0.2f, 0.1f}, zps)
      .Evaluate({heads[0].data(), heads[1].data(), heads[2].data(), out.data()});
  // First record of head 0: cell (0, 0), anchor 0.
  EXPECT_EQ(out[0], 4.0f / width);
  EXPECT_EQ(out[1], 4.0f / height);
  EXPECT_EQ(out[2], 10.0f / width);
  EXPECT_EQ(out[3], 13.0f / height);
  EXPECT_EQ(out[4], 0.5f);
}

// GoogleTest runs suites whose names end in DeathTest before the others.
class Yolov5DeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Yolov5DeathTest, EvaluateNeedsFourBuffers) {
  float x = 0.0f;
  // Each buffer is a single float, so the count must be checked before any head is read.
  EXPECT_CHECK_FAILURE(Yolov5Post(1, 80, 32, 32).Evaluate({&x, &x, &x}), "buffers.size\\(\\) == 4");
}

// ---- The confidence threshold, read from the environment at load ----

// Runs `check` in a child process started with NYRA_BLOCKS_YOLOV5_CONF_THRESHOLD=value;
// the child exits 0 when the check holds.
class Yolov5Threshold : public ::testing::Test {
 protected:
  // The threadsafe style starts the test program afresh for the child, so its load-time
  // initialisation sees the variable set by the test. A plain fork would inherit the threshold
  // already read by the parent.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Keeps the value from reaching children started by later tests.
  void TearDown() override { unsetenv("NYRA_BLOCKS_YOLOV5_CONF_THRESHOLD"); }
  static void SetThreshold(const char* value) {
    setenv("NYRA_BLOCKS_YOLOV5_CONF_THRESHOLD", value, 1);
  }
};

// Decodes random float heads of a small image and compares with the naive decoder at the
// logit of `threshold`; returns whether they agree and how many records were kept.
bool DecodeAgrees(float logit, std::size_t* kept) {
  // The grids are 8x12, 4x6 and 2x3, so there are 126 cells and 378 records.
  const int batch = 1, height = 64, width = 96;
  std::vector<float> out(OutputFloats(batch, height, width), kUnwritten);
  std::vector<float> want(out.size(), kUnwritten);
  const FloatHeads h = RandomFloatHeads(batch, height, width, out.data(), 3);
  Yolov5Post(batch, 80, height, width).Evaluate(h.buffers);
  NaiveDecode<float>(
      batch, height, width, {h.heads[0].data(), h.heads[1].data(), h.heads[2].data()}, want.data(),
      logit, [](int, float v) { return v; }, false);
  *kept = 0;
  // Dropped records have objectness exactly 0, so a non-zero value counts as kept. The count means
  // something only if the comparison below also holds, as an unwritten record would be counted
  // too.
  for (std::size_t r = 0; r < out.size() / 85; ++r) *kept += out[r * 85 + 4] != 0.0f;
  return std::memcmp(out.data(), want.data(), out.size() * sizeof(float)) == 0;
}

bool ZeroKeepsEveryAnchor() {
  std::size_t kept = 0;
  // Checking the flag first shows that the environment value reached this process. The order of
  // the && operands also matters because DecodeAgrees must fill kept before it is compared.
  return flags::kBlocksYolov5ConfThreshold == 0.0f &&
         DecodeAgrees(-std::numeric_limits<float>::infinity(), &kept) &&
         kept == OutputFloats(1, 64, 96) / 85;
}

bool OneDropsEveryAnchor() {
  std::vector<float> out(OutputFloats(1, 64, 96), kUnwritten);
  const FloatHeads h = RandomFloatHeads(1, 64, 96, out.data(), 4);
  Yolov5Post(1, 80, 64, 96).Evaluate(h.buffers);
  bool ok = flags::kBlocksYolov5ConfThreshold == 1.0f;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Index 4 of each 85-float record is the objectness. It must be 0, and the other 84 floats
    // must still hold the fill.
    ok = ok && out[i] == (i % 85 == 4 ? 0.0f : kUnwritten);
  }
  return ok;
}

bool EqualObjectnessIsDropped() {
  // The float quotient t / (1 - t), its logarithm in double, rounded to float.
  const float logit = static_cast<float>(std::log(static_cast<double>(0.25f / (1.0f - 0.25f))));
  std::size_t kept = 0;
  // Requiring some but not all of the 378 records to be kept makes sure that the random data
  // exercises both outcomes.
  bool ok = flags::kBlocksYolov5ConfThreshold == 0.25f && DecodeAgrees(logit, &kept) && kept > 0 &&
            kept < OutputFloats(1, 64, 96) / 85;
  // Head 2 of a 32x32 image is one cell: anchor 0 at the logit, anchor 1 just above it,
  // anchor 2 just below.
  std::vector<float> h0(4 * 4 * 255, -100.0f), h1(2 * 2 * 255, -100.0f), h2(255, 0.0f),
      out(21 * 255);
  h2[4] = logit;
  h2[85 + 4] = std::nextafter(logit, 1.0f);
  h2[170 + 4] = std::nextafter(logit, -10.0f);
  Yolov5Post(1, 80, 32, 32).Evaluate({h0.data(), h1.data(), h2.data(), out.data()});
  const float* block2 = out.data() + 20 * 255;
  ok = ok && block2[4] == 0.0f && block2[85 + 4] > 0.0f && block2[170 + 4] == 0.0f;
  // The int8 block compares the dequantised value (q - zp) * scale.
  std::vector<std::int8_t> q0(4 * 4 * 255, -128), q1(2 * 2 * 255, -128), q2(255, 0);
  // With zero point 0 and q = 1 the dequantised value is the scale itself, so a scale equal to the
  // logit hits the threshold exactly, and the next float above it must be kept.
  q2[4] = 1;
  Yolov5i8Post(1, 80, 32, 32, {1.0f, 1.0f, logit}, {0, 0, 0})
      .Evaluate({q0.data(), q1.data(), q2.data(), out.data()});
  ok = ok && block2[4] == 0.0f;
  Yolov5i8Post(1, 80, 32, 32, {1.0f, 1.0f, std::nextafter(logit, 1.0f)}, {0, 0, 0})
      .Evaluate({q0.data(), q1.data(), q2.data(), out.data()});
  ok = ok && block2[4] > 0.0f;
  return ok;
}

TEST_F(Yolov5Threshold, ZeroKeepsEveryAnchor) {
  SetThreshold("0");
  // The check runs in the child, and its result reaches the parent only as the exit code: 0 if it
  // holds, 1 if not.
  EXPECT_EXIT(std::exit(ZeroKeepsEveryAnchor() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(Yolov5Threshold, OneDropsEveryAnchorAndWritesOnlyTheObjectness) {
  SetThreshold("1");
  EXPECT_EXIT(std::exit(OneDropsEveryAnchor() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(Yolov5Threshold, AnObjectnessEqualToTheLogitIsDropped) {
  // 0.25 is exact in binary, so the flag can be compared with 0.25f without rounding concerns.
  SetThreshold("0.25");
  EXPECT_EXIT(std::exit(EqualObjectnessIsDropped() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nyra::blocks
