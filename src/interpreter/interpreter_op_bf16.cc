// Evaluation of the bf16 convolutional-network operators.
#include "interpreter/interpreter_op_bf16.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>

#include <glog/logging.h>

#include "base/cpu_isa.h"
#include "base/thread_team.h"
#include "base/user_error.h"
#include "brain_float/brain_float16.h"
#include "brain_float/brain_float16_nn.h"
#include "config/arch.h"
#include "config/ccfg.h"
#include "interpreter/execute_util.h"
#include "interpreter/fp_ops.h"
#include "interpreter/fp_ops_internal.h"
#include "ir/ir_printer.h"
#include "ir/relations.h"
#include "ir/small_channel_inputs.h"
#include "reshaper/reshaper.h"

namespace nyra::execute::interpreter {
namespace {

using brain_float::bf16;

bf16 ToBf16(float value) { return bf16(value, true); }

// A size of zero or below counts as no elements; cast directly, a negative size would become a
// huge unsigned count.
std::uint64_t Count(const ir::Tensor& tensor) {
  return tensor.shape.size > 0 ? static_cast<std::uint64_t>(tensor.shape.size) : 0;
}

// Reads the weight's second extent with at(), which throws below rank 2, so callers that may hold
// such a weight test the rank first. With 32 groups, 32 output channels and a 32x1x3x3 weight the
// answer is true; with 64 output channels it is false, and so it is with a single group.
bool IsDepthwise(const ir::Conv2d& n) {
  return n.groups >= 2 && n.groups == n.output_channels && n.weight.shape.at(1) == 1;
}

// A bf16 function of one operand tabulated on all 65536 patterns, indexed by the raw pattern: the
// table gives the function's own results, so a look-up equals the evaluation bit for bit.
constexpr std::size_t kPatterns = std::size_t{1} << 16;

// How an activation's table is used: by a stand-alone activation node, or by a fused block,
// whose unit may pass every value through its adder (x + 0) before the table.
enum class TableUse { kStandAlone, kFused, kFusedThroughAdder };

// An activation's table for `use`, made once per process for each activation and parameters.
// The stand-alone HardSwish has a table; the fused types are FusedActivationTable's, which
// refuses the others.
const bf16* TabulatedActivation(ir::ActApproxBf16Type type, float slope, float lower, float upper,
                                TableUse use) {
  using Key = std::tuple<int, std::uint32_t, std::uint32_t, std::uint32_t, int>;
  // One lock covers both the map and the filling of a table: a second caller for the same key
  // waits and then finds the finished table. Entries are not erased, so the returned pointer stays
  // valid for later runs.
  static std::mutex mutex;
  static std::map<Key, std::unique_ptr<std::vector<bf16>>> tables;
  // The parameters are keyed by their bits, not their values. A NaN would break the ordering
  // std::map relies on, and +0 and -0 get separate tables.
  const Key key{static_cast<int>(type), std::bit_cast<std::uint32_t>(slope),
                std::bit_cast<std::uint32_t>(lower), std::bit_cast<std::uint32_t>(upper),
                static_cast<int>(use)};
  const std::lock_guard<std::mutex> lock(mutex);
  // Indexing creates an empty slot for a new key. If building the table throws, the slot stays
  // null and the next call builds it again.
  std::unique_ptr<std::vector<bf16>>& slot = tables[key];
  if (slot != nullptr) return slot->data();
  // HardSwish is tabulated only for stand-alone use; in a fused block it goes to
  // FusedActivationTable and is refused there. None yields no table and stops at the check below.
  const std::optional<brain_float::PwLaBase> table =
      type == ir::ActApproxBf16Type::HardSwish && use == TableUse::kStandAlone
          ? std::optional<brain_float::PwLaBase>(brain_float::HSwishPwLa())
          : FusedActivationTable(type, slope, lower, upper);
  CHECK(table.has_value()) << "an activation table needs an activation";
  auto values = std::make_unique<std::vector<bf16>>(kPatterns);
  bf16* data = values->data();
  const bf16 zero = ToBf16(0.0f);
  const bool through_adder = use == TableUse::kFusedThroughAdder;
  // Each pattern writes only its own entry, so the iterations can run in any order.
  NYRA_EXECUTE_PARALLEL_FOR_IF(true)
  for (std::int64_t p = 0; p < static_cast<std::int64_t>(kPatterns); ++p) {
    bf16 x = bf16::FromRaw(static_cast<std::uint16_t>(p));
    // Adding zero does not keep every pattern: -0 comes out as +0. The sum is therefore taken
    // before the table is evaluated, and the stored result covers both steps.
    if (through_adder) x = x + zero;
    data[p] = (*table)(x);
  }
  // The slot is filled last, so a non-null slot means a complete table.
  slot = std::move(values);
  return slot->data();
}

// The checks every stand-alone activation makes before running its table.
template <typename N>
void RunActivation(const N& n, const BufferMap& bufs, void* output, const bf16* table) {
  // The raw bits of each input element index the table, so another element type would be misread
  // rather than converted.
  CHECK(n.input.type == ir::DataType::BrainFloat16);
  CHECK(n.output.type == ir::DataType::BrainFloat16);
  // The loop below is counted by the input but writes the output, so the two sizes must agree.
  CHECK_EQ(n.input.shape.size, n.output.shape.size);
  const bf16* in = GetChecked<const bf16>(n.input, bufs);
  ForEachOutputElement(static_cast<bf16*>(output), Count(n.input),
                       [=](std::uint64_t i) { return table[in[i].Raw()]; });
}

// The data's planes along the channels: count, length and channel count, or nullopt when the
// layout has no C (the bias then runs along the columns).
struct Planes {
  std::int64_t count = 0, length = 0, channels = 0;
};

// Splits the data into runs that share one bias value, which is what lets BiasActivatePlanes hand
// a whole plane to the kernel with a single scalar bias.
std::optional<Planes> ChannelPlanes(const ir::Shape& data_shape, std::size_t bias_size) {
  const std::vector<char>& letters = data_shape.layout.letters;
  if (std::find(letters.begin(), letters.end(), 'C') == letters.end()) return std::nullopt;
  // There must be exactly one bias value per channel, because planes pick theirs by channel
  // number.
  CHECK_EQ(data_shape.shape[1], bias_size);
  const auto [N, C, H, W] = data_shape.UnpackAs<4>(ir::layout::NCHW);
  // A shape of N=2, C=3, H=4, W=5 gives 6 planes of 20 values with 3 channels. The products are
  // formed in 64 bits.
  return Planes{std::int64_t{N} * C, std::int64_t{H} * W, C};
}

// The element-wise road of the activation unit (see brain_float::fast::BiasActivate) on every
// channel plane, the planes handed out to the team one at a time.
void BiasActivatePlanes(bf16* out, const float* data, const float* bias, const Planes& planes,
                        const bf16* residual, bool residual_first, const bf16* table) {
  const cpu::Isa isa = cpu::KernelIsa();
  // The team is sized by the total number of values, not by the number of planes, so a few large
  // planes can still be shared out.
  const int team = threads::PoolTeamFor(planes.count * planes.length, kParallelWalkThreshold);
  threads::ForEachItem(planes.count, team, [&](std::int64_t p) {
    // Planes run through all channels of one sample before the next sample starts. With 3
    // channels, plane 4 begins at value 4 * length and takes bias[1], the second channel of the
    // second sample.
    const std::int64_t at = p * planes.length;
    brain_float::fast::BiasActivate(isa, out + at, data + at, bias[p % planes.channels],
                                    residual != nullptr ? residual + at : nullptr, residual_first,
                                    table, static_cast<long>(planes.length));
  });
}

// `run(at, count)` on blocks of `count` elements from `at` covering `total`, handed out to the
// team one at a time; every element is its own result, so the split changes nothing.
template <typename Run>
void ForEachBlock(std::int64_t total, Run&& run) {
  // Blocks hold 16384 elements. A total of 40000 rounds up to 3 blocks, the last one holding 40000
  // - 32768 = 7232 elements; a total of zero gives no blocks, and `run` is not called.
  constexpr std::int64_t kBlock = 1 << 14;
  const std::int64_t blocks = (total + kBlock - 1) / kBlock;
  threads::ForEachItem(blocks, threads::PoolTeamFor(total, kBlock), [&](std::int64_t b) {
    const std::int64_t at = b * kBlock;
    run(at, static_cast<long>(std::min(kBlock, total - at)));
  });
}

// The table's fused activation on every value of `t`, in order.
void ApplyTable(const bf16* table, std::vector<bf16>& values) {
  // A null table stands for no activation, and the values stay as they are.
  if (table == nullptr) return;
  for (bf16& value : values) value = table[value.Raw()];
}

}  // namespace

// Evaluates the piecewise table on each element directly, without first tabulating all patterns as
// TabulatedActivation does. `in` and `out` must both hold `count` elements.
void PwLaNodeImpl(const brain_float::PwLaBase& table, const bf16* in, void* out,
                  std::size_t count) {
  ForEachOutputElement(static_cast<bf16*>(out), static_cast<std::uint64_t>(count),
                       [&](std::uint64_t i) { return table(in[i]); });
}

// Has two roads, chosen by the layout: with a C axis each plane takes one bias value, otherwise
// the bias repeats along every row. `out` needs room for as many elements as `data_shape`
// describes.
void BiasAddBf16(bf16* out, const float* data, const float* bias, const ir::Shape& data_shape,
                 std::size_t bias_size) {
  if (const std::optional<Planes> planes = ChannelPlanes(data_shape, bias_size)) {
    if (planes->count <= 0 || planes->length <= 0) return;
    // The null residual and null table reduce the shared activation kernel to the bias addition
    // alone.
    BiasActivatePlanes(out, data, bias, *planes, nullptr, false, nullptr);
    return;
  }
  // Without channels there must be one bias value per column.
  CHECK_EQ(data_shape.DimOf('W'), bias_size);
  const auto [N, H, W] = data_shape.UnpackAs<3>(ir::layout::NHW);
  const std::int64_t columns = W;
  const std::int64_t count = std::int64_t{N} * H * W;
  if (count <= 0) return;
  // The column is the element index modulo W: with W = 4, element 9 takes bias[1]. Both operands
  // are converted to bf16 before they are added, so the result can differ from a float sum that is
  // converted once at the end.
  ForEachOutputElement(out, static_cast<std::uint64_t>(count), [=](std::uint64_t i) {
    return ToBf16(data[i]) + ToBf16(bias[static_cast<std::int64_t>(i) % columns]);
  });
}

// An empty result means that there is no activation to apply, while an unsupported type is an
// error. Callers that look up a table therefore have to deal with None themselves.
std::optional<brain_float::PwLaBase> FusedActivationTable(ir::ActApproxBf16Type type, double slope,
                                                          double lower, double upper) {
  switch (type) {
    case ir::ActApproxBf16Type::None:
      return std::nullopt;
    case ir::ActApproxBf16Type::ReLU:
      // ReLU is the leaky form with a slope of zero for negative inputs, so both share one
      // construction.
      return brain_float::PReLUPwLa(0.0f);
    case ir::ActApproxBf16Type::LeakyReLU:
      return brain_float::PReLUPwLa(static_cast<float>(slope));
    case ir::ActApproxBf16Type::HardTanh:
      return brain_float::HardTanhPwLa(static_cast<float>(lower), static_cast<float>(upper));
    case ir::ActApproxBf16Type::SiLU:
      return brain_float::SiLuPwLa();
    case ir::ActApproxBf16Type::GELU:
      return brain_float::GELUPwLa();
    case ir::ActApproxBf16Type::Sigmoid:
      return brain_float::SigmoidPwLa();
    // These two types leave the switch and reach the refusal below, as does a value outside the
    // enum.
    case ir::ActApproxBf16Type::HardSigmoid:
    case ir::ActApproxBf16Type::HardSwish:
      break;
  }
  std::ostringstream message;
  message << "Activation type " << type << " is not currently supported.";
  FailCheck("false", message.str());
}

FloatVecConstantBf16Impl::FloatVecConstantBf16Impl(const ir::FloatVecConstant& node,
                                                   const compile::Relations& relations,
                                                   BufferMap& buffers, const Arch& arch,
                                                   const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  // Evaluate() copies as many values as the output shape asks for without looking at the vector's
  // length again, so a short vector has to be stopped here. Surplus values are accepted and
  // ignored.
  const std::int64_t needed = node.output.shape.size;
  if (static_cast<std::int64_t>(node.values.size()) < needed) {
    FailCheckValues("values.size() >= output.shape.size", node.values.size(), needed,
                    "Constant " + node.output.id + " holds fewer values than its shape needs");
  }
}

void FloatVecConstantBf16Impl::Evaluate() {
  // With copy_once_ set, only the first call fills the buffer, which requires that nothing else
  // overwrites it between runs. Without the flag every call copies again.
  if (copy_once_ && copied_) return;
  copied_ = true;
  const ir::FloatVecConstant& n = *node_;
  const std::uint64_t count = Count(n.output);
  if (n.output.type == ir::DataType::Float32) {
    // An empty vector may hand out a null data pointer, which memcpy must not be given even for
    // zero bytes, hence the guard.
    if (count > 0) std::memcpy(output_data_, n.values.data(), count * sizeof(float));
    return;
  }
  if (n.output.type == ir::DataType::BrainFloat16) {
    const float* values = n.values.data();
    auto* out = static_cast<bf16*>(output_data_);
    const cpu::Isa isa = cpu::KernelIsa();
    // The conversion is split into blocks that write disjoint ranges, each from the same offsets
    // in the source.
    ForEachBlock(static_cast<std::int64_t>(count), [&](std::int64_t at, long block) {
      brain_float::fast::ToBf16(isa, out + at, values + at, block);
    });
    return;
  }
  CHECK(false) << "Unsupported FloatVecConstant type " << n.output.type;
}

void CastBf16Impl::Evaluate() {
  const ir::Cast& n = *node_;
  // One count drives both the reads and the writes, so the shapes may differ but the number of
  // elements may not.
  CHECK_EQ(n.input.shape.size, n.output.shape.size);
  const std::uint64_t count = Count(n.output);
  // Just two directions are handled. Any other pair, including a cast to the same type, ends at
  // the fatal check at the bottom.
  if (n.input.type == ir::DataType::Float32 && n.output.type == ir::DataType::BrainFloat16) {
    const float* input = GetChecked<const float>(n.input, bufs);
    auto* out = static_cast<bf16*>(output_data_);
    const cpu::Isa isa = cpu::KernelIsa();
    ForEachBlock(static_cast<std::int64_t>(count), [&](std::int64_t at, long block) {
      brain_float::fast::ToBf16(isa, out + at, input + at, block);
    });
    return;
  }
  if (n.input.type == ir::DataType::BrainFloat16 && n.output.type == ir::DataType::Float32) {
    const bf16* input = GetChecked<const bf16>(n.input, bufs);
    // Widening loses nothing, since every finite bf16 value is also a float32 value; only the
    // opposite direction rounds.
    ForEachOutputElement(static_cast<float*>(output_data_), count,
                         [=](std::uint64_t i) { return static_cast<float>(input[i]); });
    return;
  }
  CHECK(false) << "Unsupported cast type " << n.input.type << " -> " << n.output.type;
}

void AddOpBf16Impl::Evaluate() {
  const ir::AddOp& n = *node_;
  CHECK(n.lhs.type == ir::DataType::BrainFloat16);
  CHECK(n.rhs.type == ir::DataType::BrainFloat16);
  CHECK(n.output.type == ir::DataType::BrainFloat16);
  // There is no broadcasting: both operands and the output must hold the same number of elements,
  // which are paired by their position in memory. Only the counts are compared, not the extents.
  CHECK_EQ(n.lhs.shape.size, n.rhs.shape.size);
  CHECK_EQ(n.lhs.shape.size, n.output.shape.size);
  const bf16* lhs = GetChecked<const bf16>(n.lhs, bufs);
  const bf16* rhs = GetChecked<const bf16>(n.rhs, bufs);
  auto* out = static_cast<bf16*>(output_data_);
  const cpu::Isa isa = cpu::KernelIsa();
  // The three pointers advance by the same offset, so each block adds matching elements and no
  // block depends on another.
  ForEachBlock(static_cast<std::int64_t>(Count(n.output)), [&](std::int64_t at, long count) {
    brain_float::fast::AddBf16(isa, out + at, lhs + at, rhs + at, count);
  });
}

void BiasAddBf16Impl::Evaluate() {
  const ir::BiasAdd& n = *node_;
  // BiasAddBf16 takes its element count from the data's shape and cannot see the output's, so the
  // two are compared here.
  CHECK_EQ(n.data.shape.size, n.output.shape.size);
  CHECK(n.data.type == ir::DataType::Float32);
  CHECK(n.bias.type == ir::DataType::Float32);
  CHECK(n.output.type == ir::DataType::BrainFloat16);
  BiasAddBf16(static_cast<bf16*>(output_data_), GetChecked<const float>(n.data, bufs),
              GetChecked<const float>(n.bias, bufs), n.data.shape, Count(n.bias));
}

// Splits `chunks` into reduction chains of `length`, with the remainder in front. Ten chunks at
// length 4 give {2, 4, 4}, and three give {3}. The entries add up to `chunks`.
std::vector<std::uint64_t> Conv2dBf16Impl::ChainList(std::int64_t chunks, std::int64_t length) {
  CHECK_GT(length, 0);
  // The remainder is kept even when it is zero, so 8 chunks at length 4 give {0, 4, 4} and the
  // first entry is the partial chain in every case.
  std::vector<std::uint64_t> chain{static_cast<std::uint64_t>(chunks % length)};
  chain.insert(chain.end(), static_cast<std::size_t>(chunks / length),
               static_cast<std::uint64_t>(length));
  return chain;
}

// An empty string means that the convolution can be computed; otherwise the text is the reason for
// the refusal. The rank is tested before IsDepthwise because that function reads the weight's
// second extent.
std::string Conv2dBf16Impl::Refusal(const ir::Conv2d& node) {
  if (node.groups == 1 || (node.weight.shape.rank > 1 && IsDepthwise(node))) return {};
  return "a grouped convolution (groups " + std::to_string(node.groups) + " of " +
         std::to_string(node.output_channels) +
         " output channels) is not computed in bf16; only groups 1 and depthwise ones are";
}

Conv2dBf16Impl::Conv2dBf16Impl(const ir::Conv2d& node, const compile::Relations& relations,
                               BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg),
      small_channels_input_(small_ch::IsSmallChannelsNode(relations, arch, node.input.id)) {
  // A constant node's buffer keeps its address and values from run to run.
  const auto producer = relations.ops.find(node.weight.id);
  // Only a constant weight gets a cache. Weights made by another node can change from run to run,
  // and results kept for them would go stale; for those the pointer stays null and the kernels
  // receive no cache.
  if (producer != relations.ops.end() && producer->second.is<ir::FloatVecConstant>()) {
    weight_cache_ = std::make_unique<brain_float::ConvWeightCache>();
  }
  // Only the reduction-interconnect kernel needs the chain length and the chunk width.
  if (node.weight.shape.rank > 1 && IsDepthwise(node)) return;
  // The rest of the constructor only validates settings: it stores nothing, and EvaluateBlocks
  // derives the same numbers again when it runs.
  if (node.input.shape.DimOf('C', 0) <= 4 || !ccfg.scheduler_config.wide_input_mode) return;
  const int fixed = ccfg.scheduler_config.fixed_interconnect_size;
  // A positive fixed size takes precedence over the number of convolution units. EvaluateBlocks
  // repeats this choice, so both places must change together, or the length checked here is not
  // the one used.
  const std::int64_t length = fixed > 0 ? fixed : arch.convolution_unit_count;
  std::ostringstream message;
  // Throwing at bind time gives an error that names the node and its settings, ahead of the fatal
  // check on the length in ChainList.
  if (length <= 0) {
    message << "Conv2d " << node.output.id
            << ": wide_input_mode needs a reduction chain of at least one convolution unit, but "
               "fixed_interconnect_size is "
            << fixed << " and convolution_unit_count is " << arch.convolution_unit_count;
    throw std::invalid_argument(message.str());
  }
  // This is an integer division, so a channel setting of 1 gives a chunk width of 0, by which
  // EvaluateBlocks would then divide.
  if (arch.channels / 2 < 1) {
    message << "Conv2d " << node.output.id
            << ": wide_input_mode splits the input channels into chunks of channels / 2, but "
               "channels is "
            << arch.channels;
    throw std::invalid_argument(message.str());
  }
}

// Defined in this file, where ConvWeightCache is a complete type, as the unique_ptr needs in order
// to delete it.
Conv2dBf16Impl::~Conv2dBf16Impl() = default;

namespace {

// Channels the MAC array reduces at once; a concatenation part fills whole chunks of it.
constexpr std::uint64_t kChunkChannels = 32;

// A convolution reading a concatenation: the IP holds every part padded to whole chunks, zeros
// in the gaps, so its last chunk is a full one even where the real channel count is not a
// multiple of 32. The operands laid out that way, for the default chunking.
struct ChunkPaddedOperands {
  // Both vectors are padded along the channel axis in the same way, so input channel c still meets
  // weight channel c. The shapes describe the padded data, not the node's tensors.
  std::vector<bf16> input;
  std::vector<bf16> weight;
  ir::Shape input_shape;
  ir::Shape weight_shape;
};

// Spreads the channels so that each entry of `chunks` starts at a multiple of 32. `in` and `w`
// must be four-dimensional with channels second, and the returned copies own their memory.
std::optional<ChunkPaddedOperands> PadToChunks(const bf16* input, const bf16* weight,
                                               const ir::Shape& in, const ir::Shape& w,
                                               const std::vector<std::uint64_t>& chunks) {
  const std::int64_t channels = in.shape.at(1);
  // Chunks {20, 20} over 40 channels give 2 * 32 = 64 padded channels. Channels 0-19 stay in
  // place, 20-39 move to 32-51, and positions 20-31 and 52-63 stay zero.
  const std::int64_t padded = static_cast<std::int64_t>(chunks.size() * kChunkChannels);
  // If the chunks already account for every channel at full width, no copy is made and the caller
  // goes on with the original operands.
  if (padded == channels) return std::nullopt;
  std::uint64_t total = 0;
  for (const std::uint64_t chunk : chunks) {
    // A larger chunk would run past its 32 positions into the start of the next one.
    CHECK_LE(chunk, kChunkChannels) << "input-channel chunks hold at most 32 channels";
    total += chunk;
  }
  // The sum must match, or the copies below would read beyond the channels or leave some of them
  // out.
  CHECK_EQ(total, static_cast<std::uint64_t>(channels))
      << "input-channel chunks must cover the input channels";
  const std::int64_t batches = in.shape.at(0);
  const std::int64_t plane = std::int64_t{in.shape.at(2)} * in.shape.at(3);
  const std::int64_t filters = w.shape.at(0);
  const std::int64_t taps = std::int64_t{w.shape.at(2)} * w.shape.at(3);
  // Everything starts as zero and the copies fill only the real channels, so a gap channel
  // multiplies zero by zero.
  ChunkPaddedOperands result{
      std::vector<bf16>(static_cast<std::size_t>(batches * padded * plane), ToBf16(0.0f)),
      std::vector<bf16>(static_cast<std::size_t>(filters * padded * taps), ToBf16(0.0f)),
      ir::Shape({in.shape.at(0), static_cast<std::int32_t>(padded), in.shape.at(2), in.shape.at(3)},
                in.layout),
      ir::Shape({w.shape.at(0), static_cast<std::int32_t>(padded), w.shape.at(2), w.shape.at(3)},
                w.layout)};
  // `from` counts real channels while `to` jumps by 32 per chunk; the distance between them is the
  // padding inserted so far.
  std::int64_t from = 0;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const std::int64_t to = static_cast<std::int64_t>(k * kChunkChannels);
    const std::int64_t count = static_cast<std::int64_t>(chunks[k]);
    for (std::int64_t b = 0; b < batches; ++b) {
      // In NCHW order the channels of one sample lie next to each other, so a whole chunk is a
      // single run of count * plane values. For chunk {20, 20} number 1 it is read at channel 20
      // and written at channel 32.
      std::copy_n(input + (b * channels + from) * plane, count * plane,
                  result.input.begin() + (b * padded + to) * plane);
    }
    for (std::int64_t o = 0; o < filters; ++o) {
      // The weights follow the same pattern, with filters in the place of samples and kernel taps
      // in the place of the plane.
      std::copy_n(weight + (o * channels + from) * taps, count * taps,
                  result.weight.begin() + (o * padded + to) * taps);
    }
    from += count;
  }
  return result;
}

}  // namespace

