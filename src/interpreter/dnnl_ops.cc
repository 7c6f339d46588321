// ReLU, max pooling and additions on oneDNN, and the routines every adapter operation uses.
#include "interpreter/dnnl_ops.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <glog/logging.h>

#include "base/thread_team.h"
#include "interpreter/dnnl_context.h"
#include "interpreter/dnnl_ops_internal.h"
#include "interpreter/dnnl_plan_cache.h"
#include "interpreter/execute_util.h"

namespace nyra::execute::dnnl_ops {
namespace {

using dnnl::algorithm;
using dnnl::memory;
using internal::BuiltPrimitive;
using internal::ElementCount;
using internal::Run;
using internal::ToDims;
using internal::Wrap;
using Tag = memory::format_tag;

// The value is checked before it indexes `type_map`, because this text is built for nodes already
// found to be malformed, whose type may be out of range.
std::string TypeName(nyra::ir::DataType type) {
  const auto value = static_cast<std::int32_t>(type);
  if (!nyra::ir::IsValidDataType(value)) return "type " + std::to_string(value);
  return std::string(nyra::ir::type_map[static_cast<std::size_t>(value)].name);
}

// A malformed node (from a host module) must not make oneDNN write past the output buffer:
// the output tensor has to hold exactly what the operation produces.
void CheckOutputFits(const nyra::ir::Tensor& output, std::int64_t count, nyra::ir::DataType type,
                     const char* operation) {
  // The count must match exactly; a larger buffer is refused as well as a smaller one.
  if (output.type == type && output.shape.size == count) return;
  std::ostringstream message;
  message << "Output tensor " << output.id << " of the " << operation << " holds "
          << output.shape.size << " elements of " << TypeName(output.type) << ", but the "
          << operation << " writes " << count << " elements of " << TypeName(type);
  throw std::runtime_error(message.str());
}

// A primitive with a dense NCHW destination of the output's extents and type.
struct CopyOutPlan {
  BuiltPrimitive primitive;
  memory::desc dst;
  memory::desc workspace;  // pooling only; zero size for inference
};

// The output tensor's buffer, which CheckOutputFits has found large enough for the destination.
void* OutputBuffer(BufferMap& buffers, const nyra::ir::Tensor& output) {
  // operator[]: an absent id gets a null entry, reported here.
  void* out_ptr = buffers[output.id];
  CHECK(out_ptr) << "Unallocated output";
  return out_ptr;
}

// The primitive writes straight into the output buffer, unless that buffer is also one of its
// sources (a node reading its own output id): then into scratch memory, copied out afterwards.
bool IsSource(const void* out_ptr, std::initializer_list<const memory*> sources) {
  for (const memory* source : sources) {
    if (source->get_data_handle() == out_ptr) return true;
  }
  return false;
}

// oneDNN computes s32 element-wise and pooling primitives in f32, which rounds values past 2^24;
// Int32 tensors (accumulators and their biases) take these exact loops instead.
constexpr std::int64_t kParallelElements = std::int64_t{1} << 15;

// Extents padded in front with ones to rank 4.
std::array<std::int64_t, 4> Rank4(const memory::dims& dims) {
  CHECK_LE(dims.size(), 4u) << "Int32 operand of rank " << dims.size();
  std::array<std::int64_t, 4> extents{1, 1, 1, 1};
  // Extents are aligned at the end, so {5, 7} becomes {1, 1, 5, 7}.
  std::copy(dims.begin(), dims.end(), extents.end() - static_cast<std::ptrdiff_t>(dims.size()));
  return extents;
}

// Element strides of a dense rank-4 buffer with logical extents `e` (N, C, H, W) in `order`.
std::array<std::int64_t, 4> Strides(const std::array<std::int64_t, 4>& e, Order order) {
  // The strides come back in N, C, H, W order whatever the memory order, so one index expression
  // serves both layouts. Extents {2, 3, 4, 5} give {60, 1, 15, 3} for NHWC and {60, 20, 5, 1} for
  // NCHW.
  if (order == Order::kNhwc) return {e[1] * e[2] * e[3], 1, e[3] * e[1], e[1]};
  return {e[1] * e[2] * e[3], e[2] * e[3], e[3], 1};
}

// `src` and `dst` may be the same buffer, as each element depends only on the one at its own
// index. Below 32768 elements the loop stays on the calling thread.
void ReLUInt32(const std::int32_t* src, std::int32_t* dst, std::int64_t count) {
  NYRA_EXECUTE_PARALLEL_FOR_IF(count >= kParallelElements)
  for (std::int64_t i = 0; i < count; ++i) dst[i] = std::max(src[i], 0);
}

// a + b, wrapping in 32 bits like the scalar addition; b broadcasts over its extents of 1.
void AddInt32(const std::int32_t* a, const memory::dims& dims_a, const std::int32_t* b,
              const memory::dims& dims_b, std::int32_t* dst, Order order) {
  // The result takes the extents of `a`, and only `b` may broadcast, so the caller has to pass the
  // full-sized operand first.
  const std::array<std::int64_t, 4> e = Rank4(dims_a);
  const std::array<std::int64_t, 4> eb = Rank4(dims_b);
  // `order` describes a true rank-4 buffer only; an operand padded up to rank 4 is walked as plain
  // row-major data. `b` is taken as NCHW in either case.
  const std::array<std::int64_t, 4> sa = Strides(e, dims_a.size() == 4 ? order : Order::kNchw);
  std::array<std::int64_t, 4> sb = Strides(eb, Order::kNchw);
  for (std::size_t d = 0; d < 4; ++d) {
    CHECK(eb[d] == e[d] || eb[d] == 1) << "Int32 addition cannot broadcast extent " << eb[d];
    // A zero stride makes each position along that axis read the same element. A bias of {1, 64,
    // 1, 1} ends up with strides {0, 1, 0, 0}, so `ib` is simply the channel number.
    if (eb[d] == 1) sb[d] = 0;
  }
  // A result written over the broadcast operand must not overwrite what is still to be read.
  std::vector<std::int32_t> b_copy;
  // No copy is needed when `a` is the destination, because each sum is written to the index its
  // `a` value was read from.
  if (b == dst) {
    b_copy.assign(b, b + ElementCount(dims_b));
    b = b_copy.data();
  }
  const std::int64_t planes = e[0] * e[1];
  NYRA_EXECUTE_PARALLEL_FOR_IF(planes * e[2] * e[3] >= kParallelElements)
  for (std::int64_t p = 0; p < planes; ++p) {
    // A plane number splits into image and channel: with 3 channels, plane 5 is image 1, channel
    // 2. With no channels there are no planes, so the division is never reached.
    const std::int64_t n = p / e[1];
    const std::int64_t c = p % e[1];
    for (std::int64_t h = 0; h < e[2]; ++h) {
      for (std::int64_t w = 0; w < e[3]; ++w) {
        const std::int64_t ia = n * sa[0] + c * sa[1] + h * sa[2] + w * sa[3];
        const std::int64_t ib = n * sb[0] + c * sb[1] + h * sb[2] + w * sb[3];
        // The sum is taken in unsigned arithmetic because signed overflow is undefined in C++:
        // 2147483647 + 1 comes out as -2147483648.
        dst[ia] = static_cast<std::int32_t>(static_cast<std::uint32_t>(a[ia]) +
                                            static_cast<std::uint32_t>(b[ib]));
      }
    }
  }
}

// Max pooling over the window's positions inside the image; padding takes no part.
void MaxPoolInt32(const std::int32_t* src, const memory::dims& src_dims, Order src_order,
                  std::int32_t* dst, const memory::dims& dst_dims, Order dst_order,
                  const nyra::ir::Padding& padding, const nyra::ir::Strides& strides, int window_h,
                  int window_w) {
  const std::array<std::int64_t, 4> ei = Rank4(src_dims);
  const std::array<std::int64_t, 4> eo = Rank4(dst_dims);
  const std::array<std::int64_t, 4> si = Strides(ei, src_order);
  const std::array<std::int64_t, 4> so = Strides(eo, dst_order);
  // The window reads source values a staged destination would still overwrite.
  std::vector<std::int32_t> src_copy;
  // Unlike an element-wise loop, a window reads several source positions and neighbouring windows
  // overlap, so pooling in place needs the source copied first.
  if (src == dst) {
    src_copy.assign(src, src + ElementCount(src_dims));
    src = src_copy.data();
  }
  const std::int64_t planes = eo[0] * eo[1];
  NYRA_EXECUTE_PARALLEL_FOR_IF(planes * eo[2] * eo[3] >= kParallelElements)
  for (std::int64_t p = 0; p < planes; ++p) {
    const std::int64_t n = p / eo[1];
    const std::int64_t c = p % eo[1];
    const std::int32_t* plane = src + n * si[0] + c * si[1];
    for (std::int64_t oh = 0; oh < eo[2]; ++oh) {
      // The window is clipped to the image on both sides. With stride 2, top padding 1 and a
      // window of 3, output row 0 starts at -1 and reads rows [0, 2). Clipping at the end covers
      // bottom padding and ceil mode alike, so the bottom and right paddings are not used.
      const std::int64_t h0 = oh * strides.h - padding.t;
      const std::int64_t h_begin = std::max<std::int64_t>(h0, 0);
      const std::int64_t h_end = std::min<std::int64_t>(h0 + window_h, ei[2]);
      for (std::int64_t ow = 0; ow < eo[3]; ++ow) {
        const std::int64_t w0 = ow * strides.w - padding.l;
        const std::int64_t w_begin = std::max<std::int64_t>(w0, 0);
        const std::int64_t w_end = std::min<std::int64_t>(w0 + window_w, ei[3]);
        // Starting from the lowest value leaves the result right for all-negative windows. A
        // window with no position inside the image yields this value itself.
        std::int32_t best = std::numeric_limits<std::int32_t>::lowest();
        for (std::int64_t h = h_begin; h < h_end; ++h) {
          for (std::int64_t w = w_begin; w < w_end; ++w) {
            best = std::max(best, plane[h * si[2] + w * si[3]]);
          }
        }
        dst[n * so[0] + c * so[1] + oh * so[2] + ow * so[3]] = best;
      }
    }
  }
}

}  // namespace

// A type outside these four fails the CHECK and never reaches oneDNN.
memory::data_type ConvertToDnnlType(nyra::ir::DataType type) {
  if (type == nyra::ir::DataType::Float32) return memory::data_type::f32;
  if (type == nyra::ir::DataType::UInt8) return memory::data_type::u8;
  if (type == nyra::ir::DataType::Int8) return memory::data_type::s8;
  CHECK(type == nyra::ir::DataType::Int32);
  return memory::data_type::s32;
}

// The returned memory refers to the buffer in the map and owns nothing, so the buffer must outlive
// each primitive run on it. An id with no entry fails the CHECK. `dims` are in logical N, C, H, W
// order even with an nhwc tag; the tag alone tells how the data lies.
memory GetDnnlInput(const BufferMap& outputs, const std::string& id, memory::dims dims,
                    memory::data_type type, memory::format_tag tag) {
  auto it = outputs.find(id);
  CHECK(it != outputs.end()) << "Input " << id << " not found";
  return memory({dims, type, tag}, CpuEngine(), it->second);
}

void ReadFromDnnlMemory(void* out_ptr, const memory& memory) {
  CHECK(out_ptr) << "Unallocated output";
  const std::size_t bytes = memory.get_desc().get_size();
  // An empty memory may have a null handle, and std::memcpy must not be given null even for zero
  // bytes.
  if (bytes != 0) std::memcpy(out_ptr, memory.get_data_handle(), bytes);
}

// Ones are added in front, so extents line up from the last: {64} beside a rank-4 operand becomes
// {1, 1, 1, 64}, which broadcasts along the width and not the channels.
void NormalizeBroadcastDims(memory::dims& a, memory::dims& b) {
  if (a.size() == b.size()) return;
  memory::dims& shorter = a.size() < b.size() ? a : b;
  const std::size_t missing = (a.size() < b.size() ? b.size() : a.size()) - shorter.size();
  shorter.insert(shorter.begin(), missing, 1);
}

// Only the extents are restated; no tensor data moves.
nyra::ir::Shape AsNchw(const nyra::ir::Shape& shape) {
  const auto extents = shape.UnpackAs<4>(nyra::ir::layout::NCHW);
  return nyra::ir::Shape(std::vector<std::int32_t>(extents.begin(), extents.end()),
                         nyra::ir::layout::NCHW);
}

// The output size is checked before the type is looked at, so it guards both the exact Int32 loop
// and the oneDNN path.
void ExecuteReLU(const nyra::ir::ReLU& node, BufferMap& buffers) {
  const memory::dims dims = ToDims(node.input.shape.shape);
  CheckOutputFits(node.output, ElementCount(dims), node.input.type, "ReLU");
  if (node.input.type == nyra::ir::DataType::Int32) {
    const auto in = buffers.find(node.input.id);
    CHECK(in != buffers.end()) << "Input " << node.input.id << " not found";
    ReLUInt32(static_cast<const std::int32_t*>(in->second),
              static_cast<std::int32_t*>(OutputBuffer(buffers, node.output)), ElementCount(dims));
    return;
  }
  const memory::data_type type = ConvertToDnnlType(node.input.type);
  // The nchw tag serves for data in any dense order, since the result at each element does not
  // depend on where its neighbours lie. Source and destination get the same descriptor, which lets
  // oneDNN run the primitive in place, so no staging is needed when a node reads its own output
  // id.
  memory src = GetDnnlInput(buffers, node.input.id, dims, type, Tag::nchw);
  memory dst = GetDnnlInput(buffers, node.output.id, dims, type, Tag::nchw);
  // The scope opens ahead of GetPlan so that both building and running the primitive happen under
  // the same team; it lasts until the function returns.
  const threads::TeamScope team(threads::BarrierTeamFor(ElementCount(dims), kElementwiseMinWork));

  PlanKey key(PlanKind::kReLU);
  key.Add(type).Add(dims);
  auto plan = GetPlan<BuiltPrimitive>(key, [&] {
    dnnl::eltwise_forward::desc desc(dnnl::prop_kind::forward_inference, algorithm::eltwise_relu,
                                     src.get_desc(), 0.0f, 0.0f);
    dnnl::eltwise_forward::primitive_desc pd(desc, UserScratchpadAttr(), CpuEngine());
    return std::make_shared<const BuiltPrimitive>(internal::Build<dnnl::eltwise_forward>(pd));
  });

  auto scratch = ThreadScratch({plan->scratchpad_bytes()});
  Run(*plan, {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}}, scratch[0]);
  // The buffers and the scratch memory are in use until the stream has finished, so the wait must
  // come before they go out of scope.
  ThreadStream().wait();
}

