// Example host program: builds a small quantised convolution network through the exported IR
// types, saves and reads it back as an IR file, and turns it into the validated internal IR.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <vector>

#include "dump_restore.h"
#include "ir/ir_printer.h"
#include "ir/node_variant.h"
#include "virtual/pass_transform_ir.h"

namespace ir = nyra::ir;

int main() {
  std::vector<ir::NodeVariant> nodes;
  std::vector<ir::Tensor> tensors;
  auto add_constant = [&](auto node) {
    tensors.push_back(node.output);
    nodes.emplace_back(std::move(node));
    return tensors.back();
  };

  const ir::Tensor input{ir::DataType::Float32, ir::Shape({1, 3, 8, 8}, ir::layout::NCHW), "input"};
  nodes.emplace_back(ir::Var{input});
  tensors.push_back(input);

  // Quantisation parameters are tensors: scales from float constants, zero points from int32.
  const ir::Tensor in_scale =
      add_constant(ir::FloatVecConstant{{0.02f}, {ir::DataType::Float32, ir::s_one, "in_scale"}});
  const ir::Tensor in_zp =
      add_constant(ir::Int32VecConstant{{128}, {ir::DataType::Int32, ir::s_one, "in_zp"}});
  const ir::Tensor w_scale = add_constant(
      ir::FloatVecConstant{{0.01f, 0.01f, 0.01f, 0.01f},
                           {ir::DataType::Float32, ir::Shape({4}, ir::layout::x), "w_scale"}});
  const ir::Tensor w_zp = add_constant(ir::Int32VecConstant{
      {0, 0, 0, 0}, {ir::DataType::Int32, ir::Shape({4}, ir::layout::x), "w_zp"}});
  const ir::Tensor weight = add_constant(ir::Int8VecConstant{
      std::vector<std::int8_t>(4 * 3 * 3 * 3, 1),
      {ir::DataType::Int8, ir::Shape({4, 3, 3, 3}, ir::layout::OIHW), "weight"}});

  ir::Quantize quantize{input, in_scale, in_zp, 1, {ir::DataType::UInt8, input.shape, "input_q"}};
  nodes.emplace_back(quantize);
  tensors.push_back(quantize.output);

  ir::QuantizedConv2d conv;
  conv.dilations = {1, 1};
  conv.padding = {1, 1, 1, 1};
  conv.strides = {1, 1};
  conv.groups = 1;
  conv.output_channels = 4;
  conv.input = quantize.output;
  conv.weight = weight;
  conv.input_scale = in_scale;
  conv.input_zero_point = in_zp;
  conv.weight_scale = w_scale;
  conv.weight_zero_point = w_zp;
  conv.output = {ir::DataType::Int32, ir::Shape({1, 4, 8, 8}, ir::layout::NCHW), "conv"};
  nodes.emplace_back(conv);
  tensors.push_back(conv.output);

  nodes.emplace_back(ir::OutputNode{{conv.output}});

  std::cout << "nyra-axo demo: " << nodes.size() << " nodes\n";
  for (const auto& t : tensors) std::cout << "  " << t << "\n";
  std::cout << "  conv " << conv.padding << ", output channels " << conv.output.shape.DimOf('C')
            << "\n";

  // Save the function as an IR file and read it back, as a host does with converted networks.
  ir::Module module;
  module.functions["main"].operators = nodes;
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("nyra-demo-" + std::to_string(::getpid()) + ".ir");
  ir::DumpFunc(module.functions["main"], file.string());
  ir::Module restored;
  restored.functions["main"] = ir::RestoreFunc(file.string());
  std::filesystem::remove(file);
  std::cout << "saved and read back " << restored.functions["main"].operators.size() << " nodes\n";

  // The compiler's first steps: internal IR, validated.
  const ir::InternalModule internal =
      nyra::compile::PassValidateInputIr(nyra::compile::passTransformToInternalIr(restored));
  std::cout << internal;
  return 0;
}