namespace {

// The extents of one sample of an NCHW tensor.
ir::Shape OneSample(const ir::Shape& shape) {
  // Works on a copy of the extents, so the node's own shape keeps its batch.
  std::vector<std::int32_t> extents = shape.shape;
  extents.at(0) = 1;
  return ir::Shape(std::move(extents), shape.layout);
}

}  // namespace

void Conv2dBf16Impl::Evaluate() {
  const ir::Conv2d& n = *node_;
  CHECK(n.input.type == ir::DataType::BrainFloat16);
  CHECK(n.weight.type == ir::DataType::BrainFloat16);
  CHECK(n.output.type == ir::DataType::Float32);
  const bf16* input = GetChecked<const bf16>(n.input, bufs);
  const bf16* weight = GetChecked<const bf16>(n.weight, bufs);
  auto* output = static_cast<float*>(output_data_);
  // The kernels add into outputs whose first kernel tap falls into the padding.
  std::fill(output, output + Count(n.output), 0.0f);
  const ir::Shape& in = n.input.shape;
  const ir::Shape& out = n.output.shape;
  // Only a four-dimensional output is taken as a batch; any other rank is evaluated as one sample.
  const std::int32_t samples = out.rank == 4 ? out.shape.at(0) : 1;
  if (samples <= 1) {
    EvaluateSample(output, input, weight, in, out);
    return;
  }
  // The IP runs a batch one sample after another through the same weights: so do the kernels,
  // which take one sample.
  CHECK_EQ(in.shape.at(0), samples)
      << "Conv2d " << n.output.id << ": input and output batches differ";
  const ir::Shape in_sample = OneSample(in);
  const ir::Shape out_sample = OneSample(out);
  // The distance between two samples, in elements. An input of 2x3x8x8 holds 384 values and is
  // walked in steps of 192. The division is exact because the first extent is the number of
  // samples.
  const std::uint64_t in_step = Count(n.input) / static_cast<std::uint64_t>(samples);
  const std::uint64_t out_step = Count(n.output) / static_cast<std::uint64_t>(samples);
  // Samples run one after another and share the weight pointer, so a weight cache filled for the
  // first sample can serve the later ones.
  for (std::uint64_t b = 0; b < static_cast<std::uint64_t>(samples); ++b) {
    EvaluateSample(output + b * out_step, input + b * in_step, weight, in_sample, out_sample);
  }
}

