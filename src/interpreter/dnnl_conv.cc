// Convolutions and deconvolutions on oneDNN: oneDNN picks the layouts its kernels want, and
// the plain operands are reordered to and from them around the primitive.
#include "interpreter/dnnl_ops.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <glog/logging.h>

#include "base/thread_team.h"
#include "interpreter/dnnl_context.h"
#include "interpreter/dnnl_conv_bands.h"
#include "interpreter/dnnl_conv_description.h"
#include "interpreter/dnnl_ops_internal.h"
#include "interpreter/dnnl_plan_cache.h"
#include "interpreter/execute_util.h"

namespace nyra::execute::dnnl_ops {
namespace {

using dnnl::memory;
using internal::BuiltPrimitive;
using internal::Run;
using internal::Wrap;
using Tag = memory::format_tag;
using DataType = memory::data_type;

// The primitives of one convolution call, in execution order, and the layouts between them.
struct ConvPlan {
  memory::desc user_src;
  memory::desc user_weights;
  memory::desc user_dst;
  memory::desc bias;
  memory::desc src;  // what the convolution reads and writes
  memory::desc weights;
  memory::desc dst;
  std::optional<BuiltPrimitive> src_reorder;
  std::optional<BuiltPrimitive> weights_reorder;
  BuiltPrimitive convolution;
  std::optional<BuiltPrimitive> dst_reorder;
  // The residual addition reads the residual as an operand of its own (in `dst`'s layout)
  // instead of adding what the destination holds.
  bool residual_operand = false;
  std::string implementation;  // the convolution's impl_info_str

