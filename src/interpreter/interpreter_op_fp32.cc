// The matrix-product kernels and the float32 transformer operators.
#include "interpreter/interpreter_op_fp32.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "interpreter/dnnl_ops.h"
#include "interpreter/execute_util.h"
#include "interpreter/fp_ops_internal.h"
#include "ir/relations.h"

namespace nyra::execute::interpreter {
namespace {

// ---- Matrix products ----
//
// Every output is its own sum, accumulated in increasing k from 0 with a rounding after each
// product and each addition (this file is built without contraction into fused multiply-adds).
// The right-hand matrix is packed in blocks of kBlockCols rows, transposed so that the values of
// one k lie side by side; the kernel then computes up to four rows against up to three blocks at
// once, the columns in vector lanes, so each lane still performs exactly its own sequence of
// operations and the result does not depend on the blocking or on the thread count.

constexpr std::int64_t kBlockCols = 8;

// Eight float lanes; arithmetic on it is lane by lane, one rounding per operation.
typedef float Lanes __attribute__((vector_size(kBlockCols * sizeof(float))));

// Products of fewer multiply-adds are computed on the calling thread alone.
constexpr std::int64_t kParallelProductThreshold = 1 << 16;

// Rounds up so that a partly filled last block still counts: 17 rows of W give 3 blocks, 16 give 2
// and 0 gives none.
std::int64_t ColumnBlocks(std::int64_t n_count) { return (n_count + kBlockCols - 1) / kBlockCols; }

// Values the packed form of `batch` matrices of n_count x k_count takes.
std::size_t PackedSize(std::int64_t batch, std::int64_t n_count, std::int64_t k_count) {
  // The last block is counted whole, so 10 rows of 3 values take 2 x 3 x 8 = 48 floats instead of
  // 30. PackRight fills every one of them.
  return static_cast<std::size_t>(batch * ColumnBlocks(n_count) * k_count * kBlockCols);
}

// Packs `batch` consecutive n_count x k_count matrices; rows past n_count read as zero.
void PackRight(const float* w, std::int64_t batch, std::int64_t n_count, std::int64_t k_count,
               float* packed, bool parallel) {
  const std::int64_t col_blocks = ColumnBlocks(n_count);
  const std::int64_t tasks = batch * col_blocks;
  NYRA_EXECUTE_PARALLEL_FOR_IF(parallel)
  for (std::int64_t t = 0; t < tasks; ++t) {
    // One task packs one block. With 10 rows per matrix there are 2 blocks each, so task 3 takes
    // rows 8 to 15 of matrix 1, of which 8 and 9 exist. Tasks write disjoint parts of `packed` and
    // need no synchronisation.
    const float* matrix = w + (t / col_blocks) * n_count * k_count;
    float* block = packed + t * k_count * kBlockCols;
    const std::int64_t c0 = (t % col_blocks) * kBlockCols;
    for (std::int64_t j = 0; j < kBlockCols; ++j) {
      const std::int64_t c = c0 + j;
      for (std::int64_t k = 0; k < k_count; ++k) {
        // The values of one k from eight rows become neighbours, ready to load as one vector.
        // Zeros in the missing rows let the kernel run all eight lanes without a special case;
        // those lanes are dropped when ProductBlock copies out `cols` values.
        block[k * kBlockCols + j] = c < n_count ? matrix[c * k_count + k] : 0.0f;
      }
    }
  }
}

// kRows rows of `a` against kBlocks consecutive packed blocks (`block_stride` apart); writes the
// first `cols` of the kBlocks * kBlockCols columns of each row.
template <int kRows, int kBlocks>
void ProductBlock(const float* a, std::int64_t k_count, const float* packed,
                  std::int64_t block_stride, float* out, std::int64_t ldo, std::int64_t cols) {
  // One accumulator lane per output element. They start at zero, so a product with k_count 0 still
  // writes zeros instead of leaving the output untouched.
  Lanes acc[kRows][kBlocks];
  for (int i = 0; i < kRows; ++i) {
    for (int q = 0; q < kBlocks; ++q) acc[i][q] = Lanes{};
  }
  for (std::int64_t k = 0; k < k_count; ++k) {
    Lanes w[kBlocks];
    for (int q = 0; q < kBlocks; ++q) {
      // Copied bytewise because the packed floats come from a std::vector<float>, which need not
      // meet the 32-byte alignment of Lanes.
      std::memcpy(&w[q], packed + q * block_stride + k * kBlockCols, sizeof(Lanes));
    }
    for (int i = 0; i < kRows; ++i) {
      const float x = a[i * k_count + k];
      for (int q = 0; q < kBlocks; ++q) {
        // Product and sum are separate steps so that each rounds by itself. Merging them into one
        // fused operation would change the low bits of the result.
        const Lanes product = x * w[q];  // the scalar is broadcast to every lane
        acc[i][q] = acc[i][q] + product;
      }
    }
  }
  for (int i = 0; i < kRows; ++i) {
    // The lanes go through a local array because a kernel always computes whole blocks. Storing
    // them directly would write past column `cols` into the next output row, which another thread
    // may be filling.
    float values[kBlocks * kBlockCols];
    std::memcpy(values, acc[i], sizeof(values));
    std::copy(values, values + cols, out + i * ldo);
  }
}

using BlockKernel = void (*)(const float*, std::int64_t, const float*, std::int64_t, float*,
                             std::int64_t, std::int64_t);

// The kernel for `rows` (1 to 4) x `blocks` (1 to 3; rows x blocks at most 4, so the
// accumulators stay in registers).
BlockKernel KernelFor(std::int64_t rows, std::int64_t blocks) {
  // For 3 or 4 rows `blocks` is not consulted, which relies on MultiplyPacked choosing one block
  // per task whenever it groups more than 2 rows.
  if (rows == 4) return ProductBlock<4, 1>;
  if (rows == 3) return ProductBlock<3, 1>;
  if (rows == 2) return blocks == 2 ? ProductBlock<2, 2> : ProductBlock<2, 1>;
  if (blocks == 3) return ProductBlock<1, 3>;
  return blocks == 2 ? ProductBlock<1, 2> : ProductBlock<1, 1>;
}

// `batch` products of r_count x k_count blocks of A with the packed right-hand matrices.
void MultiplyPacked(const float* a, const float* packed, float* out, std::int64_t batch,
                    std::int64_t r_count, std::int64_t k_count, std::int64_t n_count,
                    bool parallel) {
  // Empty products must leave here, since r_count 0 would make task_rows 0 and divide by it below.
  // k_count 0 is let through on purpose: the kernels then fill the output with zeros.
  if (batch < 1 || r_count < 1 || n_count < 1) return;
  const std::int64_t col_blocks = ColumnBlocks(n_count);
  const std::int64_t packed_block = k_count * kBlockCols;
  // Few rows leave few independent sums per row block: take more column blocks instead.
  const std::int64_t task_rows = std::min<std::int64_t>(r_count, 4);
  // One row is paired with 3 blocks (24 columns), two rows with 2 blocks (16 columns), and three
  // or more rows with a single block.
  const std::int64_t task_blocks = task_rows == 1 ? 3 : task_rows == 2 ? 2 : 1;
  const std::int64_t row_tasks = (r_count + task_rows - 1) / task_rows;
  const std::int64_t col_tasks = (col_blocks + task_blocks - 1) / task_blocks;
  // Row tasks innermost: consecutive tasks of a thread read the same packed blocks.
  const std::int64_t tasks = batch * col_tasks * row_tasks;
  NYRA_EXECUTE_PARALLEL_FOR_IF(parallel)
  for (std::int64_t t = 0; t < tasks; ++t) {
    // Splits t into row task, column task and batch, fastest first. For r_count 5 and n_count 20
    // there are 2 row tasks and 3 column tasks; t = 3 gives r0 = 4, cb0 = 1, b = 0, that is row 4
    // against columns 8 to 15.
    const std::int64_t r0 = (t % row_tasks) * task_rows;
    const std::int64_t cb0 = (t / row_tasks % col_tasks) * task_blocks;
    const std::int64_t b = t / (row_tasks * col_tasks);
    // The last row task and the last column task may be smaller than the rest, so both are trimmed
    // before the kernel is chosen: 5 rows are done as 4 and then 1.
    const std::int64_t rows = std::min(task_rows, r_count - r0);
    const std::int64_t blocks = std::min(task_blocks, col_blocks - cb0);
    const std::int64_t c0 = cb0 * kBlockCols;
    KernelFor(rows, blocks)(a + (b * r_count + r0) * k_count, k_count,
                            packed + (b * col_blocks + cb0) * packed_block, packed_block,
                            out + (b * r_count + r0) * n_count + c0, n_count,
                            std::min(blocks * kBlockCols, n_count - c0));
  }
}

// Decides only how the work is scheduled. A 64 x 64 x 16 product has exactly 65536 multiply-adds
// and already runs in parallel; the values are the same either way.
bool IsLargeProduct(std::int64_t batch, std::int64_t r_count, std::int64_t k_count,
                    std::int64_t n_count) {
  return batch * r_count * k_count * n_count >= kParallelProductThreshold;
}

// `batch` products of an r_count x k_count block of A with an n_count x k_count block of W.
void BatchedProduct(const float* a, const float* w, float* out, std::int64_t batch,
                    std::int64_t r_count, std::int64_t k_count, std::int64_t n_count) {
  if (batch < 1 || r_count < 1 || n_count < 1) return;
  const bool parallel = IsLargeProduct(batch, r_count, k_count, n_count);
  // The packed copy lives for this call only. MatMulFp32Impl bypasses this function for constant
  // data so that it can keep its own copy.
  std::vector<float> packed(PackedSize(batch, n_count, k_count));
  PackRight(w, batch, n_count, k_count, packed.data(), parallel);
  MultiplyPacked(a, packed.data(), out, batch, r_count, k_count, n_count, parallel);
}

// W is stored with one row per output column, so its row count is compared with oC and its row
// length with iC. A mismatch ends the process through glog instead of throwing.
void CheckProductSizes(int iR, int iC, int wR, int wC, int oR, int oC) {
  CHECK_EQ(iC, wC) << "MatMul dimensions mismatch";
  CHECK_EQ(wR, oC) << "MatMul dimensions mismatch";
  CHECK_EQ(iR, oR) << "MatMul dimensions mismatch";
}

// A size of zero or below becomes 0 before the value turns unsigned; a negative one would
// otherwise become a huge element count.
std::uint64_t Count(const ir::Tensor& tensor) {
  return tensor.shape.size > 0 ? static_cast<std::uint64_t>(tensor.shape.size) : 0;
}

// ---- Constants of the element formulas ----

// The float nearest sqrt(2 / pi).
constexpr float kSqrtTwoOverPi = 0.7978846f;
// The bit pattern is pinned because the result must be reproducible to the last bit; a literal
// that rounds to a neighbouring float stops the build.
static_assert(std::bit_cast<std::uint32_t>(kSqrtTwoOverPi) == 0x3F4C422Au);

constexpr float kLayerNormEpsilon = 1e-5f;
static_assert(std::bit_cast<std::uint32_t>(kLayerNormEpsilon) == 0x3727C5ACu);

// Puts the output's id in front of the message so that the exception names the node. It never
// returns, so callers need no return after it.
[[noreturn]] void RefuseAttention(const ir::Attention& n, const std::string& what) {
  throw std::runtime_error("Attention " + n.output.id + ": " + what);
}

// The length of one packed row when `rows` rows share `tensor`; 0 without rows.
std::int64_t RowLength(const ir::Tensor& tensor, std::int64_t rows) {
  // Rows are assumed to be evenly packed: 48 values over 2 rows give 24 each. A remainder is
  // dropped by the integer division.
  return rows > 0 ? static_cast<std::int64_t>(Count(tensor) / static_cast<std::uint64_t>(rows)) : 0;
}

}  // namespace

// Run at the start of an evaluation, with fatal checks, whereas CheckAttentionBuffers throws while
// the node is being bound. The type is a parameter so that operators of other element types can
// share the test.
void fp_internal::CheckAttentionOperands(const ir::Attention& n, ir::DataType type) {
  CHECK(n.input_value.type == type);
  CHECK(n.input_query.type == type);
  CHECK(n.input_key.type == type);
  CHECK(n.output.type == type);
  CHECK_EQ(n.input_value.shape.rank, 3);
  CHECK_EQ(n.input_query.shape.rank, 3);
  CHECK_EQ(n.input_key.shape.rank, 3);
  const int O_rank = n.output.shape.rank;
  CHECK(O_rank == 3 || O_rank == 2);
  CHECK_EQ(n.output.shape.shape[O_rank - 1], n.num_heads * n.dim);
}

void fp_internal::CheckAttentionBuffers(const ir::Attention& node) {
  // Ranks outside these fail the evaluation's own checks.
  const int o_rank = node.output.shape.rank;
  if (node.input_value.shape.rank != 3 || node.input_query.shape.rank != 3 ||
      node.input_key.shape.rank != 3 || (o_rank != 2 && o_rank != 3)) {
    return;
  }
  const std::int64_t batch = o_rank == 3 ? node.output.shape.at(0) : 1;
  // Tested before any product is formed, because two negative factors would look valid: -2 heads
  // of dim -4 give 8 values.
  if (batch < 0 || node.num_heads < 0 || node.dim < 0 || node.seq_length < 0 ||
      node.query_length < 0 || node.slice_key < 0 || node.slice_value < 0 || node.slice_query < 0) {
    RefuseAttention(node, "lengths, heads, dim and slices must not be negative");
  }
  // One factor is widened first so that the multiplication is done in 64 bits and cannot overflow
  // int.
  const std::int64_t hd = std::int64_t{node.num_heads} * node.dim;
  const std::int64_t key_rows = batch * node.seq_length;
  const std::int64_t query_rows = batch * node.query_length;
  std::ostringstream what;
  if (node.output.shape.size < query_rows * hd) {
    what << "the output holds " << node.output.shape.size << " values, fewer than batch x queries"
         << " x heads x dim = " << query_rows * hd;
    RefuseAttention(node, what.str());
  }
  // Without key rows there is nothing to attend to, yet the output would still need values. An
  // output that is itself empty is accepted.
  if (key_rows == 0 && node.output.shape.size > 0) {
    RefuseAttention(node, "batch x sequence length is 0, so key and value rows cannot be formed");
  }
  const auto check_slice = [&](const ir::Tensor& tensor, std::int64_t rows, std::int64_t slice) {
    if (rows == 0) return;
    const std::int64_t row_length = RowLength(tensor, rows);
    // The slice counts in steps of heads x dim. With 2 heads of 4 values and rows of 24, slices 0
    // to 2 fit, while slice 3 would need 32 values and is refused.
    if (slice * hd + hd <= row_length) return;
    what << "slice " << slice << " of " << hd << " values lies outside the rows of " << row_length
         << " values of " << tensor.id;
    RefuseAttention(node, what.str());
  };
  check_slice(node.input_key, key_rows, node.slice_key);
  check_slice(node.input_value, key_rows, node.slice_value);
  if (!node.constant_query) {
    check_slice(node.input_query, query_rows, node.slice_query);
  } else if (node.input_query.shape.size < query_rows * hd) {
    what << "the constant query " << node.input_query.id << " holds " << node.input_query.shape.size
         << " values, fewer than " << query_rows * hd;
    RefuseAttention(node, what.str());
  }
}

// Sizes are compared before the early return, so mismatched extents are fatal even for an empty
// result. An inner extent of 0 or less is taken as 0 and yields an output of zeros.
void MatMul(const float* A, const float* W, float* out, int iR, int iC, int wR, int wC, int oR,
            int oC) {
  CheckProductSizes(iR, iC, wR, wC, oR, oC);
  if (oR < 1 || oC < 1) return;
  BatchedProduct(A, W, out, 1, oR, std::max(iC, 0), oC);
}

void BatchedMatmul(const float* A, const float* W, float* out, std::uint64_t batch, int iR, int iC,
                   int wR, int wC, int oR, int oC) {
  // An empty batch returns before the size checks, so its extents may disagree.
  if (batch == 0) return;
  CheckProductSizes(iR, iC, wR, wC, oR, oC);
  if (oR < 1 || oC < 1) return;
  BatchedProduct(A, W, out, static_cast<std::int64_t>(batch), oR, std::max(iC, 0), oC);
}

MatMulFp32Impl::MatMulFp32Impl(const ir::MatMul& node, const compile::Relations& relations,
                               BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  // A constant node's buffer keeps its values from run to run; any other producer may change them.
  const auto producer = relations.ops.find(node.data.id);
  // Data that has no producer in `relations` counts as changeable and is packed again on every
  // run.
  data_is_constant_ =
      producer != relations.ops.end() && producer->second.is<ir::FloatVecConstant>();
}

void MatMulFp32Impl::Evaluate() {
  const ir::MatMul& n = *node_;
  CHECK(n.input.type == ir::DataType::Float32);
  CHECK(n.data.type == ir::DataType::Float32);
  CHECK(n.output.type == ir::DataType::Float32);
  CHECK(n.input.shape.rank == 3 || n.input.shape.rank == 2) << "Matmul input must be 3D or 2D";
  CHECK_EQ(n.data.shape.rank, 2) << "Matmul data must be 2D";
  CHECK(n.output.shape.rank == 2 || n.output.shape.rank == 3)
      << "Matmul output rank can only be 2D or 3D tensors";
  const ir::Shape& i_shape = n.input.shape;
  const ir::Shape& o_shape = n.output.shape;
  const int wR = n.data.shape.at(0);
  const int wC = n.data.shape.at(1);
  int iR = 0, iC = 0, oR = 0, oC = 0;
  if (i_shape.rank == 2) {
    CHECK_EQ(o_shape.rank, 2);
    iR = i_shape.at(0);
    iC = i_shape.at(1);
    oR = o_shape.at(0);
    oC = o_shape.at(1);
  } else if (o_shape.rank == 3) {
    // An input of (2, 3, 4) with a rank-3 output is multiplied as 6 rows of 4 values.
    iR = i_shape.at(0) * i_shape.at(1);
    iC = i_shape.at(2);
    oR = o_shape.at(0) * o_shape.at(1);
    oC = o_shape.at(2);
  } else if (o_shape.at(0) == i_shape.at(0)) {
    // An input of (2, 3, 4) with an output of (2, 5) becomes 2 rows of 12 values. This test has to
    // precede the general case; when the middle extent is 1, both readings give the same rows.
    iR = i_shape.at(0);
    iC = i_shape.at(1) * i_shape.at(2);
    oR = o_shape.at(0);
    oC = o_shape.at(1);
  } else {
    // The same input with an output of (6, 5) keeps its 6 rows of 4 values. Any other first extent
    // of the output fails the iR == oR check later.
    iR = i_shape.at(0) * i_shape.at(1);
    iC = i_shape.at(2);
    oR = o_shape.at(0);
    oC = o_shape.at(1);
  }
  const float* input = GetChecked<const float>(n.input, bufs);
  const float* data = GetChecked<const float>(n.data, bufs);
  auto* output = static_cast<float*>(output_data_);
  if (!data_is_constant_) {
    MatMul(input, data, output, iR, iC, wR, wC, oR, oC);
    return;
  }
  // This path does not go through MatMul, so it repeats the size checks and the empty return
  // itself.
  CheckProductSizes(iR, iC, wR, wC, oR, oC);
  if (oR < 1 || oC < 1) return;
  const std::int64_t k_count = std::max(iC, 0);
  const bool parallel = IsLargeProduct(1, oR, k_count, oC);
  // Packing waits for the first run, when the data is read. From the second run on only
  // packed_data_ is used, so later changes to the data buffer would not be noticed.
  if (!data_packed_) {
    packed_data_.resize(PackedSize(1, oC, k_count));
    PackRight(data, 1, oC, k_count, packed_data_.data(), parallel);
    data_packed_ = true;
  }
  MultiplyPacked(input, packed_data_.data(), output, 1, oR, k_count, oC, parallel);
}

BiasAddFp32Impl::BiasAddFp32Impl(const ir::BiasAdd& node, const compile::Relations& relations,
                                 BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  // The NHW and HW loops write as many elements as the data holds.
  const ir::Layout& layout = node.data.shape.layout;
  if (layout == ir::layout::NHW || layout == ir::layout::HW) {
    fp_internal::RequireElements("BiasAdd", node.output.id, node.output, node.data.shape.size);
  }
}

void BiasAddFp32Impl::Evaluate() {
  const ir::BiasAdd& n = *node_;
  CHECK(n.data.type == ir::DataType::Float32);
  CHECK(n.bias.type == ir::DataType::Float32);
  CHECK(n.output.type == ir::DataType::Float32);
  const float* data = GetChecked<const float>(n.data, bufs);
  const float* bias = GetChecked<const float>(n.bias, bufs);
  auto* output = static_cast<float*>(output_data_);
  std::uint64_t rows = 0;
  std::uint64_t row_length = 0;
  if (n.data.shape.layout == ir::layout::NHW) {
    CHECK_EQ(n.data.shape.DimOf('W'), n.bias.shape.size);
    const auto extents = n.data.shape.Unpack<3>();
    // Leaves before the extents are made unsigned and before a row_length of 0 could be used as a
    // divisor below.
    if (extents[0] < 1 || extents[1] < 1 || extents[2] < 1) return;
    rows = static_cast<std::uint64_t>(extents[0]) * static_cast<std::uint64_t>(extents[1]);
    row_length = static_cast<std::uint64_t>(extents[2]);
  } else if (n.data.shape.layout == ir::layout::HW) {
    CHECK_EQ(n.data.shape.shape[1], n.bias.shape.size);
    if (n.data.shape.shape[0] == 0 || n.data.shape.shape[1] == 0) return;
    rows = static_cast<std::uint64_t>(n.data.shape.shape[0]);
    row_length = static_cast<std::uint64_t>(n.data.shape.shape[1]);
  } else {
    // order_ matters only on this path; the NHW and HW loops address the elements as dense rows.
    dnnl_ops::ExecuteAdd(n, bufs, order_);
    return;
  }
  // The bias repeats for every row: with rows of 4 values, element 6 gets bias[2].
  ForEachOutputElement(output, rows * row_length,
                       [=](std::uint64_t i) { return bias[i % row_length] + data[i]; });
}

void BiasAddFp32Impl::UseChannelsLast(const std::set<std::string>& tensors) {
  order_ = OrderOf(tensors, node_->output.id);
  // One order_ serves both tensors in ExecuteAdd, so a set that lists only the data or only the
  // output is fatal.
  CHECK(order_ == OrderOf(tensors, node_->data.id));
}

void GELUFp32Impl::Evaluate() {
  const ir::GELU& n = *node_;
  CHECK(n.input.type == ir::DataType::Float32);
  CHECK(n.output.type == ir::DataType::Float32);
  CHECK_EQ(n.input.shape.size, n.output.shape.size);
  const float* input = GetChecked<const float>(n.input, bufs);
  ForEachOutputElement(static_cast<float*>(output_data_), Count(n.output), [=](std::uint64_t i) {
    // The cubic is evaluated in double and rounded to float once, the tanh runs in float, and the
    // last product is in double again. For x = 1, u is 1.044715, t about 0.6824 and the result
    // about 0.8412. Changing the type of any step changes the low bits.
    const double x = input[i];
    const float u = static_cast<float>(((0.044715 * x) * x) * x + x);
    const float t = std::tanh(u * kSqrtTwoOverPi);
    return static_cast<float>((x * 0.5) * static_cast<double>(t + 1.0f));
  });
}

void SigmoidFp32Impl::Evaluate() {
  const ir::Sigmoid& n = *node_;
  CHECK(n.input.type == ir::DataType::Float32);
  CHECK(n.output.type == ir::DataType::Float32);
  CHECK_EQ(n.input.shape.size, n.output.shape.size);
  const float* input = GetChecked<const float>(n.input, bufs);
  // Extreme inputs stay well defined: for -100 the exponential overflows to infinity and the
  // result is 0, for 100 it vanishes next to 1 and the result is 1.
  ForEachOutputElement(static_cast<float*>(output_data_), Count(n.output),
                       [=](std::uint64_t i) { return 1.0f / (std::exp(-input[i]) + 1.0f); });
}

LayerNormFp32Impl::LayerNormFp32Impl(const ir::LayerNorm& node, const compile::Relations& relations,
                                     BufferMap& buffers, const Arch& arch,
                                     const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  // Evaluate indexes the weight, and the bias if it is used, by position in the row without a
  // bounds test, so it depends on this check.
  fp_internal::CheckLayerNormBuffers(node);
}

void LayerNormFp32Impl::Evaluate() {
  const ir::LayerNorm& n = *node_;
  CHECK(n.input.type == ir::DataType::Float32);
  CHECK(n.weight.type == ir::DataType::Float32);
  // The bias tensor has to pass the type and rank checks even when has_bias is false; only its
  // values go unused then.
  CHECK(n.bias.type == ir::DataType::Float32);
  CHECK(n.output.type == ir::DataType::Float32);
  CHECK_EQ(n.input.shape.rank, 3) << "Input must be 3D";
  CHECK_EQ(n.output.shape.rank, 3) << "Output must be 3D";
  CHECK_EQ(n.weight.shape.rank, 1) << "Weight must be 1D";
  CHECK_EQ(n.bias.shape.rank, 1) << "Bias must be 1D";
  CHECK_EQ(n.input.shape.size, n.output.shape.size) << "Input and output must have the same size";
  const float* input = GetChecked<const float>(n.input, bufs);
  const float* weight = GetChecked<const float>(n.weight, bufs);
  const float* bias = GetChecked<const float>(n.bias, bufs);
  auto* output = static_cast<float*>(output_data_);
  const std::int64_t rows = std::int64_t{n.input.shape.at(0)} * n.input.shape.at(1);
  const std::int64_t d = n.input.shape.at(2);
  if (rows < 1 || d < 1) return;
  const bool has_bias = n.has_bias;
  const float length = static_cast<float>(d);
  const bool parallel = rows > 1 && rows * d >= kParallelWalkThreshold;
  NYRA_EXECUTE_PARALLEL_FOR_IF(parallel)
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* x = input + r * d;
    float* y = output + r * d;
    // Sums run in single precision in increasing k. Only whole rows are shared among threads,
    // because splitting a row would reorder its additions and change the rounding.
    float sum = 0.0f;
    for (std::int64_t k = 0; k < d; ++k) sum += x[k];
    const float mean = sum / length;
    float squares = 0.0f;
    for (std::int64_t k = 0; k < d; ++k) {
      const float centred = x[k] - mean;
      squares += centred * centred;
    }
    // The epsilon keeps the divisor above zero: if all centred values are 0, the deviation is
    // about 0.00316 and the row becomes just the bias. For a row {1, 3} the mean is 2, the mean
    // square 1, and the normalised values are close to -1 and 1.
    const float deviation = std::sqrt(squares / length + kLayerNormEpsilon);
    for (std::int64_t k = 0; k < d; ++k) {
      const float b = has_bias ? bias[k] : 0.0f;
      y[k] = ((x[k] - mean) / deviation) * weight[k] + b;
    }
  }
}

