// The interpreter's bridge to oneDNN: ReLU, max pooling, additions, convolutions and
// deconvolutions on oneDNN's CPU primitives, reading and writing the interpreter's buffers.
//
// Every call leaves its result in the output buffer before it returns and keeps nothing of
// the caller's. Built primitives are cached across calls, keyed by everything they are built
// from (shapes, types, strides, paddings, layouts), so a repeated call skips descriptor
// creation and gives the same bits as the first. Calls on different buffers may run on
// several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "interpreter/dnnl_constant_weights.h"
#include "ir/nodes.h"
#include "ir/tensor.h"

namespace nyra::execute::dnnl_ops {

// Tensor id to the start of that tensor's buffer; owned by the interpreter.
using BufferMap = std::map<std::string, void*>;

// The order of a rank-4 operand in memory: NCHW, or channels-last (NHWC), the order in which an
// interpreter may keep activations between oneDNN operators (see interpreter/channels_last.h).
enum class Order { kNchw, kNhwc };

// ---- Common routines ----

// f32, u8, s8 and s32 for Float32, UInt8, Int8 and Int32; any other type is a fatal check.
dnnl::memory::data_type ConvertToDnnlType(nyra::ir::DataType type);

// A oneDNN memory over the buffer of tensor `id` (not copied). An id missing from the map is
// a fatal check ("Input <id> not found"); dims that the tag cannot describe throw dnnl::error.
dnnl::memory GetDnnlInput(const BufferMap& outputs, const std::string& id, dnnl::memory::dims dims,
                          dnnl::memory::data_type type, dnnl::memory::format_tag tag);

// Copies all bytes of `memory` to `out_ptr`; a null destination is a fatal check.
void ReadFromDnnlMemory(void* out_ptr, const dnnl::memory& memory);

// Puts ones in front of the shorter vector until both have the same length.
void NormalizeBroadcastDims(dnnl::memory::dims& a, dnnl::memory::dims& b);

// The shape's N, C, H and W extents (1 for letters it lacks) as a rank-4 NCHW shape.
nyra::ir::Shape AsNchw(const nyra::ir::Shape& shape);

// ---- ReLU, pooling and additions ----
//
// Operands are dense four-dimensional buffers in NCHW order. The output tensor must hold
// exactly as many elements of the operation's type as the operation writes; otherwise
// std::runtime_error names it and nothing is written.

// max(x, 0) in the input's type; the output is described with the input's extents.
void ExecuteReLU(const nyra::ir::ReLU& node, BufferMap& buffers);

// The source and destination orders default to NCHW.
void ExecuteMaxPool(const nyra::ir::MaxPool2d& node, BufferMap& buffers, Order src = Order::kNchw,
                    Order dst = Order::kNchw);

// Pooling with `algo`; only dnnl::algorithm::pooling_max is accepted (fatal check otherwise).
void ExecutePoolingBase(const nyra::ir::Tensor& input, const nyra::ir::Tensor& output,
                        const nyra::ir::Padding& padding, const nyra::ir::Strides& strides,
                        int window_h, int window_w, BufferMap& buffers, const dnnl::algorithm& algo,
                        Order src = Order::kNchw, Order dst = Order::kNchw);

// lhs + rhs, both viewed as NCHW by their layout letters; rhs extents of 1 broadcast.
void ExecuteAdd(const nyra::ir::AddOp& node, BufferMap& buffers);
// data + bias; a rank-1 bias of C values is added per channel. `order` is the order of both
// the data and the result.
void ExecuteAdd(const nyra::ir::BiasAdd& node, BufferMap& buffers, Order order = Order::kNchw);

// The body of both additions, in `type` (the first operand's type).
// `order` is that of the first operand and the result; the second is NCHW (the same for a
// broadcast per-channel operand).
void ExecuteAddCommon(const nyra::ir::DataType& type, const nyra::ir::Shape& shape_a,
                      const nyra::ir::Shape& shape_b, const std::string& id_a,
                      const std::string& id_b, const nyra::ir::Tensor& output, BufferMap& buffers,
                      Order order = Order::kNchw);

// ---- Convolutions and deconvolutions ----
//
// Operands are dense and row-major: source NCHW, weights OIHW (with groups G > 1 read as
// {G, O / G, C / G, KH, KW}), destination NCHW in the destination type. The integer
// convolution reads its source already padded ({N, C, H + t + b, W + l + r}) and pads
// nothing itself; its result is the raw int32 sum of products plus the bias.

// How the convolution's destination is described to oneDNN. Both give the same values.
enum class ConvDestination {
  kAny,    // oneDNN picks its layout (usually blocked); the result is reordered to NCHW
  kPlain,  // NCHW: the primitive writes straight into the caller's buffer
};

// kAny on processors with AVX-512 VNNI, kPlain on others.
ConvDestination DefaultConvDestination();

struct ConvOptions {
  ConvDestination destination = DefaultConvDestination();
  // When set, the weights are taken to be a constant buffer: their reordered form is kept
  // in (and reused from) this cache instead of being reordered at every call.
  ConstantWeightsCache* constant_weights = nullptr;
  // The orders of the source and destination buffers.
  Order src_order = Order::kNchw;
  Order dst_order = Order::kNchw;
};

// Float convolution with a zero bias; input, weight and output are found by id (the map's
// `at` throws std::out_of_range for a missing id).
void ExecuteConv2D(const nyra::ir::Conv2d& node, BufferMap& buffers);
void ExecuteConv2D(const nyra::ir::Conv2d& node, BufferMap& buffers, const ConvOptions& options);

// Float deconvolution with a zero bias.
void ExecuteTransConv2D(const nyra::ir::TransConv2d& node, const void* src, const void* weights,
                        void* dst);
void ExecuteTransConv2D(const nyra::ir::TransConv2d& node, const void* src, const void* weights,
                        void* dst, const ConvOptions& options);

// Integer deconvolution (s8 x s8 -> s32) with a zero bias.
void ExecuteTransConv2DInt8(const nyra::ir::QuantizedTransConv2d& node, const std::int8_t* src,
                            const std::int8_t* weights, std::int32_t* dst);
void ExecuteTransConv2DInt8(const nyra::ir::QuantizedTransConv2d& node, const std::int8_t* src,
                            const std::int8_t* weights, std::int32_t* dst,
                            const ConvOptions& options);

// Integer convolution of a pre-padded source with the caller's int32 bias; instances for
// std::uint8_t and std::int8_t sources. The source is described as s8 when the node's input
// type is Int8 and as u8 otherwise, whichever instance is called.
template <class T>
void ExecuteConv2DInt8(const nyra::ir::QuantizedConv2d& node, const T* src,
                       const std::int8_t* weights, const std::int32_t* bias, std::int32_t* dst);
template <class T>
void ExecuteConv2DInt8(const nyra::ir::QuantizedConv2d& node, const T* src,
                       const std::int8_t* weights, const std::int32_t* bias, std::int32_t* dst,
                       const ConvOptions& options);

// A step a float convolution applies to its result inside its own primitive, after the bias and
// in list order: max(x, 0), a clip to [low, high], or the addition of a residual tensor of the
// destination's shape and order.
struct ConvPostOp {
  enum class Kind { kReLU, kClip, kResidualAdd };
  Kind kind = Kind::kReLU;
  float low = 0.0f;
  float high = 0.0f;
};

// The buffers of one PreparedConv2D, which must keep their addresses while it is used.
struct PreparedConvOperands {
  const void* src = nullptr;
  const void* weights = nullptr;
  const void* bias = nullptr;  // output-channel count of floats; null: zeros
  void* dst = nullptr;
  const void* residual = nullptr;  // read by a kResidualAdd step
};

// One float convolution with its post-operations, for a caller that runs it many times on the
// same buffers: the primitive, the reorders and the memories are chosen when it is made, and
// weights taken as constant are reordered into oneDNN's layout once. The primitive reads and
// writes channels-last (NHWC) activations, unless only oneDNN's reference kernel takes them so,
// and oneDNN picks the weights' layout: the primitive and its results do not depend on the
// orders of the caller's buffers, and a channels-last buffer is read or written directly. The
// values are those of ExecuteConv2D followed by a bias addition and the steps one after the
// other, within float32 rounding. At most one kResidualAdd, and it must come before any
// activation (oneDNN's fastest kernels take it as their first post-operation); otherwise
// std::invalid_argument. Each run uses a team of threads::TeamFor for the calling thread's
// thread count at that run: the primitives are made again when the count changed since the
// last run. A run that finds no CPU free for each thread of its team (threads::CpusFreeFor)
// runs a second set made for the calling thread alone, made at the first such run, with the
// same results: as row bands of the output on a pool team of a thread per kConvMinMacs of its
// multiply-adds, up to the run's whole team and at least threads::PoolTeamFor's (with
// kParallelWalkThreshold, as the integer road's convolutions), about three bands per thread of
// at least two rows each, where RunInBands can, otherwise on the calling thread.
class PreparedConv2D {
 public:
  PreparedConv2D(const nyra::ir::Conv2d& node, const PreparedConvOperands& operands,
                 const std::vector<ConvPostOp>& post_ops, Order src_order, Order dst_order,
                 bool constant_weights);
  ~PreparedConv2D();
  PreparedConv2D(const PreparedConv2D&) = delete;
  PreparedConv2D& operator=(const PreparedConv2D&) = delete;

