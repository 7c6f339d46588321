// Whether two instructions may be grouped to share one input over the interconnect: matrix
// multiplies only when their operands and shapes agree.
#pragma once

#include <type_traits>
#include <variant>

#include "virtual/instructions.h"
#include "virtual/scheduling/buffer_ledger.h"

namespace nyra::compile::schedule::interconnect {

// True for any a that is not a MatMul. A MatMul a needs a MatMul b (std::bad_variant_access
// otherwise) with equally sized operands (std::out_of_range "map::at" for a buffer without
// traits), equal shapes and packing and the same batch index; strides, offsets, the accumulate
// flag and the synchronisation fields may differ.
template <typename Variant>
bool ValidForWideInput(const Variant& a, const Variant& b, const BufferLedger& ledger) {
  const auto* x = std::get_if<instructions::MatMul>(&a);
  if (x == nullptr) return true;
  const auto& y = std::get<instructions::MatMul>(b);
  const auto size = [&ledger](const buffer::XBuf& buf) { return ledger.buf_traits_.at(buf).size; };
  return size(x->wbuf) == size(y.wbuf) && size(x->ibuf) == size(y.ibuf) && x->oh == y.oh &&
         x->ow == y.ow && x->ih == y.ih && x->iw == y.iw && x->batch == y.batch &&
         x->w_batch == y.w_batch && x->bf16on == y.bf16on && x->pack_mode == y.pack_mode &&
         x->pack_aligned == y.pack_aligned && x->pack_block_info == y.pack_block_info &&
         x->batch_index == y.batch_index;
}

}  // namespace nyra::compile::schedule::interconnect