  std::size_t max_scratchpad_bytes() const {
    std::size_t bytes = convolution.scratchpad_bytes();
    for (const auto* r : {&src_reorder, &weights_reorder, &dst_reorder}) {
      if (*r) bytes = std::max(bytes, (*r)->scratchpad_bytes());
    }
    return bytes;
  }
};

std::optional<BuiltPrimitive> ReorderIfNeeded(const memory::desc& from, const memory::desc& to) {
  if (from == to) return std::nullopt;
  dnnl::reorder::primitive_desc pd(CpuEngine(), from, CpuEngine(), to, UserScratchpadAttr());
  return internal::Build<dnnl::reorder>(pd);
}

// With `residual` (the destination's description) the residual addition is oneDNN's binary
// addition of that operand, otherwise its sum into what the destination holds.
dnnl::primitive_attr PostOpsAttr(const std::vector<ConvPostOp>& post_ops,
                                 const memory::desc* residual = nullptr) {
  if (post_ops.empty()) return UserScratchpadAttr();
  // A new attribute: a copy of a dnnl::primitive_attr shares its handle with the original.
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  dnnl::post_ops ops;
  for (const ConvPostOp& op : post_ops) {
    switch (op.kind) {
      case ConvPostOp::Kind::kReLU:
        ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
        break;
      case ConvPostOp::Kind::kClip:
        ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_clip, op.low, op.high);
        break;
      case ConvPostOp::Kind::kResidualAdd:
        if (residual != nullptr) {
          ops.append_binary(dnnl::algorithm::binary_add, *residual);
        } else {
          // The residual is copied into the destination first; the sum adds what it holds.
          ops.append_sum(1.0f);
        }
        break;
    }
  }
  attr.set_post_ops(ops);
  return attr;
}

// How a plan describes the convolution's source and destination to oneDNN.
enum class Activations {
  kFromOptions,  // the source as oneDNN likes it, the destination as ConvOptions says
  // Both channels-last (NHWC), unless only oneDNN's reference kernel takes them so, and then as
  // oneDNN likes them. On AVX-512 oneDNN's float kernels pick NHWC themselves; on AVX2 they
  // prefer 8-channel blocks but run NHWC as fast (ResNet-18's layers on one thread: 160.6 ms
  // blocked against 160.6 ms NHWC, medians of 41 paired runs), so an interpreter that keeps
  // activations channels-last reorders none of them on either, and the primitive (and with it
  // every bit of the result) is the same whichever order the caller's buffers are in.
  kNhwc,
};

// oneDNN's reference kernels name themselves "ref:...".
bool IsReferenceKernel(const char* implementation) {
  return std::strncmp(implementation, "ref", 3) == 0;
}

// oneDNN's AVX-512 float kernel of the "brgconv" family gets some dilated convolutions wrong
// on a team of one thread (a 7x7 kernel of dilation 2 over 17x11 pixels of 12 channels into 64:
// 1088 of the 11968 outputs off by up to 8), which every small convolution runs on. A dilated
// float convolution takes the next implementation oneDNN offers instead, on every team, so that
// its bits do not depend on the team.
bool AvoidsTheKernel(const char* implementation, const dnnl::memory::dims& dilations,
                     DataType src_type) {
  const bool dilated =
      std::any_of(dilations.begin(), dilations.end(), [](std::int64_t d) { return d != 0; });
  return dilated && src_type == DataType::f32 && std::strncmp(implementation, "brgconv", 7) == 0;
}

// oneDNN's AVX2 1x1 kernel adds a residual operand where its sum adds the destination: after the
// bias, before the activations, with the same bits (the PreparedConvolution tables check it on
// every instruction set). Other kernels, whose sums may come at another point, keep the sum.
constexpr const char* kResidualOperandKernel = "jit_1x1:avx2";

template <class Primitive>
ConvPlan BuildConvPlan(const ConvDescription& d, DataType src_type, DataType weights_type,
                       DataType bias_type, DataType dst_type, const ConvOptions& options,
                       const std::vector<ConvPostOp>& post_ops = {},
                       Activations activations = Activations::kFromOptions) {
  const ConvDestination destination = options.destination;
  ConvPlan plan;
  plan.user_src = memory::desc(d.src, src_type, internal::TagOf(options.src_order));
  plan.user_weights = memory::desc(d.weights, weights_type, d.weights_tag);
  plan.user_dst = memory::desc(d.dst, dst_type, internal::TagOf(options.dst_order));
  plan.bias = memory::desc(d.bias, bias_type, Tag::x);

  const memory::desc weights_any(d.weights, weights_type, Tag::any);
  // A plain destination is the caller's own order, so that the primitive writes its buffer.
  const Tag dst_wanted =
      destination == ConvDestination::kAny ? Tag::any : internal::TagOf(options.dst_order);
  const auto describe = [&](Tag src_tag, Tag dst_tag) {
    typename Primitive::desc desc(dnnl::prop_kind::forward_inference, d.algorithm,
                                  memory::desc(d.src, src_type, src_tag), weights_any, plan.bias,
                                  memory::desc(d.dst, dst_type, dst_tag), d.strides, d.dilations,
                                  d.padding_l, d.padding_r);
    typename Primitive::primitive_desc first(desc, PostOpsAttr(post_ops), CpuEngine());
    if (!AvoidsTheKernel(first.impl_info_str(), d.dilations, src_type)) return first;
    // The next implementation of a fresh iteration, where one other than the reference is left.
    typename Primitive::primitive_desc next(desc, PostOpsAttr(post_ops), CpuEngine());
    while (AvoidsTheKernel(next.impl_info_str(), d.dilations, src_type)) {
      if (!next.next_impl()) return first;
    }
    return IsReferenceKernel(next.impl_info_str()) ? first : next;
  };
  std::optional<typename Primitive::primitive_desc> nhwc;
  if (activations == Activations::kNhwc) {
    nhwc = describe(Tag::nhwc, Tag::nhwc);
    if (IsReferenceKernel(nhwc->impl_info_str())) nhwc.reset();
  }
  typename Primitive::primitive_desc pd =
      nhwc ? *nhwc : describe(Tag::any, activations == Activations::kNhwc ? Tag::any : dst_wanted);
  const bool sums = std::any_of(post_ops.begin(), post_ops.end(), [](const ConvPostOp& op) {
    return op.kind == ConvPostOp::Kind::kResidualAdd;
  });
  // A residual in the destination's own layout is then read where it is, not copied first.
  if (sums && nhwc && plan.user_dst == pd.dst_desc() &&
      std::strcmp(pd.impl_info_str(), kResidualOperandKernel) == 0) {
    const memory::desc residual = pd.dst_desc();
    typename Primitive::desc desc(dnnl::prop_kind::forward_inference, d.algorithm, pd.src_desc(),
                                  weights_any, plan.bias, residual, d.strides, d.dilations,
                                  d.padding_l, d.padding_r);
    typename Primitive::primitive_desc operand(desc, PostOpsAttr(post_ops, &residual), CpuEngine());
    if (std::strcmp(operand.impl_info_str(), kResidualOperandKernel) == 0 &&
        operand.weights_desc() == pd.weights_desc()) {
      pd = operand;
      plan.residual_operand = true;
    }
  }
  plan.src = pd.src_desc();
  plan.weights = pd.weights_desc();
  plan.dst = pd.dst_desc();
  plan.src_reorder = ReorderIfNeeded(plan.user_src, plan.src);
  plan.weights_reorder = ReorderIfNeeded(plan.user_weights, plan.weights);
  plan.convolution = internal::Build<Primitive>(pd);
  plan.implementation = pd.impl_info_str();
  plan.dst_reorder = ReorderIfNeeded(plan.dst, plan.user_dst);
  return plan;
}

PlanKey ConvKey(PlanKind kind, const ConvDescription& d, DataType src_type, DataType weights_type,
                DataType bias_type, DataType dst_type, const ConvOptions& options,
                const std::vector<ConvPostOp>& post_ops = {},
                Activations activations = Activations::kFromOptions) {
  PlanKey key(kind);
  key.Add(src_type)
      .Add(weights_type)
      .Add(bias_type)
      .Add(dst_type)
      .Add(d.src)
      .Add(d.weights)
      .Add(static_cast<std::int64_t>(d.weights_tag))
      .Add(d.bias)
      .Add(d.dst)
      .Add(d.strides)
      .Add(d.dilations)
      .Add(d.padding_l)
      .Add(d.padding_r)
      .Add(static_cast<std::int64_t>(options.destination))
      .Add(static_cast<std::int64_t>(options.src_order))
      .Add(static_cast<std::int64_t>(options.dst_order))
      .Add(static_cast<std::int64_t>(activations))
      .Add(static_cast<std::int64_t>(post_ops.size()));
  for (const ConvPostOp& op : post_ops) {
    key.Add(static_cast<std::int64_t>(op.kind))
        .Add(std::bit_cast<std::uint32_t>(op.low))
        .Add(std::bit_cast<std::uint32_t>(op.high));
  }
  return key;
}

bool ProcessorHasAvx512Vnni() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512vnni");
}

}  // namespace