  void Run();

  // Runs the one-thread convolution as `bands` row bands per image of its output (at most one
  // per row), each by a one-thread primitive over the channels-last source rows it reads, on
  // the calling thread and up to `team` - 1 pool workers (threads::ForEachItem), with the bits
  // of the whole one-thread primitive. False, with nothing run, where the primitive does not
  // read and write channels-last activations or a band's primitive would take another oneDNN
  // implementation or weights layout than the whole one's (whose bits oneDNN then does not
  // promise). The bands of each count are made at their first run.
  bool RunInBands(int bands, int team);

 private:
  struct State;
  // The convolution's multiply-accumulates, which decide its team.
  std::int64_t work_ = 0;
  // Makes the primitives and memories for a team of the given size.
  std::function<std::unique_ptr<State>(int)> make_;
  std::unique_ptr<State> state_;
  std::unique_ptr<State> alone_;
};

// The shared body of the four entry points. Instances: (Conv2d, convolution_forward),
// (QuantizedConv2d, convolution_forward), (TransConv2d, deconvolution_forward) and
// (QuantizedTransConv2d, deconvolution_forward).
template <class Node, class Primitive>
void DnnlConv2DCommon(const Node& node, const void* src, const void* weights, void* dst,
                      const void* bias, dnnl::memory::data_type src_type,
                      dnnl::memory::data_type weights_type, dnnl::memory::data_type bias_type,
                      dnnl::memory::data_type dst_type);
template <class Node, class Primitive>
void DnnlConv2DCommon(const Node& node, const void* src, const void* weights, void* dst,
                      const void* bias, dnnl::memory::data_type src_type,
                      dnnl::memory::data_type weights_type, dnnl::memory::data_type bias_type,
                      dnnl::memory::data_type dst_type, const ConvOptions& options);

}  // namespace nyra::execute::dnnl_ops
