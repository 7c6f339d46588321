// Equality of the merged instruction kinds, over their cache keys.
#include "virtual/instruction_equality.h"

namespace nyra::compile::instructions {

namespace act_records {

bool operator==(const ActRegular::ActRegularImpl& a, const ActRegular::ActRegularImpl& b) {
  return CacheKey(a) == CacheKey(b);
}
bool operator==(const ActRegular::ActRegularOrvik1Impl& a,
                const ActRegular::ActRegularOrvik1Impl& b) {
  return CacheKey(a) == CacheKey(b);
}
bool operator==(const ActRegular::ActRegularBf16Impl& a, const ActRegular::ActRegularBf16Impl& b) {
  return CacheKey(a) == CacheKey(b);
}
bool operator==(const ActRegular::ActRegularMatMulImpl& a,
                const ActRegular::ActRegularMatMulImpl& b) {
  return CacheKey(a) == CacheKey(b);
}
bool operator==(const ActResidual::ActResidualImpl& a, const ActResidual::ActResidualImpl& b) {
  return CacheKey(a) == CacheKey(b);
}
bool operator==(const ActResidual::ActResidualOrvik1Impl& a,
                const ActResidual::ActResidualOrvik1Impl& b) {
  return CacheKey(a) == CacheKey(b);
}
bool operator==(const ActResidual::ActResidualBf16Impl& a,
                const ActResidual::ActResidualBf16Impl& b) {
  return CacheKey(a) == CacheKey(b);
}
bool operator==(const ActResidual::ActResidualMatMulImpl& a,
                const ActResidual::ActResidualMatMulImpl& b) {
  return CacheKey(a) == CacheKey(b);
}

}  // namespace act_records

bool operator==(const LoadWeight& a, const LoadWeight& b) { return CacheKey(a) == CacheKey(b); }
bool operator==(const LoadTile& a, const LoadTile& b) { return CacheKey(a) == CacheKey(b); }
bool operator==(const Convolution& a, const Convolution& b) { return CacheKey(a) == CacheKey(b); }
bool operator==(const DWConvolution& a, const DWConvolution& b) {
  return CacheKey(a) == CacheKey(b);
}
bool operator==(const ActRegular& a, const ActRegular& b) { return CacheKey(a) == CacheKey(b); }
bool operator==(const ActResidual& a, const ActResidual& b) { return CacheKey(a) == CacheKey(b); }
bool operator==(const ActResidualNoAcc& a, const ActResidualNoAcc& b) {
  return CacheKey(a) == CacheKey(b);
}
bool operator==(const Upsampling& a, const Upsampling& b) { return CacheKey(a) == CacheKey(b); }
bool operator==(const RunMaxPool& a, const RunMaxPool& b) { return CacheKey(a) == CacheKey(b); }
bool operator==(const RunMaxPoolBf16& a, const RunMaxPoolBf16& b) {
  return CacheKey(a) == CacheKey(b);
}
bool operator==(const MergeSubTiles& a, const MergeSubTiles& b) {
  return CacheKey(a) == CacheKey(b);
}
bool operator==(const StoreTile& a, const StoreTile& b) { return CacheKey(a) == CacheKey(b); }
bool operator==(const MatMulStoreTile& a, const MatMulStoreTile& b) {
  return CacheKey(a) == CacheKey(b);
}
bool operator==(const MatMulStoreWeight& a, const MatMulStoreWeight& b) {
  return CacheKey(a) == CacheKey(b);
}
bool operator==(const MatMulLoadTile& a, const MatMulLoadTile& b) {
  return CacheKey(a) == CacheKey(b);
}
bool operator==(const MatMulLoadWeight& a, const MatMulLoadWeight& b) {
  return CacheKey(a) == CacheKey(b);
}
bool operator==(const MatMul& a, const MatMul& b) { return CacheKey(a) == CacheKey(b); }
bool operator==(const Bf16MatReduceMax& a, const Bf16MatReduceMax& b) {
  return CacheKey(a) == CacheKey(b);
}
bool operator==(const ConvertType& a, const ConvertType& b) { return CacheKey(a) == CacheKey(b); }
bool operator==(const RunReshaper& a, const RunReshaper& b) { return CacheKey(a) == CacheKey(b); }

}  // namespace nyra::compile::instructions