dnnl::primitive_attr internal::ConvPostOpsAttr(const std::vector<ConvPostOp>& post_ops,
                                               const memory::desc* residual) {
  return PostOpsAttr(post_ops, residual);
}

ConvDestination DefaultConvDestination() {
  static const ConvDestination destination =
      ProcessorHasAvx512Vnni() ? ConvDestination::kAny : ConvDestination::kPlain;
  return destination;
}

template <class Node, class Primitive>
void DnnlConv2DCommon(const Node& node, const void* src, const void* weights, void* dst,
                      const void* bias, DataType src_type, DataType weights_type,
                      DataType bias_type, DataType dst_type, const ConvOptions& options) {
  constexpr PlanKind kKind = std::is_same_v<Primitive, dnnl::deconvolution_forward>
                                 ? PlanKind::kDeconvolution
                                 : PlanKind::kConvolution;
  const ConvDescription d = DescribeConv<Node, Primitive>(node, dst_type);
  const threads::TeamScope team(threads::BarrierTeamFor(ConvMacs(d.dst, d.weights), kConvMinMacs));
  const PlanKey key = ConvKey(kKind, d, src_type, weights_type, bias_type, dst_type, options);
  auto plan = GetPlan<ConvPlan>(key, [&] {
    return std::make_shared<const ConvPlan>(
        BuildConvPlan<Primitive>(d, src_type, weights_type, bias_type, dst_type, options));
  });

  const bool weights_kept = plan->weights_reorder && options.constant_weights != nullptr;
  auto scratch = ThreadScratch({
      plan->src_reorder ? plan->src.get_size() : 0,
      plan->weights_reorder && !weights_kept ? plan->weights.get_size() : 0,
      plan->dst_reorder ? plan->dst.get_size() : 0,
      plan->max_scratchpad_bytes(),
  });
  void* scratchpad = scratch[3];

  const memory user_src = Wrap(plan->user_src, src);
  memory conv_src = user_src;
  if (plan->src_reorder) {
    conv_src = Wrap(plan->src, scratch[0]);
    Run(*plan->src_reorder, {{DNNL_ARG_FROM, user_src}, {DNNL_ARG_TO, conv_src}}, scratchpad);
  }

  const memory user_weights = Wrap(plan->user_weights, weights);
  memory conv_weights = user_weights;
  if (weights_kept) {
    conv_weights = options.constant_weights->Get(weights, plan->weights, [&] {
      memory packed(plan->weights, CpuEngine());
      Run(*plan->weights_reorder, {{DNNL_ARG_FROM, user_weights}, {DNNL_ARG_TO, packed}},
          scratchpad);
      ThreadStream().wait();
      return packed;
    });
  } else if (plan->weights_reorder) {
    conv_weights = Wrap(plan->weights, scratch[1]);
    Run(*plan->weights_reorder, {{DNNL_ARG_FROM, user_weights}, {DNNL_ARG_TO, conv_weights}},
        scratchpad);
  }

  const memory user_dst = Wrap(plan->user_dst, dst);
  const memory conv_dst = plan->dst_reorder ? Wrap(plan->dst, scratch[2]) : user_dst;
  Run(plan->convolution,
      {{DNNL_ARG_SRC, conv_src},
       {DNNL_ARG_WEIGHTS, conv_weights},
       {DNNL_ARG_BIAS, Wrap(plan->bias, bias)},
       {DNNL_ARG_DST, conv_dst}},
      scratchpad);
  if (plan->dst_reorder) {
    Run(*plan->dst_reorder, {{DNNL_ARG_FROM, conv_dst}, {DNNL_ARG_TO, user_dst}}, scratchpad);
  }
  ThreadStream().wait();
}

