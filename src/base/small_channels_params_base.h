// Sub-kernel plan of a small-channel convolution: how a kernel is covered by rectangular
// sub-kernels whose taps share one weight row; and the column-range plan of a depthwise
// convolution dilated along its width. Header-only: the compiler, the bf16 reference kernels
// and the translator plug-ins all build the plans from the same arguments and must get the
// same plans, tie-breaks included.
#pragma once

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

class SmallChannelsParametersBase {
 public:
  struct SubKernel {
    int height = 0;
    int width = 0;
    int row = 0;  // top-left tap
    int col = 0;
    int last_row = 0;  // bottom-right tap
    int last_col = 0;
    int weight_offset = 0;  // first weight row of the sub-kernel's block
  };

  // A candidate sub-kernel shape.
  struct Rect {
    int height = 0;
    int width = 0;
    int area = 0;
  };

  // An open position of the covering search.
  struct Point {
    int row = 0;
    int col = 0;
  };

  int kernel_h = 0;
  int kernel_w = 0;
  int in_channels = 0;
  int out_channels = 0;
  int max_taps = 0;      // the most taps one sub-kernel may hold
  int acc_per_data = 0;  // accumulator lanes per data-memory lane (2 for bf16 weights)
  int num_sub_kernels = 0;
  int free_merge = 0;
  int weight_count = 0;                   // elements of the small-channel weight layout
  std::vector<std::vector<int>> tap_map;  // sub-kernel id (1..K) of every tap
  std::map<int, SubKernel> sub_kernels;   // key: id - 1
  int datamem_ch = 0;
  int accmem_ch = 0;
  int data_row_merge = 0;

  SmallChannelsParametersBase(int kernel_h_in, int kernel_w_in, int merge_reserve,
                              int in_channels_in, int out_channels_in, int datamem_ch_in,
                              int accmem_ch_in, int data_row_merge_in)
      : kernel_h(kernel_h_in),
        kernel_w(kernel_w_in),
        in_channels(in_channels_in),
        out_channels(out_channels_in),
        tap_map(static_cast<size_t>(std::max(kernel_h_in, 0)),
                std::vector<int>(static_cast<size_t>(std::max(kernel_w_in, 0)), 0)),
        datamem_ch(datamem_ch_in),
        accmem_ch(accmem_ch_in),
        data_row_merge(data_row_merge_in) {
    free_merge = data_row_merge - merge_reserve;
    CHECK_GT(data_row_merge, 0);
    max_taps = accmem_ch / data_row_merge;
    CHECK_LE(datamem_ch, accmem_ch);
    CHECK_GT(datamem_ch, 0);
    CHECK_EQ(accmem_ch % datamem_ch, 0);
    CHECK_GE(max_taps, 1) << "accumulator lanes must cover at least one data row merge";
    acc_per_data = accmem_ch / datamem_ch;
    Cover(CandidateShapes(max_taps));
    FillSubKernels();
    const int64_t count = static_cast<int64_t>(accmem_ch) * (num_sub_kernels * datamem_ch) *
                          ((out_channels / accmem_ch) * (in_channels / datamem_ch));
    weight_count = static_cast<int32_t>(static_cast<uint32_t>(count));
  }

  // Candidate shapes for at most `max_area` taps, largest area first; at equal area the
  // non-square shapes go before the squares. All users sort with the same std::sort, so
  // shapes equal under this rule end in the same order everywhere.
  static std::vector<Rect> CandidateShapes(int max_area) {
    std::vector<Rect> shapes;
    for (int i = 1; i <= max_area; ++i) {
      for (int j = i; j <= max_area; ++j) {
        if ((i == 1 && j == 1) || i * j > max_area) continue;
        shapes.push_back(Rect{i, j, i * j});
        shapes.push_back(Rect{j, i, i * j});
      }
    }
    std::sort(shapes.begin(), shapes.end(), [](const Rect& a, const Rect& b) {
      if (a.area != b.area) return a.area > b.area;
      const int qa = std::min(a.height, a.width) / std::max(a.height, a.width);
      const int qb = std::min(b.height, b.width) / std::max(b.height, b.width);
      return qa < qb;
    });
    return shapes;
  }

 private:
  bool Covered(int row, int col) const {
    return tap_map.at(static_cast<size_t>(row)).at(static_cast<size_t>(col)) != 0;
  }