// Picks the kernel for one sample, and the order of the tests matters: depthwise first, then the
// small-channel kernel, then operands padded to whole chunks, and last the operands as they are.
// It adds to `output`, which Evaluate() has set to zero beforehand.
void Conv2dBf16Impl::EvaluateSample(float* output, const bf16* input, const bf16* weight,
                                    const ir::Shape& in, const ir::Shape& out) {
  const ir::Conv2d& n = *node_;
  const ir::Shape& w = n.weight.shape;
  // Depthwise convolutions leave here, so the channel chunking further down does not apply to
  // them.
  if (IsDepthwise(n)) {
    if (use_fast_dwconv_) {
      brain_float::DwConv2dFast(output, input, weight, in, w, out, n.dilations, n.padding,
                                n.strides);
    } else {
      brain_float::DwConv2dSlow(output, input, weight, in, w, out, n.dilations, n.padding,
                                n.strides);
    }
    return;
  }
  const std::int32_t channels = in.DimOf('C');
  // The unit runs a dilated kernel tap by tap whatever the channel count: the plain order.
  const bool dilated = n.dilations.h != 1 || n.dilations.w != 1;
  // The low channel count alone is not enough: the input must also have been marked as a
  // small-channel one at bind time, and the kernel must not be dilated. Otherwise the convolution
  // goes on to the chunked kernels.
  if (channels <= 4 && !dilated && small_channels_input_) {
    brain_float::Conv2dSmallCh(output, input, weight, in, w, out, n.dilations, n.padding, n.strides,
                               n.groups);
    return;
  }
  // A decomposition lists how many real channels each chunk takes. When padding is needed, the
  // copies replace both operands, and the block list is dropped because the padded layout already
  // follows the default chunking.
  if (ich_decomposition_.has_value()) {
    const std::optional<ChunkPaddedOperands> padded =
        PadToChunks(input, weight, in, w, *ich_decomposition_);
    if (padded.has_value()) {
      // The padded weights are made anew in every call: not kept.
      EvaluateBlocks(output, padded->input.data(), padded->weight.data(), padded->input_shape,
                     padded->weight_shape, out, std::nullopt, nullptr);
      return;
    }
  }
  // Reached without a decomposition, or with one that needs no padding. The weights are then the
  // node's own buffer, so the cache, if there is one, may be used.
  EvaluateBlocks(output, input, weight, in, w, out, ich_decomposition_, weight_cache_.get());
}