template <class Node, class Primitive>
void DnnlConv2DCommon(const Node& node, const void* src, const void* weights, void* dst,
                      const void* bias, DataType src_type, DataType weights_type,
                      DataType bias_type, DataType dst_type) {
  DnnlConv2DCommon<Node, Primitive>(node, src, weights, dst, bias, src_type, weights_type,
                                    bias_type, dst_type, ConvOptions{});
}

struct PreparedConv2D::State {
  struct FreeBuffer {
    void operator()(void* p) const { std::free(p); }
  };

  // The primitives and memories for a team of `team_size` threads.
  State(const nyra::ir::Conv2d& node, const PreparedConvOperands& operands,
        const std::vector<ConvPostOp>& post_ops, Order src_order, Order dst_order,
        bool constant_weights, bool residual_add, int team_size);

  std::shared_ptr<const ConvPlan> plan;
  // The team the primitive was built for: oneDNN forks the count it was built with, so every
  // run opens the same team (one thread for a small convolution).
  int team = 1;
  std::vector<float> zero_bias;
  std::unique_ptr<void, FreeBuffer> scratchpad;
  memory user_src, conv_src;
  memory user_weights, conv_weights;
  memory residual, user_dst, conv_dst;
  bool reorder_weights_every_run = false;
  std::optional<BuiltPrimitive> residual_copy;
  // A residual already in the destination's layout is copied byte for byte instead.
  std::size_t residual_bytes = 0;
  const void* residual_from = nullptr;
  void* residual_to = nullptr;
  std::unordered_map<int, memory> src_reorder_args, weights_reorder_args, residual_copy_args,
      conv_args, dst_reorder_args;
  // The convolution's row bands by band count per image, made at the first run of each count;
  // null where they are not the whole primitive's own implementation.
  internal::ConvBandsWhole whole;
  std::map<int, std::unique_ptr<const internal::ConvBands>> bands;

  // One run: the convolution itself by `in_bands` on a pool team of `team` when given, else by
  // the primitive.
  void Execute(const internal::ConvBands* in_bands, int team) const;