  void Cover(const std::vector<Rect>& shapes) {
    // Kept sorted by descending row, then column, so that the back is the topmost, leftmost
    // open position.
    std::vector<Point> open = {Point{0, 0}};
    int next_id = 1;
    while (!open.empty()) {
      const Point p = open.back();
      open.pop_back();
      int row_end = p.row;
      while (row_end < kernel_h && !Covered(row_end, p.col)) ++row_end;
      int col_end = p.col;
      while (col_end < kernel_w && !Covered(p.row, col_end)) ++col_end;
      const int avail_h = row_end - p.row;
      const int avail_w = col_end - p.col;
      if (avail_h * avail_w == 0) continue;

      int height = 0;
      int width = 0;
      const auto fit = std::find_if(shapes.begin(), shapes.end(), [&](const Rect& r) {
        return r.height <= avail_h && r.width <= avail_w;
      });
      if (fit != shapes.end()) {
        height = fit->height;
        width = fit->width;
      } else {
        height = p.row == kernel_h - 1 ? 1 : std::min(max_taps, avail_h);
        width = p.col == kernel_w - 1 ? 1 : std::min(max_taps, avail_w);
      }

      const int id = next_id++;
      for (int r = p.row; r < p.row + height; ++r) {
        for (int c = p.col; c < p.col + width; ++c) {
          tap_map.at(static_cast<size_t>(r)).at(static_cast<size_t>(c)) = id;
        }
      }
      if (p.row + height < kernel_h) open.push_back(Point{p.row + height, p.col});
      if (p.col + width < kernel_w) open.push_back(Point{p.row, p.col + width});
      std::sort(open.begin(), open.end(), [](const Point& a, const Point& b) {
        if (a.row != b.row) return a.row > b.row;
        return a.col > b.col;
      });
    }
    num_sub_kernels = next_id - 1;
  }

  void FillSubKernels() {
    for (int id = 1; id <= num_sub_kernels; ++id) {
      bool found = false;
      SubKernel sk;
      for (int r = 0; r < kernel_h; ++r) {
        for (int c = 0; c < kernel_w; ++c) {
          if (tap_map.at(static_cast<size_t>(r)).at(static_cast<size_t>(c)) != id) continue;
          if (!found) {
            sk.row = r;
            sk.col = c;
            found = true;
          }
          sk.last_row = r;
          sk.last_col = c;
        }
      }
      sk.height = sk.last_row - sk.row + 1;
      sk.width = sk.last_col - sk.col + 1;
      sk.weight_offset = (id - 1) * accmem_ch;
      sub_kernels[id - 1] = sk;
    }
  }
};

// The column ranges of a kernel row spread by a width dilation that the IP reads as one
// packed row. Each range starts at a tap and covers at most `span` columns of the spread
// row; every kernel row gets the same ranges.
class DepthwiseConvDilationParameters {
 public:
  using Range = std::pair<int, int>;  // (first column, width)

  std::vector<std::vector<Range>> source_ranges;  // in the spread row, left to right
  std::vector<std::vector<Range>> packed_ranges;  // the same ranges side by side
  int packed_width = 0;                           // summed width of one row's ranges
  int num_chunks = 0;                             // ranges of all rows

  // rows: kernel height; kernel_w: kernel width before spreading; dilation: the width
  // dilation; span: the columns of the spread row one range may cover.
  DepthwiseConvDilationParameters(int rows, int kernel_w, int dilation, int span) {
    CHECK_GE(rows, 1);
    CHECK_GE(kernel_w, 1);
    CHECK_GE(dilation, 1);
    CHECK_GE(span, 1);
    const int spread_w = (kernel_w - 1) * dilation + 1;
    // A piece is the smallest multiple of the dilation above span - 1; of a whole piece a
    // range takes the columns from its first tap through its last tap within `span`.
    const int piece = (span - 1) - ((span - 1) % dilation) + dilation;
    const int taken = span - ((span - 1) % dilation);
    const int pieces = spread_w / piece;
    const int rest = spread_w % piece;
    const int last = rest == 0 ? 0 : (rest - 1) - ((rest - 1) % dilation) + 1;

    std::vector<Range> row;
    for (int j = 0; j < pieces; ++j) row.emplace_back(j * piece, taken);
    if (last > 0) row.emplace_back(pieces * piece + rest - last, last);
    std::vector<Range> packed;
    for (const auto& [first, width] : row) {
      packed.emplace_back(packed_width, width);
      packed_width += width;
    }
    source_ranges.assign(static_cast<size_t>(rows), row);
    packed_ranges.assign(static_cast<size_t>(rows), packed);
    num_chunks = static_cast<int>(row.size()) * rows;
  }
};