void Conv2dBf16Impl::EvaluateBlocks(float* output, const bf16* input, const bf16* weight,
                                    const ir::Shape& in, const ir::Shape& w, const ir::Shape& out,
                                    const std::optional<std::vector<std::uint64_t>>& blocks,
                                    brain_float::ConvWeightCache* weight_cache) {
  const ir::Conv2d& n = *node_;
  const compile::SchedulerConfig& scheduler = ccfg_->scheduler_config;
  // The scheduler never spreads a dilated convolution over a run: its chunks accumulate on one
  // unit, each rounded, as in the plain order.
  const bool dilated = n.dilations.h != 1 || n.dilations.w != 1;
  // Any one of these conditions selects the plain accumulation; the reduction chain needs wide
  // input mode, an undilated kernel and no part that is read twice. Since bf16 sums are rounded, a
  // different accumulation order can give different bits.
  if (!scheduler.wide_input_mode || dilated || reads_a_part_twice_) {
    brain_float::Conv2d(output, input, weight, in, w, out, n.dilations, n.padding, n.strides,
                        n.groups, blocks, weight_cache);
    return;
  }
  // Taken from the shape passed in, which may be the padded one, so the chunk count includes the
  // gap channels.
  const std::int32_t channels = in.DimOf('C');
  // Rounded up, so a partly filled last chunk counts. With 96 channels and an architecture setting
  // of 64, the width is 32 and there are 3 chunks; at chain length 2, ChainList turns them into
  // {1, 2}.
  const std::int64_t chunks = CeilDiv(channels, arch_->channels / 2);
  const int fixed = scheduler.fixed_interconnect_size;
  const std::int64_t length = fixed > 0 ? fixed : arch_->convolution_unit_count;
  // The constructor has already refused a non-positive chain length for inputs of more than 4
  // channels in this mode.
  brain_float::Conv2dReductionInterconnect(output, input, weight, in, w, out, n.dilations,
                                           n.padding, n.strides, n.groups,
                                           ChainList(chunks, length), blocks, weight_cache);
}