  // `args` with the scratchpad `p` needs, over the state's scratch buffer.
  std::unordered_map<int, memory> WithScratchpad(std::unordered_map<int, memory> args,
                                                 const BuiltPrimitive& p) const {
    if (p.scratchpad_bytes() != 0) {
      args.insert({DNNL_ARG_SCRATCHPAD, Wrap(p.scratchpad, scratchpad.get())});
    }
    return args;
  }
};

PreparedConv2D::PreparedConv2D(const nyra::ir::Conv2d& node, const PreparedConvOperands& operands,
                               const std::vector<ConvPostOp>& post_ops, Order src_order,
                               Order dst_order, bool constant_weights) {
  bool residual_add = false;
  for (std::size_t i = 0; i < post_ops.size(); ++i) {
    if (post_ops[i].kind != ConvPostOp::Kind::kResidualAdd) continue;
    if (residual_add || i != 0 || operands.residual == nullptr) {
      throw std::invalid_argument("Convolution " + node.output.id +
                                  ": a residual addition must be its first and only sum step, "
                                  "with a residual buffer");
    }
    residual_add = true;
  }
  const ConvDescription d =
      DescribeConv<nyra::ir::Conv2d, dnnl::convolution_forward>(node, DataType::f32);
  work_ = ConvMacs(d.dst, d.weights);
  make_ = [=](int team) {
    return std::make_unique<State>(node, operands, post_ops, src_order, dst_order, constant_weights,
                                   residual_add, team);
  };
  state_ = make_(threads::TeamFor(work_, kConvMinMacs));
}

