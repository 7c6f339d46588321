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
      // A concatenation's part made for a wider tile (a halo reader of the graph input beside
      // it) is pooled whole: the pooling's readers and stores find their tile inside.
      const Dependencies reader = PoolReaderOfPiece(deps, out, node);
      instructions::RunMaxPool pool;
      pool.dest = ids.NewBuffer<buffer::DATA>();
      pool.dbuf = std::get<instructions::DBuf>(out.buf);
      pool.toh = reader.otile.end_y - reader.otile.start_y + 1;
      pool.tow = reader.otile.end_x - reader.otile.start_x + 1;
      pool.tih = reader.itile.end_y - reader.itile.start_y + 1;
      pool.tiw = reader.itile.end_x - reader.itile.start_x + 1;
      pool.pool_aux = pool.tiw;  // the input row stride
      pool.tpad = reader.top;
      pool.lpad = reader.left;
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
      pooled.outs.push_back(Output{emitter.EmitCached(emitter.run_max_pool, pool), reader});
    }
    outputs[node.output.id].push_back(std::move(pooled));
    ++k;
  }
}

}  // namespace nyra::compile