void MaxPool2dBf16Impl::Evaluate() {
  const ir::MaxPool2d& n = *node_;
  CHECK(n.input.type == ir::DataType::BrainFloat16);
  CHECK(n.output.type == ir::DataType::BrainFloat16);
  // Both shapes are unpacked in NCHW order and rebuilt as plain four-dimensional ones, so the
  // kernel sees one fixed form.
  const auto [IN, IC, IH, IW] = n.input.shape.UnpackAs<4>(ir::layout::NCHW);
  const auto [ON, OC, OH, OW] = n.output.shape.UnpackAs<4>(ir::layout::NCHW);
  const ir::Shape in_shape({IN, IC, IH, IW}, ir::layout::NCHW);
  const ir::Shape out_shape({ON, OC, OH, OW}, ir::layout::NCHW);
  brain_float::MaxPool2d(static_cast<bf16*>(output_data_), GetChecked<const bf16>(n.input, bufs),
                         in_shape, out_shape, n.kernel_h, n.kernel_w, n.strides, n.padding);
}

namespace {

// The stand-alone activation's table, on all patterns.
const bf16* StandAlone(ir::ActApproxBf16Type type, float slope = 0.0f, float lower = 0.0f,
                       float upper = 0.0f) {
  // Parameters an activation does not use stay zero, so all nodes of that type meet at the same
  // key and share one table.
  return TabulatedActivation(type, slope, lower, upper, TableUse::kStandAlone);
}

}  // namespace

