// The resampling kernel, written once on the element type, and the float32 upsampling operator.
#include "interpreter/fp_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <glog/logging.h>

#include "base/user_error.h"
#include "interpreter/execute_util.h"
#include "interpreter/fp_ops_internal.h"

namespace nyra::execute::interpreter {
namespace {

// How an output index becomes a source coordinate. For an axis of 2 inputs and 4 outputs,
// kAlignCorners gives 0, 0.33, 0.67, 1 (first and last samples coincide), kHalfPixel gives -0.25,
// 0.25, 0.75, 1.25 (pixel centres are mapped) and kAsymmetric gives 0, 0.5, 1, 1.5.
enum class CoordMode { kAlignCorners = 0, kHalfPixel = 1, kAsymmetric = 2 };
enum class Method { kBilinear = 0, kNearest = 1 };

// Built on first use (thread-safe static initialisation) and only read afterwards.
const std::map<std::string, CoordMode>& CoordTransModeMap() {
  // The ordered map also fixes the order in which CheckUpsamplingTexts lists the known names:
  // align_corners, asymmetric, half_pixel.
  static const std::map<std::string, CoordMode> table{
      {"align_corners", CoordMode::kAlignCorners},
      {"half_pixel", CoordMode::kHalfPixel},
      {"asymmetric", CoordMode::kAsymmetric},
  };
  return table;
}

const std::map<std::string, Method>& UpsamplingMethodMap() {
  // "linear" and "bilinear" are two spellings of the same kernel; both interpolate over height and
  // width.
  static const std::map<std::string, Method> table{
      {"linear", Method::kBilinear},
      {"bilinear", Method::kBilinear},
      {"nearest_neighbor", Method::kNearest},
  };
  return table;
}

// The source coordinate of every output index along one axis.
std::vector<float> SourceCoordinates(CoordMode mode, std::int64_t in_len, std::int64_t out_len,
                                     float scale) {
  // A negative length must become 0 before the cast, which would otherwise turn it into a huge
  // size. Upsample calls this before its own test for empty outputs, so such lengths can arrive
  // here.
  std::vector<float> src(static_cast<std::size_t>(out_len > 0 ? out_len : 0));
  // align_corners with one output position would divide by zero; it reads position 0.
  const float ratio =
      out_len > 1 ? static_cast<float>(in_len - 1) / static_cast<float>(out_len - 1) : 0.0f;
  for (std::int64_t i = 0; i < out_len; ++i) {
    float& x = src[static_cast<std::size_t>(i)];
    switch (mode) {
      case CoordMode::kAlignCorners:
        x = static_cast<float>(i) * ratio;
        break;
      case CoordMode::kHalfPixel:
        // Evaluated in double and rounded to float once at the end, so moving the arithmetic to
        // float can change the result bits. When enlarging, the first coordinates are negative:
        // scale 0.5 at index 0 gives -0.25, which the index helpers clamp later.
        x = static_cast<float>((static_cast<double>(i) + 0.5) * static_cast<double>(scale) - 0.5);
        break;
      case CoordMode::kAsymmetric:
        x = static_cast<float>(i) * scale;
        break;
    }
  }
  return src;
}

std::int64_t ClampIndex(std::int64_t i, std::int64_t len) {
  // Needs len >= 1: with len 0 the upper bound wins and the result is -1, which is no valid index.
  return std::min(std::max<std::int64_t>(i, 0), len - 1);
}

// The source index of each output position for nearest-neighbour sampling.
std::vector<std::int64_t> NearestIndices(const std::vector<float>& src, CoordMode mode,
                                         std::int64_t in_len) {
  std::vector<std::int64_t> index(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    // std::round takes halves away from zero, so an aligned coordinate of 2.5 picks 3. The other
    // modes round down: -0.25 becomes -1, and the clamp on the next line brings it back to 0.
    const float picked = mode == CoordMode::kAlignCorners ? std::round(src[i]) : std::floor(src[i]);
    index[i] = ClampIndex(static_cast<std::int32_t>(picked), in_len);
  }
  return index;
}

// Both neighbours and the fraction of each output position for bilinear sampling; the fraction
// is taken before the neighbours are clamped.
struct LinearTap {
  // Lower and upper are already clamped, so they can be used as indices directly. At a border they
  // may be the same sample, and then the fraction has no effect on finite values.
  std::int64_t lower;
  std::int64_t upper;
  float fraction;
};

std::vector<LinearTap> LinearTaps(const std::vector<float>& src, std::int64_t in_len) {
  std::vector<LinearTap> taps(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    // floor, not the bare cast, which truncates toward zero: -0.25 must give lower -1 and fraction
    // 0.75, where truncation would give 0 and a negative fraction.
    const std::int32_t lower = static_cast<std::int32_t>(std::floor(src[i]));
    // The sum is widened to 64 bits before adding 1, so the largest int32 cannot overflow. With
    // in_len 2, coordinate 1.25 gives lower 1, upper 2 clamped to 1, and fraction 0.25.
    taps[i] = {ClampIndex(lower, in_len), ClampIndex(std::int64_t{lower} + 1, in_len),
               src[i] - static_cast<float>(lower)};
  }
  return taps;
}

// One bilinear output from its four neighbours: horizontal first, then vertical.
inline float Interpolate(float p00, float p01, float p10, float p11, float dx, float dy) {
  // The form (b - a) * t + a returns a exactly when t is 0 and the values are finite. Rewriting it
  // as a weighted sum may change result bits.
  const float top = (p01 - p00) * dx + p00;
  const float bottom = (p11 - p10) * dx + p10;
  return (bottom - top) * dy + top;
}

// Chosen by overload when Upsample runs on bf16. Both fractions are converted to bf16 first, so
// every difference, product and sum goes through the bf16 operators instead of being computed in
// float and converted once.
inline brain_float::bf16 Interpolate(brain_float::bf16 p00, brain_float::bf16 p01,
                                     brain_float::bf16 p10, brain_float::bf16 p11, float dx,
                                     float dy) {
  const brain_float::bf16 bx(dx, true);
  const brain_float::bf16 by(dy, true);
  const brain_float::bf16 top = p00 + (p01 - p00) * bx;
  const brain_float::bf16 bottom = p10 + (p11 - p10) * bx;
  return top + (bottom - top) * by;
}

// Works on dense N, C, H, W buffers, one H x W plane at a time. Sampling positions depend only on
// the axis, so they are tabulated once for rows and once for columns and shared by all planes.
// Input and output must not overlap, because input samples are read again after output has been
// written.
template <typename T>
void Upsample(T* output, const T* input, const ir::Shape& in_shape, const ir::Shape& out_shape,
              const std::string& method_str, const std::string& coordinate_transformation_mode) {
  const auto& coord_trans_mode_map = CoordTransModeMap();
  const auto& upsampling_method_map = UpsamplingMethodMap();
  // The texts come from the host's graph: refused before any output is written.
  if (!coord_trans_mode_map.contains(coordinate_transformation_mode)) {
    FailCheck("coord_trans_mode_map.contains(coordinate_transformation_mode)",
              "Unsupported coordinate transformation mode: " + coordinate_transformation_mode);
  }
  if (!upsampling_method_map.contains(method_str)) {
    FailCheck("upsampling_method_map.contains(method_str)",
              "Unsupported upsampling method: " + method_str);
  }
  const CoordMode mode = coord_trans_mode_map.at(coordinate_transformation_mode);
  const Method method = upsampling_method_map.at(method_str);

  const auto in_dims = GetShapeDim(in_shape);
  const auto out_dims = GetShapeDim(out_shape);
  const std::int64_t c_in = std::get<1>(in_dims);
  const std::int64_t h_in = std::get<2>(in_dims);
  const std::int64_t w_in = std::get<3>(in_dims);
  const std::int64_t n_out = std::get<0>(out_dims);
  const std::int64_t c_out = std::get<1>(out_dims);
  const std::int64_t h_out = std::get<2>(out_dims);
  const std::int64_t w_out = std::get<3>(out_dims);
  // Input over output, the inverse of the enlargement: 2 rows to 4 gives 0.5. A zero output extent
  // yields no usable scale, but SourceCoordinates then has no index to apply it to.
  const float scale_h = static_cast<float>(h_in) / static_cast<float>(h_out);
  const float scale_w = static_cast<float>(w_in) / static_cast<float>(w_out);
  const std::vector<float> x_src = SourceCoordinates(mode, w_in, w_out, scale_w);
  const std::vector<float> y_src = SourceCoordinates(mode, h_in, h_out, scale_h);
  // Must stay ahead of the index tables and the loops: they divide by c_out and clamp into the
  // input, which may itself be empty when the output is.
  if (n_out <= 0 || c_out <= 0 || h_out <= 0 || w_out <= 0) return;

  const std::int64_t planes = n_out * c_out;
  const std::int64_t out_plane = h_out * w_out;
  // A plane is the unit of work, so a single plane runs serially however large it is.
  const bool parallel = planes > 1 && planes * out_plane >= kParallelWalkThreshold;
  if (method == Method::kNearest) {
    const std::vector<std::int64_t> rows = NearestIndices(y_src, mode, h_in);
    const std::vector<std::int64_t> cols = NearestIndices(x_src, mode, w_in);
    NYRA_EXECUTE_PARALLEL_FOR_IF(parallel)
    for (std::int64_t plane = 0; plane < planes; ++plane) {
      // Planes are numbered sample by sample: with c_out 3, plane 5 is sample 1, channel 2.
      const std::int64_t n = plane / c_out;
      const std::int64_t c = plane % c_out;
      const T* in = input + n * (c_in * h_in * w_in) + c * (h_in * w_in);
      // The write position is derived from the plane number, not carried over from the previous
      // plane, so iterations are independent and threads write disjoint ranges.
      T* out = output + plane * out_plane;
      for (std::int64_t j = 0; j < h_out; ++j) {
        const T* row = in + rows[static_cast<std::size_t>(j)] * w_in;
        // Samples are copied without arithmetic, so the element's bits are kept.
        for (std::int64_t i = 0; i < w_out; ++i) *out++ = row[cols[static_cast<std::size_t>(i)]];
      }
    }
    return;
  }
  const std::vector<LinearTap> rows = LinearTaps(y_src, h_in);
  const std::vector<LinearTap> cols = LinearTaps(x_src, w_in);
  NYRA_EXECUTE_PARALLEL_FOR_IF(parallel)
  for (std::int64_t plane = 0; plane < planes; ++plane) {
    const std::int64_t n = plane / c_out;
    const std::int64_t c = plane % c_out;
    const T* in = input + n * (c_in * h_in * w_in) + c * (h_in * w_in);
    T* out = output + plane * out_plane;
    for (std::int64_t j = 0; j < h_out; ++j) {
      // r holds the vertical tap and k below the horizontal one; Interpolate takes the horizontal
      // fraction first.
      const LinearTap& r = rows[static_cast<std::size_t>(j)];
      const T* top_row = in + r.lower * w_in;
      const T* bottom_row = in + r.upper * w_in;
      for (std::int64_t i = 0; i < w_out; ++i) {
        const LinearTap& k = cols[static_cast<std::size_t>(i)];
        *out++ = Interpolate(top_row[k.lower], top_row[k.upper], bottom_row[k.lower],
                             bottom_row[k.upper], k.fraction, r.fraction);
      }
    }
  }
}

}  // namespace

// Uses the same helpers and float scale as Upsample, so the indices are exactly those the nearest
// kernel reads: asymmetric from 2 to 4 gives 0, 0, 1, 1. An unknown mode makes at() throw
// std::out_of_range, and in_len must be at least 1.
std::vector<std::int64_t> NearestSourceIndices(const std::string& coordinate_transformation_mode,
                                               std::int64_t in_len, std::int64_t out_len) {
  const CoordMode mode = CoordTransModeMap().at(coordinate_transformation_mode);
  const float scale = static_cast<float>(in_len) / static_cast<float>(out_len);
  return NearestIndices(SourceCoordinates(mode, in_len, out_len, scale), mode, in_len);
}

// Only the two texts are checked on this path. The caller must ensure that N and C agree and that
// the input plane is not empty, as the UpsamplingFpImpl constructor does.
void ExecuteUpsamplingFp32(float* output, const float* input, const ir::Shape& in_shape,
                           const ir::Shape& out_shape, const std::string& method,
                           const std::string& coordinate_transformation_mode) {
  Upsample(output, input, in_shape, out_shape, method, coordinate_transformation_mode);
}

// Runs the same kernel on bf16, with the same preconditions as the float32 entry; the coordinates
// and fractions are still computed in float.
void ExecuteUpsamplingBf16(brain_float::bf16* output, const brain_float::bf16* input,
                           const ir::Shape& in_shape, const ir::Shape& out_shape,
                           const std::string& method,
                           const std::string& coordinate_transformation_mode) {
  Upsample(output, input, in_shape, out_shape, method, coordinate_transformation_mode);
}

// Rejects an unknown text with an exception that names the output tensor and the accepted
// spellings, before any evaluation is attempted.
void fp_internal::CheckUpsamplingTexts(const ir::UpsamplingFp& node) {
  const auto known = [](const auto& table) {
    std::string names;
    for (const auto& [name, value] : table) names += (names.empty() ? "" : ", ") + name;
    return names;
  };
  if (!CoordTransModeMap().contains(node.coord_mode)) {
    throw std::runtime_error("UpsamplingFp " + node.output.id +
                             ": unknown coordinate transformation mode '" + node.coord_mode +
                             "' (known: " + known(CoordTransModeMap()) + ")");
  }
  if (!UpsamplingMethodMap().contains(node.method)) {
    throw std::runtime_error("UpsamplingFp " + node.output.id + ": unknown upsampling method '" +
                             node.method + "' (known: " + known(UpsamplingMethodMap()) + ")");
  }
}

void fp_internal::CheckUpsamplingShapes(const ir::UpsamplingFp& node) {
  // The kernel indexes the input plane with the output's N and C and clamps source positions
  // into the input: both must exist for every output element.
  fp_internal::RequireRank4("UpsamplingFp", node.output.id, node.input);
  // Both rank checks come before the extents are read, since the code below indexes four of them.
  fp_internal::RequireRank4("UpsamplingFp", node.output.id, node.output);
  const auto& in = node.input.shape.shape;
  const auto& out = node.output.shape.shape;
  const bool same_planes = in[0] == out[0] && in[1] == out[1];
  const bool empty_output = node.output.shape.size == 0;
  // Input {1, 3, 0, 8} is refused for output {1, 3, 16, 16} but accepted for an empty output with
  // the same N and C, because Upsample then returns before reading any sample.
  if (!same_planes || (!empty_output && (in[2] < 1 || in[3] < 1))) {
    std::ostringstream message;
    message << "UpsamplingFp " << node.output.id << ": input " << node.input.id << " {" << in[0]
            << ", " << in[1] << ", " << in[2] << ", " << in[3] << "} cannot give output {" << out[0]
            << ", " << out[1] << ", " << out[2] << ", " << out[3]
            << "}: N and C must agree and the input plane must not be empty";
    throw std::runtime_error(message.str());
  }
}

UpsamplingFpImpl::UpsamplingFpImpl(const ir::UpsamplingFp& node,
                                   const compile::Relations& relations, BufferMap& buffers,
                                   const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  // Texts are checked before shapes, so a node wrong in both reports the text. A throw here means
  // no operator exists to evaluate.
  fp_internal::CheckUpsamplingTexts(node);
  fp_internal::CheckUpsamplingShapes(node);
}

void UpsamplingFpImpl::Evaluate() {
  const ir::UpsamplingFp& n = *node_;
  const float* input = GetChecked<const float>(n.input, bufs);
  ExecuteUpsamplingFp32(static_cast<float*>(output_data_), input, n.input.shape, n.output.shape,
                        n.method, n.coord_mode);
}

}  // namespace nyra::execute::interpreter