AttentionFp32Impl::AttentionFp32Impl(const ir::Attention& node, const compile::Relations& relations,
                                     BufferMap& buffers, const Arch& arch,
                                     const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, relations, buffers, arch, ccfg) {
  // Evaluate forms its row pointers from the node's lengths and slices without further tests and
  // relies on this check having passed.
  fp_internal::CheckAttentionBuffers(node);
}

void AttentionFp32Impl::Evaluate() {
  const ir::Attention& n = *node_;
  fp_internal::CheckAttentionOperands(n, ir::DataType::Float32);
  const float* value = GetChecked<const float>(n.input_value, bufs);
  const float* query = GetChecked<const float>(n.input_query, bufs);
  const float* key = GetChecked<const float>(n.input_key, bufs);
  auto* output = static_cast<float*>(output_data_);

  // A rank-2 output stands for a single batch.
  const std::int64_t B = n.output.shape.rank == 3 ? n.output.shape.at(0) : 1;
  const std::int64_t H = n.num_heads;
  const std::int64_t D = n.dim;
  const std::int64_t HD = H * D;
  const std::int64_t S = n.seq_length;
  const std::int64_t Q = n.query_length;
  const std::int64_t BH = B * H;
  // A stored row may be longer than HD, as it can hold several slices. With rows of 24, HD 8,
  // slice 2 and D 4, the offset is 16 and head 1 reads values 20 to 23 of each row.
  const std::int64_t lk = RowLength(n.input_key, B * S);
  const std::int64_t lv = RowLength(n.input_value, B * S);
  const std::int64_t lq = RowLength(n.input_query, B * Q);
  const std::int64_t key_offset = std::int64_t{n.slice_key} * HD;
  const std::int64_t value_offset = std::int64_t{n.slice_value} * HD;
  const std::int64_t query_offset = std::int64_t{n.slice_query} * HD;
  const auto size = [](std::int64_t count) { return static_cast<std::size_t>(count); };
  const bool parallel = BH > 1 && BH * (Q + S) * D >= kParallelWalkThreshold;

  // Gather the sliced rows and split the heads: keys and queries per head as rows of D values,
  // values per head transposed to D rows of S values.
  std::vector<float> kh(size(BH * S * D));
  std::vector<float> qh(size(BH * Q * D));
  std::vector<float> vt(size(BH * D * S));
  // Copied unchanged, so a constant query must already be ordered by batch, head, query and then
  // dim, the order in which qh is consumed. The loop below then skips the splitting of queries.
  if (n.constant_query) std::copy(query, query + HD * B * Q, qh.begin());
  NYRA_EXECUTE_PARALLEL_FOR_IF(parallel)
  for (std::int64_t bh = 0; bh < BH; ++bh) {
    const std::int64_t b = bh / H;
    const std::int64_t h = bh % H;
    for (std::int64_t s = 0; s < S; ++s) {
      const float* k_row = key + (b * S + s) * lk + key_offset + h * D;
      const float* v_row = value + (b * S + s) * lv + value_offset + h * D;
      for (std::int64_t d = 0; d < D; ++d) {
        kh[size((bh * S + s) * D + d)] = k_row[d];
        // Values are transposed because the product kernel wants one right-hand row per output
        // column, and the columns of the second product are the D components.
        vt[size((bh * D + d) * S + s)] = v_row[d];
      }
    }
    if (n.constant_query) continue;
    for (std::int64_t q = 0; q < Q; ++q) {
      const float* q_row = query + (b * Q + q) * lq + query_offset + h * D;
      std::copy(q_row, q_row + D, qh.begin() + (bh * Q + q) * D);
    }
  }

  std::vector<float> scores(size(BH * Q * S));
  const int iQ = static_cast<int>(Q);
  const int iS = static_cast<int>(S);
  const int iD = static_cast<int>(D);
  // Gives, for each head, Q rows of S scores, each the dot product of one query with one key.
  BatchedMatmul(qh.data(), kh.data(), scores.data(), static_cast<std::uint64_t>(BH), iQ, iD, iS, iD,
                iQ, iS);
  if (!n.constant_query) {
    // Multiplies by a rounded reciprocal, 0.125 for D = 64. Dividing by the root instead could
    // round differently for other values of D.
    const float factor = 1.0f / std::sqrt(static_cast<float>(D));
    for (float& score : scores) score *= factor;
  }
  if (n.has_mask) {
    const std::int64_t QL = Q;
    const std::int64_t SL = S;
    // The mask compares query positions with key positions, which needs equally many of both.
    CHECK_EQ(QL, SL) << "Assymetric mask not supported";
  }

  // Causal mask and softmax, one row of S scores per (head, query).
  const bool masked = n.has_mask;
  const std::int64_t score_rows = BH * Q;
  const bool parallel_rows = score_rows > 1 && score_rows * S >= kParallelWalkThreshold;
  NYRA_EXECUTE_PARALLEL_FOR_IF(parallel_rows)
  for (std::int64_t row = 0; row < score_rows; ++row) {
    float* x = scores.data() + row * S;
    if (masked) {
      const std::int64_t q = row % Q;
      // Query q may see keys 0 to q: with S = 4 and q = 1, positions 2 and 3 become minus infinity
      // and get weight 0 in the softmax. Position q itself always stays, so a row is never masked
      // completely.
      for (std::int64_t s = q + 1; s < S; ++s) x[s] += -std::numeric_limits<float>::infinity();
    }
    float m = std::numeric_limits<float>::lowest();
    // Subtracting the row's maximum makes the largest exponent 0, so finite scores cannot
    // overflow: {1000, 1000} gives 0.5 and 0.5, though exp(1000) exceeds the range of double.
    for (std::int64_t s = 0; s < S; ++s) m = (m > x[s] ? m : x[s]);
    double sum = 0.0;
    for (std::int64_t s = 0; s < S; ++s) sum += std::exp(static_cast<double>(x[s] - m));
    // Needs a loop of its own, because the scores are overwritten in place and the sum must be
    // complete before the first one is replaced.
    for (std::int64_t s = 0; s < S; ++s) {
      x[s] = static_cast<float>(std::exp(static_cast<double>(x[s] - m)) / sum);
    }
  }

  std::vector<float> context(size(BH * Q * D));
  // Weights of Q x S times the transposed values of D x S give Q rows of D per head, each a
  // weighted sum of the value rows.
  BatchedMatmul(scores.data(), vt.data(), context.data(), static_cast<std::uint64_t>(BH), iQ, iS,
                iD, iS, iQ, iD);

  // Merge the heads into rows of HD values.
  NYRA_EXECUTE_PARALLEL_FOR_IF(parallel)
  for (std::int64_t bh = 0; bh < BH; ++bh) {
    const std::int64_t b = bh / H;
    const std::int64_t h = bh % H;
    for (std::int64_t q = 0; q < Q; ++q) {
      const float* c_row = context.data() + (bh * Q + q) * D;
      // Head h fills values h * D to h * D + D - 1 of its output row, so head 1 with D = 4 writes
      // 4 to 7. Heads of one batch share rows but never elements, which lets them run in parallel.
      std::copy(c_row, c_row + D, output + (b * Q + q) * HD + h * D);
    }
  }
}

}  // namespace nyra::execute::interpreter
