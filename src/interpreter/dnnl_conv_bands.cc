// Row bands of a float convolution on the thread pool.
#include "interpreter/dnnl_conv_bands.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <optional>

#include "base/thread_team.h"
#include "interpreter/dnnl_context.h"
#include "interpreter/dnnl_plan_cache.h"

namespace nyra::execute::dnnl_ops::internal {
namespace {

using dnnl::memory;
using DataType = memory::data_type;
using Tag = memory::format_tag;

// One band shape's primitive of the whole convolution's implementation and weights layout, and
// the activations' layouts it takes; without a primitive where none of the band's
// implementations is the whole's.
struct BandPlan {
  std::optional<BuiltPrimitive> primitive;
  memory::desc src, dst;
};

// The kernel height's reach in source rows.
std::int64_t KernelRows(const ConvDescription& d) {
  // The height is the second extent from the end in both oihw and goihw weights, so grouped and
  // plain kernels are read alike. Dilation here is oneDNN's count: a kernel of 3 reaches (3 - 1) *
  // (0 + 1) + 1 = 3 rows undilated, and 5 with a count of 1.
  const std::int64_t kernel = d.weights[d.weights.size() - 2];
  return (kernel - 1) * (d.dilations[0] + 1) + 1;
}

// The band's own convolution: one image, its source rows, its paddings.
ConvDescription BandDescription(const ConvDescription& d, const ConvBand& band) {
  ConvDescription b = d;
  b.src = {1, d.src[1], band.src_end - band.src_begin, d.src[3]};
  b.dst = {1, d.dst[1], band.end - band.begin, d.dst[3]};
  b.padding_l = {band.pad_top, d.padding_l[1]};
  b.padding_r = {band.pad_bottom, d.padding_r[1]};
  return b;
}

PlanKey BandKey(const ConvDescription& b, const ConvBandsWhole& whole) {
  PlanKey key(PlanKind::kConvolutionBand);
  key.Add(b.src)
      .Add(b.weights)
      .Add(static_cast<std::int64_t>(b.weights_tag))
      .Add(b.bias)
      .Add(b.dst)
      .Add(b.strides)
      .Add(b.dilations)
      .Add(b.padding_l)
      .Add(b.padding_r)
      .Add(static_cast<std::int64_t>(whole.residual_operand))
      .Add(static_cast<std::int64_t>(whole.post_ops.size()));
  for (const ConvPostOp& op : whole.post_ops) {
    key.Add(static_cast<std::int64_t>(op.kind))
        .Add(std::bit_cast<std::uint32_t>(op.low))
        .Add(std::bit_cast<std::uint32_t>(op.high));
  }
  // The implementation and weights layout the band's primitive must have.
  key.Add(static_cast<std::int64_t>(whole.implementation.size()));
  for (const char c : whole.implementation) key.Add(static_cast<std::int64_t>(c));
  // The descriptor is held in a local because `weights` and `blocking` below are references into
  // it.
  const memory::desc layout = whole.weights.get_desc();
  const dnnl_memory_desc_t& weights = layout.data;
  const dnnl_blocking_desc_t& blocking = weights.format_desc.blocking;
  key.Add(static_cast<std::int64_t>(weights.format_kind))
      .Add(static_cast<std::int64_t>(weights.ndims))
      .Add(static_cast<std::int64_t>(blocking.inner_nblks))
      .Add(static_cast<std::int64_t>(weights.extra.flags));
  for (int i = 0; i < weights.ndims; ++i) key.Add(blocking.strides[i]);
  for (int i = 0; i < blocking.inner_nblks; ++i) {
    key.Add(blocking.inner_blks[i]).Add(blocking.inner_idxs[i]);
  }
  return key;
}

// Leaving the weights' tag as `any` lets each implementation choose its own layout, which the loop
// then compares with the whole's. A search without a match still returns a plan, one with an empty
// `primitive`, so callers must test that member and not the pointer.
std::shared_ptr<const BandPlan> BuildBandPlan(const ConvDescription& b,
                                              const ConvBandsWhole& whole) {
  const memory::desc src(b.src, DataType::f32, Tag::nhwc);
  const memory::desc dst(b.dst, DataType::f32, Tag::nhwc);
  const dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference, b.algorithm, src,
                                             memory::desc(b.weights, DataType::f32, Tag::any),
                                             memory::desc(b.bias, DataType::f32, Tag::x), dst,
                                             b.strides, b.dilations, b.padding_l, b.padding_r);
  dnnl::convolution_forward::primitive_desc pd(
      desc, ConvPostOpsAttr(whole.post_ops, whole.residual_operand ? &dst : nullptr), CpuEngine());
  // oneDNN ranks its implementations per shape, and one may lay out its weights by the rows it
  // has: for fewer rows the whole's implementation and layout may come later in the list, or
  // not at all.
  const memory::desc weights = whole.weights.get_desc();
  auto plan = std::make_shared<BandPlan>();
  do {
    // In a do-while loop `continue` goes to the condition, so a mismatch still advances `pd`
    // through next_impl(), which returns false at the end of the list.
    if (pd.impl_info_str() != whole.implementation || pd.weights_desc() != weights) continue;
    plan->primitive = Build<dnnl::convolution_forward>(pd);
    plan->src = pd.src_desc();
    plan->dst = pd.dst_desc();
    break;
  } while (pd.next_impl());
  return plan;
}

}  // namespace