PreparedConv2D::State::State(const nyra::ir::Conv2d& node, const PreparedConvOperands& operands,
                             const std::vector<ConvPostOp>& post_ops, Order src_order,
                             Order dst_order, bool constant_weights, bool residual_add,
                             int team_size) {
  State& s = *this;
  // The primitive reads and writes channels-last activations (Activations::kNhwc): it is then
  // the same for either order of the caller's buffers (and so are the results), and reads and
  // writes channels-last buffers directly.
  ConvOptions options;
  options.destination = ConvDestination::kAny;
  options.src_order = src_order;
  options.dst_order = dst_order;
  const ConvDescription d =
      DescribeConv<nyra::ir::Conv2d, dnnl::convolution_forward>(node, DataType::f32);
  s.team = team_size;
  const threads::TeamScope team(s.team);
  const PlanKey key = ConvKey(PlanKind::kConvolution, d, DataType::f32, DataType::f32,
                              DataType::f32, DataType::f32, options, post_ops, Activations::kNhwc);
  s.plan = GetPlan<ConvPlan>(key, [&] {
    return std::make_shared<const ConvPlan>(BuildConvPlan<dnnl::convolution_forward>(
        d, DataType::f32, DataType::f32, DataType::f32, DataType::f32, options, post_ops,
        Activations::kNhwc));
  });
  const ConvPlan& plan = *s.plan;

  std::size_t scratchpad_bytes = plan.max_scratchpad_bytes();
  s.scratchpad.reset(
      std::aligned_alloc(64, (std::max<std::size_t>(scratchpad_bytes, 1) + 63) / 64 * 64));
  if (s.scratchpad == nullptr) throw std::bad_alloc();

  s.user_src = Wrap(plan.user_src, operands.src);
  s.conv_src = s.user_src;
  if (plan.src_reorder) {
    s.conv_src = memory(plan.src, CpuEngine());
  }
  s.user_weights = Wrap(plan.user_weights, operands.weights);
  s.conv_weights = s.user_weights;
  if (plan.weights_reorder) {
    s.conv_weights = memory(plan.weights, CpuEngine());
    s.reorder_weights_every_run = !constant_weights;
  }
  const void* bias = operands.bias;
  if (bias == nullptr) {
    s.zero_bias.assign(static_cast<std::size_t>(node.output_channels), 0.0f);
    bias = s.zero_bias.data();
  }
  s.user_dst = Wrap(plan.user_dst, operands.dst);
  s.conv_dst = plan.dst_reorder ? memory(plan.dst, CpuEngine()) : s.user_dst;
  if (residual_add && plan.residual_operand) {
    s.residual = Wrap(plan.dst, operands.residual);
  } else if (residual_add && plan.user_dst == plan.dst) {
    // Into what the convolution writes, in the same layout: a plain copy, which takes 0.35-0.7 of
    // the time of oneDNN's reorder on the residuals of an inverted-residual network (30 to 300
    // KiB, out of cache).
    s.residual_bytes = plan.dst.get_size();
    s.residual_from = operands.residual;
    s.residual_to = s.conv_dst.get_data_handle();
  } else if (residual_add) {
    // Into what the convolution writes: the sum adds what the destination holds.
    s.residual = Wrap(plan.user_dst, operands.residual);
    dnnl::reorder::primitive_desc pd(CpuEngine(), plan.user_dst, CpuEngine(), plan.dst,
                                     UserScratchpadAttr());
    s.residual_copy = internal::Build<dnnl::reorder>(pd);
    if (s.residual_copy->scratchpad_bytes() > scratchpad_bytes) {
      scratchpad_bytes = s.residual_copy->scratchpad_bytes();
      s.scratchpad.reset(std::aligned_alloc(64, (scratchpad_bytes + 63) / 64 * 64));
      if (s.scratchpad == nullptr) throw std::bad_alloc();
    }
    s.residual_copy_args = s.WithScratchpad(
        {{DNNL_ARG_FROM, s.residual}, {DNNL_ARG_TO, s.conv_dst}}, *s.residual_copy);
  }
  // Built last: the scratch buffer no longer moves.
  if (plan.src_reorder) {
    s.src_reorder_args = s.WithScratchpad({{DNNL_ARG_FROM, s.user_src}, {DNNL_ARG_TO, s.conv_src}},
                                          *plan.src_reorder);
  }
  if (plan.weights_reorder) {
    s.weights_reorder_args = s.WithScratchpad(
        {{DNNL_ARG_FROM, s.user_weights}, {DNNL_ARG_TO, s.conv_weights}}, *plan.weights_reorder);
    if (constant_weights) {
      plan.weights_reorder->primitive.execute(ThreadStream(), s.weights_reorder_args);
      ThreadStream().wait();
    }
  }
  s.conv_args = s.WithScratchpad({{DNNL_ARG_SRC, s.conv_src},
                                  {DNNL_ARG_WEIGHTS, s.conv_weights},
                                  {DNNL_ARG_BIAS, Wrap(plan.bias, bias)},
                                  {DNNL_ARG_DST, s.conv_dst}},
                                 plan.convolution);
  if (plan.residual_operand) {
    // The residual addition is the first post-operation.
    s.conv_args.insert({DNNL_ARG_ATTR_MULTIPLE_POST_OP(0) | DNNL_ARG_SRC_1, s.residual});
  }
  if (plan.dst_reorder) {
    s.dst_reorder_args = s.WithScratchpad({{DNNL_ARG_FROM, s.conv_dst}, {DNNL_ARG_TO, s.user_dst}},
                                          *plan.dst_reorder);
  }
  // Bands read and write the primitive's own channels-last activations.
  if (plan.src == memory::desc(d.src, DataType::f32, Tag::nhwc) &&
      plan.dst == memory::desc(d.dst, DataType::f32, Tag::nhwc)) {
    s.whole = {
        d,
        post_ops,
        plan.residual_operand,
        plan.implementation,
        s.conv_weights,
        s.conv_args.at(DNNL_ARG_BIAS),
        static_cast<const float*>(s.conv_src.get_data_handle()),
        static_cast<float*>(s.conv_dst.get_data_handle()),
        plan.residual_operand ? static_cast<const float*>(s.residual.get_data_handle()) : nullptr};
  }
}

PreparedConv2D::~PreparedConv2D() = default;

