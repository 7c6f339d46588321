// Upsampling on the integer path: the node's row and column scale tables go into weight memory
// with one LoadWeight shared by every channel group, and each data tile of the producer gets
// one Upsampling that maps the output tile's pixels to their sources through the tables.
#include <variant>
#include <vector>

#include "config/arch.h"
#include "virtual/compile/activation_internal.h"
#include "virtual/compile/compile_visitor.h"
#include "virtual/instructions.h"
#include "virtual/parameter/subgraph_parameters.h"

namespace nyra::compile {

void CompileVisitor::operator()(const ir::Upsampling& node) {
  const auto p = parameter::GetParam<parameter::UpsamplingParameter>(params, node.output.id);
  const bool signed_input = node.input.type == ir::DataType::Int8;
  // The tables are whole weight-memory rows of `channels` bytes: the column table starts at
  // the row after the row table.
  const int32_t count = (p.height_entries + p.width_entries) * p.entry_size / arch.channels;
  const int32_t w_table_off = p.height_entries * p.entry_size / arch.channels;
  const buffer::WBuf tables =
      emitter.EmitLoadWeight(act_internal::ParameterAddress(p.offset), count, batch);

  const std::vector<StructuredOutput>& groups = outputs.at(node.input.id);
  instructions::IdGen& ids = *emitter.code().id_gen;
  int32_t k = 0;
  for (const StructuredOutput& group : groups) {
    StructuredOutput scaled;
    for (const Output& out : group.outs) {
      // A concatenation's part made for a wider tile (a pooling's halo beside it) holds more
      // rows and columns than the input tile: the sources are found at their place inside it.
      const Tile& held = HeldTile(deps.itile, out);
      instructions::Upsampling up;
      up.dest = ids.NewBuffer<buffer::DATA>();
      up.param_buf = tables;
      up.in_buf = std::get<buffer::DBuf>(out.buf);
      up.oH = deps.otile.end_y - deps.otile.start_y + 1;
      up.oW = deps.otile.end_x - deps.otile.start_x + 1;
      up.up_aux0 = held.end_y - held.start_y + 1;  // the held tile's height
      up.in_stride = held.end_x - held.start_x + 1;
      // Absolute positions in the output and input tensors, as the tables are indexed.
      up.dim_start_h = deps.otile.start_y;
      up.dim_start_w = deps.otile.start_x;
      up.dim_off_h = held.start_y;
      up.dim_off_w = held.start_x;
      up.up_aux1 = w_table_off;
      up.loc = MakeLocation(node.output, k);
      up.id = ids.NewInstrId();
      up.batch_index = batch;
      up.signed_input = signed_input;
      scaled.outs.push_back(Output{emitter.EmitCached(emitter.upsampling, up), deps});
    }
    outputs[node.output.id].push_back(std::move(scaled));
    ++k;
  }
}

}  // namespace nyra::compile