std::vector<ConvBand> SplitIntoBands(const ConvDescription& d, int bands) {
  const std::int64_t rows = d.dst[2];
  // The inner max keeps the upper bound at 1 or more, as std::clamp needs bounds in order. With no
  // output rows there is still one band per image, an empty one.
  const std::int64_t count = std::clamp<std::int64_t>(bands, 1, std::max<std::int64_t>(rows, 1));
  const std::int64_t reach = KernelRows(d);
  const std::int64_t stride = d.strides[0];
  std::vector<ConvBand> out;
  for (std::int64_t image = 0; image < d.dst[0]; ++image) {
    std::int64_t begin = 0;
    for (std::int64_t i = 0; i < count; ++i) {
      ConvBand band;
      band.image = image;
      band.begin = begin;
      // The first rows % count bands take one row more: 7 rows in 3 bands give [0, 3), [3, 5) and
      // [5, 7).
      band.end = begin + rows / count + (i < rows % count ? 1 : 0);
      // `first` and `last` bound the rows the windows cover before clipping to the source, with
      // `last` exclusive. For a 7-row source, kernel 3, stride 1 and padding 1, the output rows
      // [0, 3) cover [-1, 4), which becomes source rows [0, 4) with pad_top 1. Rows [3, 5) cover
      // [2, 6), so neighbouring bands share source rows 2 and 3 and neither pads there.
      const std::int64_t first = band.begin * stride - d.padding_l[0];
      const std::int64_t last = (band.end - 1) * stride - d.padding_l[0] + reach;
      // Up to stride - 1 rows past the last window, which no window reads, as the whole source
      // holds them: oneDNN's 1x1 kernel takes a strided source only so.
      band.src_begin = std::max<std::int64_t>(first, 0);
      // For a 1x1 kernel with stride 2 over 8 rows, output rows [0, 2) have `last` 3 and take
      // source rows [0, 4). The bottom padding is measured from `last` and not from src_end, so
      // these extra rows never count as padding.
      band.src_end = std::min<std::int64_t>(last + stride - 1, d.src[2]);
      band.pad_top = band.src_begin - first;
      band.pad_bottom = std::max<std::int64_t>(last - d.src[2], 0);
      out.push_back(band);
      begin = band.end;
    }
  }
  return out;
}

int BandsPerImage(const ConvDescription& d, int team) {
  const std::int64_t images = std::max<std::int64_t>(d.dst[0], 1);
  // Both divisions round up over the images. Eight threads and one image of 7 rows want 24 bands;
  // `most` is max(7 / 2, min(7, 8), 1) = 7, so each row is a band. With 4 images `wanted` is 6,
  // `seats` is 2 and `most` is 3, which gives 12 bands in all.
  const std::int64_t wanted = (std::int64_t{kBandsPerThread} * team + images - 1) / images;
  const std::int64_t rows = d.dst[2];
  const std::int64_t seats = (team + images - 1) / images;
  const std::int64_t most =
      std::max<std::int64_t>({rows / kMinBandRows, std::min(rows, seats), std::int64_t{1}});
  return static_cast<int>(std::clamp<std::int64_t>(wanted, 1, most));
}

