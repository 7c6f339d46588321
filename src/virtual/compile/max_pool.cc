// Max pooling on the integer path: one RunMaxPool per data tile of the producer, pooling the
// whole output tile from the whole input tile; the tiling supplies the padding.
#include "virtual/compile/compile_visitor.h"

#include <variant>

#include "ir/location.h"

namespace nyra::compile {

void CompileVisitor::operator()(const ir::MaxPool2d& node) {
  const bool signed_input = node.input.type == ir::DataType::Int8;
  const std::vector<StructuredOutput>& groups = outputs.at(node.input.id);
  instructions::IdGen& ids = *emitter.code().id_gen;
  int32_t k = 0;
  for (const StructuredOutput& group : groups) {
    StructuredOutput pooled;
    for (const Output& out : group.outs) {
      instructions::RunMaxPool pool;
      pool.dest = ids.NewBuffer<buffer::DATA>();
      pool.dbuf = std::get<instructions::DBuf>(out.buf);
      pool.toh = deps.otile.end_y - deps.otile.start_y + 1;
      pool.tow = deps.otile.end_x - deps.otile.start_x + 1;
      pool.tih = deps.itile.end_y - deps.itile.start_y + 1;
      pool.tiw = deps.itile.end_x - deps.itile.start_x + 1;
      pool.pool_aux = pool.tiw;  // the input row stride
      pool.tpad = deps.top;
      pool.lpad = deps.left;
      pool.ph = node.kernel_h;
      pool.pw = node.kernel_w;
      pool.ys = node.strides.h;
      pool.xs = node.strides.w;
      // Padded positions take the lowest value of the input type.
      pool.acc = signed_input ? -128 : 0;
      pool.signed_input = signed_input;
      pool.loc = MakeLocation(node.output, k);
      pool.id = ids.NewInstrId();
      pool.batch_index = batch;
      pooled.outs.push_back(Output{emitter.EmitCached(emitter.run_max_pool, pool), deps});
    }
    outputs[node.output.id].push_back(std::move(pooled));
    ++k;
  }
}

}  // namespace nyra::compile