void ReLUBf16Impl::Evaluate() {
  // The first evaluation in the process builds the table and the later ones only look it up; this
  // holds for the stand-alone activations below as well.
  RunActivation(*node_, bufs, output_data_, StandAlone(ir::ActApproxBf16Type::ReLU));
}

void LeakyReLUBf16Impl::Evaluate() {
  // The slope is narrowed to float before it becomes part of the key, so two slopes that round to
  // the same float share a table.
  RunActivation(*node_, bufs, output_data_,
                StandAlone(ir::ActApproxBf16Type::LeakyReLU, static_cast<float>(node_->slope)));
}

void HardTanhBf16Impl::Evaluate() {
  // The slope's place is filled with zero because the two bounds are the third and fourth
  // parameters; passing them earlier would set the slope instead.
  RunActivation(*node_, bufs, output_data_,
                StandAlone(ir::ActApproxBf16Type::HardTanh, 0.0f, node_->min_val, node_->max_val));
}

void SiLUBf16Impl::Evaluate() {
  RunActivation(*node_, bufs, output_data_, StandAlone(ir::ActApproxBf16Type::SiLU));
}

void GELUBf16Impl::Evaluate() {
  RunActivation(*node_, bufs, output_data_, StandAlone(ir::ActApproxBf16Type::GELU));
}

void SigmoidBf16Impl::Evaluate() {
  RunActivation(*node_, bufs, output_data_, StandAlone(ir::ActApproxBf16Type::Sigmoid));
}

void HSwishBf16Impl::Evaluate() {
  // The stand-alone use is what makes this type available; as a fused activation it is refused.
  RunActivation(*node_, bufs, output_data_, StandAlone(ir::ActApproxBf16Type::HardSwish));
}

// Adds the bias to the float input in bf16 and applies the activation, in one pass per channel
// plane where the layout has channels and through a temporary where it has not.
void ActRegularBf16Impl::Evaluate() {
  const ir::ActRegularBf16& n = *node_;
  const ir::DataType in_dtype = n.input.type;
  const ir::DataType bias_dtype = n.bias.type;
  const ir::DataType out_dtype = n.output.type;
  CHECK(in_dtype == ir::DataType::Float32);
  CHECK(bias_dtype == ir::DataType::Float32);
  CHECK(out_dtype == ir::DataType::BrainFloat16);
  const float* input = GetChecked<const float>(n.input, bufs);
  const float* bias = GetChecked<const float>(n.bias, bufs);
  auto* output = static_cast<bf16*>(output_data_);
  // This has to be settled before the table is requested, because TabulatedActivation treats None
  // as a fatal error.
  if (n.act_type == ir::ActApproxBf16Type::None) {
    BiasAddBf16(output, input, bias, n.input.shape, Count(n.bias));
    return;
  }
  // The activation unit passes every value once through its adder before the table; the
  // tabulated activation holds both.
  const bf16* table = TabulatedActivation(
      n.act_type, static_cast<float>(n.negative_slope), static_cast<float>(n.min_val),
      static_cast<float>(n.max_val), TableUse::kFusedThroughAdder);
  if (const std::optional<Planes> planes = ChannelPlanes(n.input.shape, Count(n.bias))) {
    // Nothing is written for an empty shape, and the planes are not handed to the team.
    if (planes->count <= 0 || planes->length <= 0) return;
    BiasActivatePlanes(output, input, bias, *planes, nullptr, false, table);
    return;
  }
  // Without a channel axis the steps run one after another over the whole tensor: bias, then
  // table. The table is the same one, so the pass through the adder is included here too.
  std::vector<bf16> t(Count(n.input));
  BiasAddBf16(t.data(), input, bias, n.input.shape, Count(n.bias));
  ApplyTable(table, t);
  std::copy(t.begin(), t.end(), output);
}