// One band that cannot be matched gives up the whole split, since the bands together must cover
// the output. The operands' addresses are fixed into the items here, so the buffers behind `whole`
// must stay valid for as long as Run is called.
std::unique_ptr<ConvBands> ConvBands::Make(const ConvBandsWhole& whole, int bands) {
  const ConvDescription& d = whole.description;
  if (d.src.size() != 4 || d.dst.size() != 4) return nullptr;
  // oneDNN settles how a primitive divides its work when it is created, so the one-thread scope
  // has to be open while the plans are built, and Run opens it again for execution.
  const threads::TeamScope alone(1);
  auto made = std::unique_ptr<ConvBands>(new ConvBands());
  for (const ConvBand& band : SplitIntoBands(d, bands)) {
    // A band can be left with no source rows, for example when its windows lie wholly in the
    // padding; there is then nothing for a band primitive to read.
    if (band.src_end <= band.src_begin) return nullptr;
    const ConvDescription b = BandDescription(d, band);
    auto plan = GetPlan<BandPlan>(BandKey(b, whole), [&] { return BuildBandPlan(b, whole); });
    // The offsets below count a row as channels * width floats, which holds only for dense
    // channels-last activations.
    if (!plan->primitive || plan->src != memory::desc(b.src, DataType::f32, Tag::nhwc) ||
        plan->dst != memory::desc(b.dst, DataType::f32, Tag::nhwc)) {
      return nullptr;
    }
    const std::int64_t src_row = d.src[1] * d.src[3];
    const std::int64_t dst_row = d.dst[1] * d.dst[3];
    const std::int64_t src_at = (band.image * d.src[2] + band.src_begin) * src_row;
    const std::int64_t dst_at = (band.image * d.dst[2] + band.begin) * dst_row;
    Item item;
    item.args = {{DNNL_ARG_SRC, Wrap(plan->src, whole.src + src_at)},
                 {DNNL_ARG_WEIGHTS, whole.weights},
                 {DNNL_ARG_BIAS, whole.bias},
                 {DNNL_ARG_DST, Wrap(plan->dst, whole.dst + dst_at)}};
    if (whole.residual_operand) {
      // Index 0 ties this operand to the first post-operation, so the residual addition must come
      // first in `post_ops`. The residual is laid out like the destination and shares its offset.
      item.args.insert({DNNL_ARG_ATTR_MULTIPLE_POST_OP(0) | DNNL_ARG_SRC_1,
                        Wrap(plan->dst, whole.residual + dst_at)});
    }
    const BuiltPrimitive& primitive = *plan->primitive;
    const std::size_t scratch = primitive.scratchpad_bytes();
    if (scratch != 0) {
      // Bands run at the same time, so each needs a scratchpad of its own. std::aligned_alloc
      // takes a size that is a multiple of the alignment: 100 bytes become 128. Growth of the
      // vector moves the owning pointers but not the buffers, so addresses already wrapped stay
      // good.
      made->scratchpads_.emplace_back(std::aligned_alloc(64, (scratch + 63) / 64 * 64));
      if (made->scratchpads_.back() == nullptr) throw std::bad_alloc();
      item.args.insert(
          {DNNL_ARG_SCRATCHPAD, Wrap(primitive.scratchpad, made->scratchpads_.back().get())});
    }
    // This shared_ptr points at the primitive inside the plan but shares ownership of the plan
    // itself, so the primitive lives as long as the item does.
    item.primitive = std::shared_ptr<const BuiltPrimitive>(plan, &primitive);
    made->items_.push_back(std::move(item));
  }
  return made;
}

// Calls on one object must not overlap: they would share the bands' scratchpads and write the same
// output rows.
void ConvBands::Run(int team) const {
  threads::ForEachItem(static_cast<std::int64_t>(items_.size()), team, [&](std::int64_t i) {
    // The scope is opened inside the item because the item may run on a pool worker and not on the
    // caller's thread.
    const threads::TeamScope alone(1);
    const Item& item = items_[static_cast<std::size_t>(i)];
    dnnl::stream& stream = ThreadStream();
    item.primitive->primitive.execute(stream, item.args);
    // An item counts as done only once its primitive has finished, so the output is complete when
    // ForEachItem returns.
    stream.wait();
  });
}

}  // namespace nyra::execute::dnnl_ops::internal