void ExecuteMaxPool(const nyra::ir::MaxPool2d& node, BufferMap& buffers, Order src, Order dst) {
  ExecutePoolingBase(node.input, node.output, node.padding, node.strides, node.kernel_h,
                     node.kernel_w, buffers, algorithm::pooling_max, src, dst);
}

void ExecutePoolingBase(const nyra::ir::Tensor& input, const nyra::ir::Tensor& output,
                        const nyra::ir::Padding& padding, const nyra::ir::Strides& strides,
                        int window_h, int window_w, BufferMap& buffers, const dnnl::algorithm& algo,
                        Order src_order, Order dst_order) {
  // The treatment of padding below, in the Int32 loop and in the ceil-mode adjustment, is right
  // only for a maximum. An average would have to decide whether padded positions count.
  CHECK(algo == algorithm::pooling_max);
  const memory::data_type type = ConvertToDnnlType(input.type);
  const memory::dims kernel{window_h, window_w};
  const memory::dims stride_dims{strides.h, strides.w};
  // As for convolutions, oneDNN counts an undilated window as 0.
  const memory::dims dilation{0, 0};
  const memory::dims padding_l{padding.t, padding.l};
  memory::dims padding_r{padding.b, padding.r};
  const memory::dims src_dims = ToDims(input.shape.shape);
  const memory::dims dst_dims = ToDims(output.shape.shape);
  // An output of one more row or column whose last window starts inside the input and runs
  // over its end (ceil mode): oneDNN takes the part past the end as more bottom or right
  // padding, which max pooling leaves out as it leaves out the padding.
  if (src_dims.size() == 4 && dst_dims.size() == 4) {
    for (std::size_t a = 0; a < 2; ++a) {
      // `over` is the bottom or right padding that the given output extent implies. An input of
      // 112 with kernel 3, stride 2 and no padding has 56 outputs in ceil mode: 55 * 2 + 3 - 112 =
      // 1, so the padding grows from 0 to 1. Less than the node's padding means trailing rows no
      // window reaches, which is normal, and a surplus of a whole stride or more is not one extra
      // window; both keep the node's value.
      const memory::dim over =
          (dst_dims[2 + a] - 1) * stride_dims[a] + kernel[a] - src_dims[2 + a] - padding_l[a];
      if (over > padding_r[a] && over < padding_r[a] + stride_dims[a]) padding_r[a] = over;
    }
  }
  memory src = GetDnnlInput(buffers, input.id, src_dims, type, internal::TagOf(src_order));
  // The Int32 loop gets the node's own padding and not the adjusted `padding_r`, since it clips
  // its windows itself.
  if (input.type == nyra::ir::DataType::Int32) {
    CheckOutputFits(output, ElementCount(dst_dims), input.type, "max pooling");
    MaxPoolInt32(static_cast<const std::int32_t*>(src.get_data_handle()), src_dims, src_order,
                 static_cast<std::int32_t*>(OutputBuffer(buffers, output)), dst_dims, dst_order,
                 padding, strides, window_h, window_w);
    return;
  }
  const threads::TeamScope team(threads::BarrierTeamFor(
      ElementCount(dst_dims) * std::int64_t{window_h} * window_w, kElementwiseMinWork));

  PlanKey key(PlanKind::kPooling);
  // The key takes the adjusted `padding_r`, the value the primitive is built with. Both orders are
  // part of it because they fix the layouts of source and destination.
  key.Add(type)
      .Add(src_dims)
      .Add(dst_dims)
      .Add(kernel)
      .Add(stride_dims)
      .Add(padding_l)
      .Add(padding_r)
      .Add(static_cast<std::int64_t>(algo))
      .Add(static_cast<std::int64_t>(src_order))
      .Add(static_cast<std::int64_t>(dst_order));
  auto plan = GetPlan<CopyOutPlan>(key, [&] {
    const memory::desc dst_desc(dst_dims, type, internal::TagOf(dst_order));
    dnnl::pooling_v2_forward::desc desc(dnnl::prop_kind::forward_inference, algo, src.get_desc(),
                                        dst_desc, stride_dims, kernel, dilation, padding_l,
                                        padding_r);
    dnnl::pooling_v2_forward::primitive_desc pd(desc, UserScratchpadAttr(), CpuEngine());
    return std::make_shared<const CopyOutPlan>(CopyOutPlan{
        internal::Build<dnnl::pooling_v2_forward>(pd), pd.dst_desc(), pd.workspace_desc()});
  });
  // The check runs before the output pointer is fetched or written, against the extents the
  // primitive will really produce.
  CheckOutputFits(output, ElementCount(plan->dst.dims()), input.type, "max pooling");

  void* out_ptr = OutputBuffer(buffers, output);
  const bool staged = IsSource(out_ptr, {&src});
  // Slot 0 is the staged destination, slot 1 the pooling workspace and slot 2 the primitive's
  // scratchpad. Slot 0 has zero size when the result goes straight to the output, which keeps the
  // later indices fixed.
  auto scratch = ThreadScratch({staged ? plan->dst.get_size() : 0, plan->workspace.get_size(),
                                plan->primitive.scratchpad_bytes()});
  memory dst = Wrap(plan->dst, staged ? scratch[0] : out_ptr);
  memory workspace = Wrap(plan->workspace, scratch[1]);
  Run(plan->primitive, {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}, {DNNL_ARG_WORKSPACE, workspace}},
      scratch[2]);
  ThreadStream().wait();
  // The copy has to follow the wait, because until then the staged result may be incomplete and
  // the source, which is the same buffer, may still be read.
  if (staged) ReadFromDnnlMemory(out_ptr, dst);
}

