// External-memory input and output areas of one compiled subgraph, as the I/O layout
// assigns them and the artifact and the executors carry them.
#pragma once

#include <nop/structure.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ir/tensor.h"

namespace nyra::compile {

struct IoArea {
  bool is_internal = false;  // exchanges no data with the caller (an area between subgraphs)
  bool layout_flag = false;  // read by the IP executor when it reorders caller data
  std::int32_t idx = 0;      // caller buffer position: graph inputs first, then outputs
  std::int32_t start = 0;    // first byte in device memory
  std::int32_t size = 0;     // bytes
  std::int32_t dtype = 0;    // a nyra::ir::DataType value
  ir::Shape shape;
  std::vector<ir::QuantizationParameter> qtz_info;

  NOP_STRUCTURE(IoArea, is_internal, layout_flag, idx, start, size, dtype, shape, qtz_info);
};

struct SubGraphIoArea {
  std::vector<IoArea> inputs;
  std::vector<IoArea> outputs;
  std::map<std::string, std::int32_t> offset;
  std::map<std::string, std::int32_t> output_offset;
  std::map<std::string, ir::Shape> input_shapes;
  std::map<std::string, ir::Shape> output_shapes;

  NOP_STRUCTURE(SubGraphIoArea, inputs, outputs, offset, output_offset, input_shapes,
                output_shapes);
};

}  // namespace nyra::compile