void PreparedConv2D::Run() {
  // A host may change its thread count between runs: the convolution follows it.
  const int wanted = threads::TeamFor(work_, kConvMinMacs);
  if (wanted != state_->team) state_ = make_(wanted);
  State* chosen = state_.get();
  if (chosen->team > 1 && !threads::CpusFreeFor(chosen->team)) {
    // Pool items, where the bands are safe: a thread for every kConvMinMacs of the work, up to
    // the whole team, and at least the pool team the integer road's convolutions take. Beside
    // other processes' load each thread gets a share of a CPU, and one that holds a band when
    // the machine takes its CPU holds the loop's end for another process's time slice. A thread
    // of a small team runs a large part of a long convolution and uses up its share, so the
    // kernel takes its CPU inside the loop; a thread of a large team runs a few bands and
    // sleeps, and the kernel runs it as soon as it is woken. But each thread woken costs the
    // calling thread a wake, which only a long convolution repays. Measured beside one spinning
    // process per CPU, on 15 CPUs: ResNet-18's convolutions (58 to 118 million multiply-adds,
    // but for the 1x1 downsamples) on 15 threads took 0.8 of the time of 4, on 8 threads 0.85 to
    // 0.9; a calibration CNN's convolutions of 10 to 21 million on 15 threads took 1.28 of the
    // time of 4, and by this rule (4 and 5 threads) the same as on 4.
    const int team =
        std::max(threads::PoolTeamFor(work_, kParallelWalkThreshold),
                 static_cast<int>(std::min<std::int64_t>(chosen->team, work_ / kConvMinMacs)));
    if (alone_ == nullptr) alone_ = make_(1);
    // Only a primitive on channels-last activations has a whole to cut into bands.
    if (alone_->whole.src != nullptr &&
        RunInBands(internal::BandsPerImage(alone_->whole.description, team), team)) {
      return;
    }
    chosen = alone_.get();
  }
  chosen->Execute(nullptr, 1);
}

bool PreparedConv2D::RunInBands(int bands, int team) {
  if (alone_ == nullptr) alone_ = make_(1);
  State& s = *alone_;
  if (s.whole.src == nullptr) return false;
  auto found = s.bands.find(bands);
  if (found == s.bands.end()) {
    found = s.bands.emplace(bands, internal::ConvBands::Make(s.whole, bands)).first;
  }
  if (found->second == nullptr) return false;
  s.Execute(found->second.get(), team);
  return true;
}

void PreparedConv2D::State::Execute(const internal::ConvBands* in_bands, int team_size) const {
  const State& s = *this;
  const threads::TeamScope team(s.team);
  const ConvPlan& plan = *s.plan;
  dnnl::stream& stream = ThreadStream();
  if (plan.src_reorder) plan.src_reorder->primitive.execute(stream, s.src_reorder_args);
  if (s.reorder_weights_every_run) {
    plan.weights_reorder->primitive.execute(stream, s.weights_reorder_args);
  }
  if (s.residual_copy) s.residual_copy->primitive.execute(stream, s.residual_copy_args);
  if (s.residual_bytes != 0 && s.residual_from != s.residual_to) {
    std::memcpy(s.residual_to, s.residual_from, s.residual_bytes);
  }
  if (in_bands != nullptr) {
    stream.wait();
    in_bands->Run(team_size);
  } else {
    plan.convolution.primitive.execute(stream, s.conv_args);
  }
  if (plan.dst_reorder) plan.dst_reorder->primitive.execute(stream, s.dst_reorder_args);
  stream.wait();
}

void ExecuteConv2D(const nyra::ir::Conv2d& node, BufferMap& buffers, const ConvOptions& options) {
  const std::vector<float> bias(static_cast<std::size_t>(node.output_channels), 0.0f);
  void* out = buffers.at(node.output.id);
  const void* weight = buffers.at(node.weight.id);
  const void* in = buffers.at(node.input.id);
  DnnlConv2DCommon<nyra::ir::Conv2d, dnnl::convolution_forward>(
      node, in, weight, out, bias.data(), DataType::f32, DataType::f32, DataType::f32,
      DataType::f32, options);
}

void ExecuteConv2D(const nyra::ir::Conv2d& node, BufferMap& buffers) {
  ExecuteConv2D(node, buffers, ConvOptions{});
}

void ExecuteTransConv2D(const nyra::ir::TransConv2d& node, const void* src, const void* weights,
                        void* dst, const ConvOptions& options) {
  const std::vector<float> bias(static_cast<std::size_t>(node.output_channels), 0.0f);
  DnnlConv2DCommon<nyra::ir::TransConv2d, dnnl::deconvolution_forward>(
      node, src, weights, dst, bias.data(), DataType::f32, DataType::f32, DataType::f32,
      DataType::f32, options);
}

