// Multi-head scaled dot-product attention as a chain of the bf16 matrix path's operators: head
// splitting and merging layout conversions, matrix products, ActInternal steps for scaling,
// masking and a numerically stable softmax, a row maximum and the constant tables they read.
#pragma once

#include <functional>
#include <vector>

#include "ir/node_variant.h"
#include "ir/nodes.h"

namespace nyra::compile {

// The append step of a graph rewrite: adds a copy of one node at the end of the new graph.
using AppendNodeFn = std::function<void(const ir::InternalNodeVariant&)>;

// n stacked d x d identity matrices (element k*d*d + i*d + j is 1 where i == j); all zeros when
// n < 1 or d < 1, and empty when the count n*d*d is not positive.
std::vector<float> Identity(int n, int d);

// n stacked causal masks of rows x cols (element k*rows*cols + i*cols + j is minus infinity
// where j > i, else 0); all zeros when n < 1 or rows < 1, and empty when the count
// n*rows*cols is not positive.
std::vector<float> AttentionMaskValues(int n, int rows, int cols);

// n stacked masks of rows x rows that keep the diagonal only (element k*rows*rows + i*rows + j
// is minus infinity where j != i, else 0): the rows of a batch of one-token sequences that the
// shape standardisation joined into one matrix each attend to their own token. All zeros when
// n < 1 or rows < 1, and empty when the count n*rows*rows is not positive.
std::vector<float> OwnTokenMaskValues(int n, int rows);

// Appends the 17 to 21 nodes that replace `n` (not `n` itself); every new tensor is named
// n.output.id plus a fixed suffix and the last node writes n.output. Value and query must be
// rank 3 (std::runtime_error of the shape unpacking). A num_heads below 1, a value width that
// is not a multiple of num_heads, a query whose extents do not fit and a non-zero slice throw
// std::runtime_error before anything is appended. An Attention of seq_length and query_length 1
// whose value holds several rows (a batch of one-token sequences joined) gets the mask of
// OwnTokenMaskValues, whether or not it has a mask of its own.
void DecomposeAttention(const ir::Attention& n, const AppendNodeFn& append);

}  // namespace nyra::compile