ActResidualBf16Impl::ActResidualBf16Impl(const ir::ActResidualBf16& node,
                                         const compile::Relations& relations, BufferMap& buffers,
                                         const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  // Evaluate() pairs residual and input0 elements by position, so a shorter residual would be read
  // past its end. Only the number of elements is compared; the extents may differ.
  if (node.input1.shape.size == node.input0.shape.size) return;
  std::ostringstream message;
  message << "ActResidualBf16 " << node.output.id << ": the residual " << node.input1.id
          << " holds " << node.input1.shape.size << " elements, input0 " << node.input0.id
          << " holds " << node.input0.shape.size;
  throw std::runtime_error(message.str());
}

void ActResidualBf16Impl::Evaluate() {
  const ir::ActResidualBf16& n = *node_;
  CHECK(n.input0.type == ir::DataType::Float32);
  CHECK(n.bias0.type == ir::DataType::Float32);
  CHECK(n.input1.type == ir::DataType::BrainFloat16);
  CHECK(n.output.type == ir::DataType::BrainFloat16);
  const bf16* residual = GetChecked<const bf16>(n.input1, bufs);
  // A null table stands for no activation, which keeps None away from TabulatedActivation. Unlike
  // in ActRegularBf16Impl, the table is built without the extra addition of zero.
  const bf16* table = n.act_type == ir::ActApproxBf16Type::None
                          ? nullptr
                          : TabulatedActivation(n.act_type, static_cast<float>(n.negative_slope),
                                                static_cast<float>(n.min_val),
                                                static_cast<float>(n.max_val), TableUse::kFused);
  if (const std::optional<Planes> planes = ChannelPlanes(n.input0.shape, Count(n.bias0))) {
    if (planes->count <= 0 || planes->length <= 0) return;
    // `add_before_act` goes in as the kernel's `residual_first`, so the same order of addition and
    // activation holds here as on the road below.
    BiasActivatePlanes(static_cast<bf16*>(output_data_), GetChecked<const float>(n.input0, bufs),
                       GetChecked<const float>(n.bias0, bufs), *planes, residual, n.add_before_act,
                       table);
    return;
  }
  std::vector<bf16> t(Count(n.input0));
  BiasAddBf16(t.data(), GetChecked<const float>(n.input0, bufs),
              GetChecked<const float>(n.bias0, bufs), n.input0.shape, Count(n.bias0));
  // Equal to the size of `t`, which the constructor has made sure of, so the additions below stay
  // within both arrays.
  const std::uint64_t residual_count = Count(n.input1);
  const auto add_residual = [&] {
    for (std::uint64_t i = 0; i < residual_count; ++i) t[i] = t[i] + residual[i];
  };
  // The order changes the result. For ReLU with a biased value of -3 and a residual of 5, adding
  // first gives ReLU(2) = 2, while adding afterwards gives ReLU(-3) + 5 = 5. Exactly one of the
  // two calls runs.
  if (n.add_before_act) add_residual();
  ApplyTable(table, t);
  if (!n.add_before_act) add_residual();
  std::copy(t.begin(), t.end(), static_cast<bf16*>(output_data_));
}

