// A float convolution split into row bands of its output, each run by a one-thread oneDNN
// primitive over the rows of the channels-last source its windows read, the bands shared out
// as items of the thread pool. On a machine with no CPU free for each thread of a team, a
// oneDNN primitive's static split waits for every preempted thread; pool items do not, so a
// few threads still add CPU time there.
//
// oneDNN does not promise the same bits for another shape, so a split is only made where each
// band's primitive is the whole convolution's own implementation, with its weights layout (sought
// among all the band's implementations, as oneDNN may rank another first for fewer rows): the
// band kernels then run the same instructions on each output row as the whole one does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "interpreter/dnnl_conv_description.h"
#include "interpreter/dnnl_ops.h"
#include "interpreter/dnnl_ops_internal.h"

namespace nyra::execute::dnnl_ops::internal {

// The post-operations of a float convolution as oneDNN attributes (with the user scratchpad):
// with `residual` (the destination's description) the residual addition is a binary addition
// of that operand, otherwise a sum into what the destination holds.
dnnl::primitive_attr ConvPostOpsAttr(const std::vector<ConvPostOp>& post_ops,
                                     const dnnl::memory::desc* residual = nullptr);

// Output rows [begin, end) of image `image`, the source rows [src_begin, src_end) their windows
// read, and the zero rows the band's primitive adds above and below them.
struct ConvBand {
  std::int64_t image = 0;
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::int64_t src_begin = 0;
  std::int64_t src_end = 0;
  std::int64_t pad_top = 0;
  std::int64_t pad_bottom = 0;
};

// `bands` bands per image (at most one per output row) of row counts that differ by at most
// one, the longer ones first, over the convolution `d` (4-dimensional, NCHW dims). Only a band
// whose windows reach above the source's first row or below its last pads, and only by the rows
// they reach.
std::vector<ConvBand> SplitIntoBands(const ConvDescription& d, int bands);

// Bands per image for a pool team of `team`: about kBandsPerThread items per thread, each of at
// least kMinBandRows output rows, or of one row where bands of kMinBandRows would leave a thread
// of the team without a band (at least one band). On a busy machine a loop lasts about as long
// as a band whatever its count, so a layer of few rows that gave only some of its threads a band
// ran its work on those alone: ResNet-18's last stage (7 x 7, 115 million multiply-adds a
// convolution) on three of eight threads took a third of the network's loaded time.
inline constexpr int kBandsPerThread = 3;
inline constexpr int kMinBandRows = 2;
int BandsPerImage(const ConvDescription& d, int team);

// What the bands run against: the whole convolution's implementation and operands.
struct ConvBandsWhole {
  ConvDescription description;
  std::vector<ConvPostOp> post_ops;
  bool residual_operand = false;  // the residual addition reads `residual` (else a sum)
  std::string implementation;     // the whole primitive's impl_info_str
  dnnl::memory weights;           // in the whole primitive's layout
  dnnl::memory bias;
  const float* src = nullptr;  // channels-last, dense
  float* dst = nullptr;        // channels-last, dense
  const float* residual = nullptr;
};

class ConvBands {
 public:
  // The bands of `whole` at `bands` per image, their primitives built for one thread (and kept
  // in the plan cache); null when none of a band's implementations is the whole primitive's
  // with its weights layout on dense channels-last activations.
  static std::unique_ptr<ConvBands> Make(const ConvBandsWhole& whole, int bands);

  // Runs every band, on the calling thread and up to `team` - 1 pool workers, and waits.
  void Run(int team) const;

  std::size_t size() const { return items_.size(); }

 private:
  struct Item {
    std::shared_ptr<const BuiltPrimitive> primitive;
    std::unordered_map<int, dnnl::memory> args;
  };
  struct FreeBuffer {
    void operator()(void* p) const { std::free(p); }
  };
  std::vector<Item> items_;
  std::vector<std::unique_ptr<void, FreeBuffer>> scratchpads_;
};

}  // namespace nyra::execute::dnnl_ops::internal
