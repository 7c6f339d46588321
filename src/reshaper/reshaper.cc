// Reference transpose with zero padding over any number of axes.
#include "reshaper/reshaper.h"

#include <glog/logging.h>

#include <cstdint>
#include <cstring>
#include <set>

namespace nyra::reshaper {

void CheckReshaperParams(const std::vector<ir::TransposeAxisData>& dim,
                         const std::vector<int>& perm) {
  CHECK_EQ(dim.size(), perm.size()) << "dim and perm input vectors must have the same size";
  std::set<std::size_t> dim_found;
  for (int axis : perm) {
    // A negative axis becomes a huge index and fails the bound as well.
    const auto p = static_cast<std::size_t>(axis);
    CHECK_LT(p, dim.size()) << "Cannot permute to an index out of bounds from the dim list";
    CHECK(!dim_found.contains(p)) << "Dim axis " << axis
                                  << " has already been used for this permute";
    dim_found.insert(p);
  }
}

void ReshaperImpl(void* out, const void* in, std::vector<ir::TransposeAxisData> dims,
                  std::vector<int> perm, int type_size) {
  CheckReshaperParams(dims, perm);
  const std::size_t n = dims.size();
  std::vector<int64_t> in_stride(n, 1);
  std::vector<int64_t> out_stride(n, 1);
  for (std::size_t i = n; i-- > 1;) {
    in_stride[i - 1] = in_stride[i] * dims[i].extent;
    out_stride[i - 1] = out_stride[i] * OutputSize(dims[perm[i]]);
  }
  int64_t out_elements = 1;
  int64_t in_elements = 1;
  for (const ir::TransposeAxisData& axis : dims) {
    out_elements *= OutputSize(axis);
    in_elements *= axis.extent;
  }
  auto* dst = static_cast<uint8_t*>(out);
  const auto* src = static_cast<const uint8_t*>(in);
  std::memset(dst, 0, static_cast<std::size_t>(out_elements * type_size));
  if (in_elements == 0) return;

  // Odometer over the input coordinates, last axis fastest; with no axes it visits the
  // single element once.
  std::vector<int64_t> coord(n, 0);
  for (int64_t visited = 0; visited < in_elements; ++visited) {
    int64_t in_offset = 0;
    int64_t out_offset = 0;
    for (std::size_t i = 0; i < n; ++i) {
      in_offset += coord[i] * in_stride[i];
      out_offset += out_stride[i] * (coord[perm[i]] + dims[perm[i]].pad_before);
    }
    std::memcpy(dst + out_offset * type_size, src + in_offset * type_size, type_size);
    for (std::size_t i = n; i-- > 0;) {
      if (++coord[i] < dims[i].extent) break;
      coord[i] = 0;
    }
  }
}

}  // namespace nyra::reshaper