namespace {

// One entry of the activation unit's sampling table of an axis: the source positions below and
// above an output position's coordinate, clamped into the source, and the weight of the upper
// one (a nearest neighbour takes it past one half).
struct UnitTap {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  bf16 weight;
};

// Builds one entry per output position of an axis. In half_pixel mode, going from 2 to 4 positions
// has scale 0.5 and coordinates -0.25, 0.25, 0.75 and 1.25, which select sources 0, 0, 1 and 1.
std::vector<UnitTap> UnitNearestTaps(const std::string& mode, std::int64_t in, std::int64_t out) {
  const bool align_corners = mode == "align_corners";
  // With align_corners the first and last positions of both sides coincide: from 4 to 7 positions
  // the scale is 3 / 6 = 0.5. A single output position would divide by zero, so it takes scale 0
  // and reads source 0.
  const float scale = !align_corners ? static_cast<float>(in) / static_cast<float>(out)
                      : out == 1     ? 0.0f
                                     : static_cast<float>(in - 1) / static_cast<float>(out - 1);
  const std::int64_t last = in - 1;
  std::vector<UnitTap> taps(static_cast<std::size_t>(out));
  for (std::int64_t k = 0; k < out; ++k) {
    // The half_pixel coordinate is worked out in double and rounded to float once; the other modes
    // multiply in float. A coordinate close to a half may depend on this.
    const float src =
        mode == "half_pixel"
            ? static_cast<float>((static_cast<double>(k) + 0.5) * static_cast<double>(scale) - 0.5)
            : static_cast<float>(k) * scale;
    const auto lower = static_cast<std::int64_t>(std::floor(src));
    const auto upper = static_cast<std::int64_t>(std::ceil(src));
    UnitTap& tap = taps[static_cast<std::size_t>(k)];
    // std::clamp requires its lower bound not to exceed its upper one, so a source with at most
    // one position is handled apart. At the borders both sources fall together: coordinate -0.25
    // has floor -1 and ceiling 0, and both become 0.
    tap.lower = last <= 0 ? last : std::clamp<std::int64_t>(lower, 0, last);
    tap.upper = last <= 0 ? last : std::clamp<std::int64_t>(upper, 0, last);
    // The fraction is measured from the unclamped floor. The comparison is strict, so a coordinate
    // of 1.5 keeps the lower source and one just above it takes the upper.
    tap.weight = bf16(src - static_cast<float>(lower) > 0.5f ? 1.0f : 0.0f, true);
  }
  return taps;
}

// Whether blending with weights zero gives `keep` itself: a + (b - a) * +0 is a when a is +0 or
// normal and b - a neither a NaN nor +infinity, which exponent fields up to 252 on every source
// rule out (no difference reaches the largest binade).
bool KeptByZeroBlend(bf16 keep, bf16 right, bf16 below, bf16 across) {
  const auto field = [](bf16 v) { return (v.Raw() >> 7) & 0xFF; };
  // Only +0 has raw bits of zero. A -0 or a subnormal has an exponent field of 0 and fails both
  // halves, as infinities and NaNs do with their field of 255.
  const bool kept = keep.Raw() == 0 || (field(keep) >= 1 && field(keep) <= 252);
  // Two values with field 252 and opposite signs differ by at most a value with field 253, which
  // is still finite. The neighbours have no lower limit, since a small or zero neighbour cannot
  // make the difference overflow.
  return kept && field(right) <= 252 && field(below) <= 252 && field(across) <= 252;
}

// A nearest-neighbour upsampling as the activation unit's scale instruction computes it: the
// bilinear blend of the four table sources with weights of zero or one, in the unit's bf16 adder
// and multiplier. A blend with weight zero is not a copy: a -0 source gives +0, and an infinite
// difference to the neighbour (an infinity or -infinity source, or opposite values whose
// difference overflows) gives NaN.
void UpsampleNearestAsTheUnit(bf16* output, const bf16* input, const ir::Shape& in_shape,
                              const ir::Shape& out_shape, const std::string& mode) {
  const std::int64_t c_in = in_shape.shape[1], h_in = in_shape.shape[2], w_in = in_shape.shape[3];
  const std::int64_t n_out = out_shape.shape[0], c_out = out_shape.shape[1];
  const std::int64_t h_out = out_shape.shape[2], w_out = out_shape.shape[3];
  // An empty output leaves before the tables are built, which would otherwise divide by an output
  // extent of zero.
  if (n_out * c_out * h_out * w_out == 0) return;
  // The tables depend only on the extents and the mode, so they are made once and reused for every
  // plane.
  const std::vector<UnitTap> rows = UnitNearestTaps(mode, h_in, h_out);
  const std::vector<UnitTap> cols = UnitNearestTaps(mode, w_in, w_out);
  for (std::int64_t plane = 0; plane < n_out * c_out; ++plane) {
    // Output planes are numbered across samples and channels. With 3 channels, plane 5 is sample
    // 1, channel 2, and its source lies one whole input sample plus two planes in.
    const bf16* in = input + (plane / c_out) * (c_in * h_in * w_in) + (plane % c_out) * h_in * w_in;
    for (const UnitTap& r : rows) {
      const bf16* first = in + r.lower * w_in;
      const bf16* second = in + r.upper * w_in;
      for (const UnitTap& k : cols) {
        // The shortcut copies the source only where the full blend would give the same bits. Both
        // weights must be zero and all four sources must pass the test; everything else goes
        // through the arithmetic.
        if (k.weight.Raw() == 0 && r.weight.Raw() == 0 &&
            KeptByZeroBlend(first[k.lower], first[k.upper], second[k.lower], second[k.upper])) {
          *output++ = first[k.lower];
          continue;
        }
        // Blends along the columns in both rows first, then between the rows. Every step rounds to
        // bf16, so even a weight of one is not a plain copy: from 256 to 1.0078125 the difference
        // rounds to -255, and the sum gives 1.
        const bf16 r0 = first[k.lower] + (first[k.upper] - first[k.lower]) * k.weight;
        const bf16 r1 = second[k.lower] + (second[k.upper] - second[k.lower]) * k.weight;
        *output++ = r0 + (r1 - r0) * r.weight;
      }
    }
  }
}

}  // namespace

UpsamplingBf16Impl::UpsamplingBf16Impl(const ir::UpsamplingFp& node,
                                       const compile::Relations& relations, BufferMap& buffers,
                                       const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  // Both checks run when the operator is bound, ahead of Evaluate(), which compares the texts and
  // indexes the extents without tests of its own.
  fp_internal::CheckUpsamplingTexts(node);
  fp_internal::CheckUpsamplingShapes(node);
}

void UpsamplingBf16Impl::Evaluate() {
  const ir::UpsamplingFp& n = *node_;
  // The chip-exact road samples as the unit does; its compile refuses a nearest-neighbour
  // sampling whose table sources differ from the float operator's.
  if (n.method == "nearest_neighbor" &&
      ccfg_->target == compile::ExecutionTarget::InterpreterHwBf16) {
    UpsampleNearestAsTheUnit(static_cast<bf16*>(output_data_),
                             GetChecked<const bf16>(n.input, bufs), n.input.shape, n.output.shape,
                             n.coord_mode);
    return;
  }
  // All other methods, and nearest neighbour on other targets, take this road; the coordinate mode
  // is handed over unchanged.
  ExecuteUpsamplingBf16(static_cast<bf16*>(output_data_), GetChecked<const bf16>(n.input, bufs),
                        n.input.shape, n.output.shape, n.method, n.coord_mode);
}

TransposeImpl::TransposeImpl(const ir::Transpose& node, const compile::Relations& relations,
                             BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  // The reshaper reads the dense input the axis list describes and writes the whole padded
  // output.
  std::int64_t read = 1;
  // Counts the output with its padding, while `read` counts the bare input. An axis of extent 5
  // with pads 1 and 2 contributes 5 to `read` and 8 to `written`.
  std::int64_t written = 1;
  for (const ir::TransposeAxisData& axis : node.dims) {
    // A negative extent counts as zero, so two negative axes cannot multiply into a positive
    // count.
    read *= std::max(axis.extent, 0);
    written *= std::max(axis.extent + axis.pad_before + axis.pad_after, 0);
  }
  // The products come from the axis list, not from the tensors' shapes, so each tensor is held
  // against the amount the reshaper will really touch.
  fp_internal::RequireElements("Transpose", node.output.id, node.input, read);
  fp_internal::RequireElements("Transpose", node.output.id, node.output, written);
}

void TransposeImpl::Evaluate() {
  const ir::Transpose& n = *node_;
  // The reshaper moves elements as bytes and converts nothing, so input and output must have the
  // same type.
  CHECK(n.input.type == n.output.type);
  // Of the type, only the element's size in bytes matters from here on, which lets one operator
  // serve different data types.
  const int element_size = ir::type_map[static_cast<std::size_t>(n.input.type)].size_bytes;
  reshaper::ReshaperImpl(output_data_, GetChecked<const void>(n.input, bufs), n.dims, n.perm,
                         element_size);
}

}  // namespace nyra::execute::interpreter