// Both operands are brought to NCHW extents first, so broadcasting compares like axes even if the
// two shapes carry different layouts.
void ExecuteAdd(const nyra::ir::AddOp& node, BufferMap& buffers) {
  ExecuteAddCommon(node.lhs.type, AsNchw(node.lhs.shape), AsNchw(node.rhs.shape), node.lhs.id,
                   node.rhs.id, node.output, buffers);
}

void ExecuteAdd(const nyra::ir::BiasAdd& node, BufferMap& buffers, Order order) {
  nyra::ir::Shape bias_shape = node.bias.shape;
  // A rank-1 bias holds one value per channel. It is placed on the channel axis here because
  // NormalizeBroadcastDims would put {64} on the width.
  if (bias_shape.rank == 1) {
    bias_shape = nyra::ir::Shape({1, bias_shape.shape[0], 1, 1}, nyra::ir::layout::NCHW);
  }
  ExecuteAddCommon(node.data.type, node.data.shape, bias_shape, node.data.id, node.bias.id,
                   node.output, buffers, order);
}

// `order` applies to the first operand and the destination; the second operand is always read as
// NCHW. For a per-channel bias the two agree, since {1, C, 1, 1} lies the same way in memory in
// both orders.
void ExecuteAddCommon(const nyra::ir::DataType& type, const nyra::ir::Shape& shape_a,
                      const nyra::ir::Shape& shape_b, const std::string& id_a,
                      const std::string& id_b, const nyra::ir::Tensor& output, BufferMap& buffers,
                      Order order) {
  const memory::data_type dnnl_type = ConvertToDnnlType(type);
  memory::dims dims_a = ToDims(shape_a.shape);
  memory::dims dims_b = ToDims(shape_b.shape);
  const memory::dims dst_dims = ToDims(AsNchw(output.shape).shape);
  NormalizeBroadcastDims(dims_a, dims_b);
  memory src_a = GetDnnlInput(buffers, id_a, dims_a, dnnl_type, internal::TagOf(order));
  memory src_b = GetDnnlInput(buffers, id_b, dims_b, dnnl_type, Tag::nchw);
  if (type == nyra::ir::DataType::Int32) {
    // The Int32 loop walks the extents of the first operand, not those of the destination. The two
    // may be written with different extents as long as they hold the same number of elements,
    // which keeps the writes within the checked output.
    if (dims_a != dst_dims) {
      CHECK_EQ(ElementCount(dims_a), ElementCount(dst_dims)) << "Int32 addition into " << output.id;
    }
    CheckOutputFits(output, ElementCount(dst_dims), type, "addition");
    AddInt32(static_cast<const std::int32_t*>(src_a.get_data_handle()), dims_a,
             static_cast<const std::int32_t*>(src_b.get_data_handle()), dims_b,
             static_cast<std::int32_t*>(OutputBuffer(buffers, output)), order);
    return;
  }
  const threads::TeamScope team(
      threads::BarrierTeamFor(ElementCount(dst_dims), kElementwiseMinWork));

  PlanKey key(PlanKind::kBinaryAdd);
  // Both operands' extents are in the key after normalization, so a rank-1 operand and the same
  // one already padded with ones share a plan.
  key.Add(dnnl_type).Add(dims_a).Add(dims_b).Add(dst_dims).Add(static_cast<std::int64_t>(order));
  auto plan = GetPlan<CopyOutPlan>(key, [&] {
    const memory::desc dst_desc(dst_dims, dnnl_type, internal::TagOf(order));
    dnnl::binary::desc desc(algorithm::binary_add, src_a.get_desc(), src_b.get_desc(), dst_desc);
    dnnl::binary::primitive_desc pd(desc, UserScratchpadAttr(), CpuEngine());
    // A binary primitive has no workspace, so that member is an empty descriptor and no scratch
    // slot is asked for.
    return std::make_shared<const CopyOutPlan>(
        CopyOutPlan{internal::Build<dnnl::binary>(pd), pd.dst_desc(), memory::desc()});
  });
  CheckOutputFits(output, ElementCount(plan->dst.dims()), type, "addition");

  void* out_ptr = OutputBuffer(buffers, output);
  // Either operand may share the output's buffer, so both are compared. In that case the sum is
  // built in scratch memory and copied over after the wait, which keeps a broadcast operand intact
  // while it is still being read.
  const bool staged = IsSource(out_ptr, {&src_a, &src_b});
  auto scratch =
      ThreadScratch({staged ? plan->dst.get_size() : 0, plan->primitive.scratchpad_bytes()});
  memory dst = Wrap(plan->dst, staged ? scratch[0] : out_ptr);
  Run(plan->primitive, {{DNNL_ARG_SRC_0, src_a}, {DNNL_ARG_SRC_1, src_b}, {DNNL_ARG_DST, dst}},
      scratch[1]);
  ThreadStream().wait();
  if (staged) ReadFromDnnlMemory(out_ptr, dst);
}

}  // namespace nyra::execute::dnnl_ops