void ExecuteTransConv2D(const nyra::ir::TransConv2d& node, const void* src, const void* weights,
                        void* dst) {
  ExecuteTransConv2D(node, src, weights, dst, ConvOptions{});
}

void ExecuteTransConv2DInt8(const nyra::ir::QuantizedTransConv2d& node, const std::int8_t* src,
                            const std::int8_t* weights, std::int32_t* dst,
                            const ConvOptions& options) {
  const std::vector<std::int32_t> bias(static_cast<std::size_t>(node.output_channels), 0);
  DnnlConv2DCommon<nyra::ir::QuantizedTransConv2d, dnnl::deconvolution_forward>(
      node, src, weights, dst, bias.data(), DataType::s8, DataType::s8, DataType::s32,
      DataType::s32, options);
}

void ExecuteTransConv2DInt8(const nyra::ir::QuantizedTransConv2d& node, const std::int8_t* src,
                            const std::int8_t* weights, std::int32_t* dst) {
  ExecuteTransConv2DInt8(node, src, weights, dst, ConvOptions{});
}

template <class T>
void ExecuteConv2DInt8(const nyra::ir::QuantizedConv2d& node, const T* src,
                       const std::int8_t* weights, const std::int32_t* bias, std::int32_t* dst,
                       const ConvOptions& options) {
  static_assert(std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>);
  // The node's input type, not T, decides how oneDNN reads the source.
  const DataType src_type =
      node.input.type == nyra::ir::DataType::Int8 ? DataType::s8 : DataType::u8;
  DnnlConv2DCommon<nyra::ir::QuantizedConv2d, dnnl::convolution_forward>(
      node, src, weights, dst, bias, src_type, DataType::s8, DataType::s32, DataType::s32, options);
}

template <class T>
void ExecuteConv2DInt8(const nyra::ir::QuantizedConv2d& node, const T* src,
                       const std::int8_t* weights, const std::int32_t* bias, std::int32_t* dst) {
  ExecuteConv2DInt8<T>(node, src, weights, bias, dst, ConvOptions{});
}

template void ExecuteConv2DInt8<std::uint8_t>(const nyra::ir::QuantizedConv2d&, const std::uint8_t*,
                                              const std::int8_t*, const std::int32_t*,
                                              std::int32_t*);
template void ExecuteConv2DInt8<std::int8_t>(const nyra::ir::QuantizedConv2d&, const std::int8_t*,
                                             const std::int8_t*, const std::int32_t*,
                                             std::int32_t*);
template void ExecuteConv2DInt8<std::uint8_t>(const nyra::ir::QuantizedConv2d&, const std::uint8_t*,
                                              const std::int8_t*, const std::int32_t*,
                                              std::int32_t*, const ConvOptions&);
template void ExecuteConv2DInt8<std::int8_t>(const nyra::ir::QuantizedConv2d&, const std::int8_t*,
                                             const std::int8_t*, const std::int32_t*, std::int32_t*,
                                             const ConvOptions&);

#define NYRA_DNNL_CONV_INSTANCE(NODE, PRIMITIVE)                                                \
  template void DnnlConv2DCommon<NODE, PRIMITIVE>(const NODE&, const void*, const void*, void*, \
                                                  const void*, DataType, DataType, DataType,    \
                                                  DataType);                                    \
  template void DnnlConv2DCommon<NODE, PRIMITIVE>(const NODE&, const void*, const void*, void*, \
                                                  const void*, DataType, DataType, DataType,    \
                                                  DataType, const ConvOptions&);

NYRA_DNNL_CONV_INSTANCE(nyra::ir::Conv2d, dnnl::convolution_forward)
NYRA_DNNL_CONV_INSTANCE(nyra::ir::QuantizedConv2d, dnnl::convolution_forward)
NYRA_DNNL_CONV_INSTANCE(nyra::ir::TransConv2d, dnnl::deconvolution_forward)
NYRA_DNNL_CONV_INSTANCE(nyra::ir::QuantizedTransConv2d, dnnl::deconvolution_forward)

#undef NYRA_DNNL_CONV_INSTANCE

}  // namespace nyra::execute::dnnl_ops
