// The one table the four operator binders read: for every node kind, the operator class each
// interpreter kind creates for it, and how a binder makes an operator from its cell.
#pragma once

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>

#include <glog/logging.h>
#include <nop/types/variant.h>

#include "interpreter/concatenate_ops.h"
#include "interpreter/fp_cnn_ops.h"
#include "interpreter/fp_ops.h"
#include "interpreter/fused_activation_ops.h"
#include "interpreter/integer_activation_ops.h"
#include "interpreter/integer_cnn_ops.h"
#include "interpreter/interpreter_op.h"
#include "interpreter/interpreter_op_bf16.h"
#include "interpreter/interpreter_op_bf16_matrix.h"
#include "interpreter/interpreter_op_bf16_transformer.h"
#include "interpreter/interpreter_op_fp32.h"
#include "interpreter/observer_ops.h"
#include "interpreter/quantization_ops.h"
#include "interpreter/quantized_binary_ops.h"
#include "interpreter/quantized_conv_ops.h"
#include "interpreter/simple_ops.h"
#include "ir/node_variant.h"
#include "ir/nodes.h"
#include "ir/tensor.h"

namespace nyra::execute::interpreter {

namespace binding {

// Cells of the table.
struct None {};  // no binding
// Impl serves only as a tag: the Maker and Makes specialisations for this cell never create or
// inspect it, so a forward declaration is enough. Both treat the cell like None.
template <class Impl>
struct NotYetBuilt {};  // a binding whose class is not built yet: no binding for now
// kType is compared with node.output.type. Cell may be any kind of cell, None included, because
// ByOutputType hands it back to Maker, Makes and RefusalOf.
template <ir::DataType kType, class Cell>
struct ForType {};  // one case of ByOutputType
// The auto parameter takes the function's address whatever its exact signature, so makers for
// different node kinds can share this one cell type.
template <auto kMake>
struct MadeBy {};  // an operator made by a function (an operator defined outside the interpreter)

// A node name as a template argument.
template <std::size_t N>
struct NodeName {
  // Left non-explicit so that a string literal written as a template argument converts to a
  // NodeName. N is deduced from the literal and counts its terminating null: "MatMul" gives N = 7.
  constexpr NodeName(const char (&text)[N]) {
    // Copies the terminating null too, so every element of chars is set; a constant used as a
    // template argument may not hold uninitialised elements.
    for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
  }
  // Drops the terminating null: "MaxPool2d" has N = 10 and a view of 9 characters. The view points
  // into chars, so it must not outlive the object; for a template argument that object lasts for
  // the whole program.
  constexpr std::string_view view() const { return {chars, N - 1}; }
  // Has to stay public: a class type can be a template parameter only if its data members are
  // public.
  char chars[N];
};

// The cell chosen by the type of the node's output tensor.
template <NodeName kNode, class... Cases>
struct ByOutputType {};

// One node kind with its cells for the float32, quantized, first-generation and bf16 binders.
template <class Node, class F32, class Qtz, class Orvik1, class Bf16>
struct Row {
  using node = Node;
  using cells = std::tuple<F32, Qtz, Orvik1, Bf16>;
};

// Holds the rows purely as a type list. FindRow and CountRows take it apart by partial
// specialisation during compilation, so a lookup costs nothing at run time.
template <class... Rows>
struct Table {};

// The values index Row::cells and must keep the order of that tuple: float32, quantized,
// first-generation, bf16. The enum is unscoped so that a Column converts implicitly to the
// std::size_t index std::tuple_element_t expects.
enum Column : std::size_t { kFloat32 = 0, kQuantized = 1, kOrvik1 = 2, kBf16 = 3 };

template <ir::DataType kType, class Impl>
using On = ForType<kType, Impl>;
using ir::DataType;

// clang-format off
using BindingTable = Table<
    //  node kind                   float32                         quantized                          first-generation                   bf16
    Row<ir::Var,                    None,                           None,                              None,                              None>,
    Row<ir::FloatVecConstant,       FloatVecConstantImpl,           FloatVecConstantImpl,              FloatVecConstantImpl,              FloatVecConstantBf16Impl>,
    Row<ir::Int32VecConstant,       Int32VecConstantImpl,           Int32VecConstantImpl,              Int32VecConstantImpl,              Int32VecConstantImpl>,
    Row<ir::ReLU,                   ReLUFp32Impl,                   ReLUImpl,                          ReLUImpl,                          ReLUBf16Impl>,
    Row<ir::AddOp,                  AddOpImpl,                      None,                              None,                              AddOpBf16Impl>,
    Row<ir::Quantize,               None,                           QuantizeImpl,                      QuantizeImpl,                      None>,
    Row<ir::Dequantize,             None,                           DequantizeImpl,                    DequantizeImpl,                    None>,
    Row<ir::Conv2d,                 Conv2dImpl,                     None,                              None,                              Conv2dBf16Impl>,
    Row<ir::Clip,                   ClipImpl,                       ClipImpl,                          ClipImpl,                          None>,
    Row<ir::QuantizedConv2d,        None,                           QuantizedConv2dImpl,               QuantizedConv2dImpl,               QuantizedConv2dImpl>,
    Row<ir::QuantizedAdd,           None,                           QuantizedAddImpl,                  QuantizedAddImpl,                  None>,
    Row<ir::QuantizedMul,           None,                           QuantizedMulImpl,                  QuantizedMulImpl,                  None>,
    Row<ir::Requantize,             None,                           RequantizeImpl,                    RequantizeImpl,                    RequantizeImpl>,
    Row<ir::BiasAdd,                BiasAddFp32Impl,                BiasAddImpl,                       BiasAddImpl,                       BiasAddBf16Impl>,
    Row<ir::Cast,                   CastImpl,                       CastImpl,                          CastImpl,                          CastBf16Impl>,
    Row<ir::Pad,                    PadImpl,                        PadImpl,                           PadImpl,                           None>,
    Row<ir::Int8VecConstant,        Int8VecConstantImpl,            Int8VecConstantImpl,               Int8VecConstantImpl,               Int8VecConstantImpl>,
    Row<ir::ActRegular,             None,                           ActRegularImpl,                    ActRegularOrvikImpl,               ActRegularImpl>,
    Row<ir::ActResidual,            None,                           ActResidualImpl,                   ActResidualOrvikImpl,              ActResidualImpl>,
    Row<ir::Upsampling,             None,                           UpsamplingImpl,                    UpsamplingImpl,                    UpsamplingImpl>,
    Row<ir::OutputNode,             None,                           None,                              None,                              None>,
    Row<ir::MaxPool2d,              MaxPool2dFpImpl,                MaxPool2dQtzImpl,                  MaxPool2dQtzImpl,
        ByOutputType<"MaxPool2d", On<DataType::UInt8, MaxPool2dQtzImpl>,
                                  On<DataType::Int8, MaxPool2dQtzImpl>,
                                  On<DataType::BrainFloat16, MaxPool2dBf16Impl>>>,
    Row<ir::LeakyReLU,              None,                           LeakyReLUImpl,                     LeakyReLUImpl,                     None>,
    Row<ir::SiLU,                   None,                           SiLUImpl,                          SiLUImpl,                          None>,
    Row<ir::HSwish,                 None,                           HSwishImpl,                        HSwishImpl,                        None>,
    Row<ir::Fc,                     None,                           None,                              None,                              None>,
    Row<ir::AvgPooling2d,           AvgPooling2dImpl,               None,                              None,                              AvgPooling2dImpl>,
    Row<ir::Mean,                   None,                           None,                              None,                              None>,
    Row<ir::Concatenate,            ConcatenateFpImpl,              ConcatenateImpl,                   ConcatenateImpl,
        ByOutputType<"Concatenate", On<DataType::UInt8, ConcatenateImpl>,
                                    On<DataType::Int8, ConcatenateImpl>,
                                    On<DataType::BrainFloat16, ConcatenateBf16Impl>>>,
    Row<ir::UpsamplingFp,           UpsamplingFpImpl,               None,                              None,                              UpsamplingBf16Impl>,
    Row<ir::MinMaxObserver,         MadeBy<&MakeMinMaxObserverOp>,  None,                              None,                              None>,
    Row<ir::MovingAvgObserver,      None,                           None,                              None,                              None>,
    Row<ir::HistogramObserver,      MadeBy<&MakeHistogramObserverOp>, None,                            None,                              None>,
    Row<ir::LeakyReLUFp,            LeakyReluFpImpl,                None,                              None,                              LeakyReLUBf16Impl>,
    Row<ir::SiLUFp,                 SiLUFpImpl,                     None,                              None,                              SiLUBf16Impl>,
    Row<ir::HSwishFp,               HSwishFpImpl,                   None,                              None,                              HSwishBf16Impl>,
    Row<ir::HardTanh,               HardTanhImpl,                   None,                              None,                              HardTanhBf16Impl>,
    Row<ir::TransConv2d,            TransConv2dImpl,                None,                              None,                              None>,
    Row<ir::QuantizedTransConv2d,   None,                           QuantizedTransConv2dImpl,          None,                              QuantizedTransConv2dImpl>,
    Row<ir::GELU,                   GELUFp32Impl,                   None,                              None,                              GELUBf16Impl>,
    Row<ir::Sigmoid,                SigmoidFp32Impl,                None,                              None,                              SigmoidBf16Impl>,
    Row<ir::LayerNorm,              LayerNormFp32Impl,              None,                              None,                              LayerNormBf16Impl>,
    Row<ir::MatMul,                 MatMulFp32Impl,                 None,                              None,
        ByOutputType<"MatMul", On<DataType::Int32, MatMulInt8Impl>,
                               On<DataType::Float32, MatMulBf16Impl>>>,
    Row<ir::Attention,              AttentionFp32Impl,              None,                              None,                              AttentionBf16Impl>,
    Row<ir::ActRegularBf16,         None,                           None,                              None,                              ActRegularBf16Impl>,
    Row<ir::ActResidualBf16,        None,                           None,                              None,                              ActResidualBf16Impl>,
    Row<ir::ActInternal,            None,                           None,                              None,                              ActInternalImpl>,
    Row<ir::ConvertMatMulLayout,    None,                           None,                              None,                              ConvertMatMulLayoutImpl>,
    Row<ir::MatReduceMax,           None,                           None,                              None,                              MatReduceMaxBf16Impl>,
    Row<ir::ConvertType,            None,                           None,                              None,                              ConvertTypeBf16Impl>,
    Row<ir::Transpose,              None,                           TransposeImpl,                     None,                              TransposeImpl>>;
// clang-format on

// ---- Table lookup ----

template <class Node, class T>
struct FindRow {
  using type = void;
};
// Compares the first row's node and otherwise recurses into the rest, so the earliest match wins.
// When the rows run out, Table<> falls to the primary template and the result is void, which has
// no cells and stops CellOf from compiling.
template <class Node, class R, class... Rest>
struct FindRow<Node, Table<R, Rest...>> {
  using type = std::conditional_t<std::is_same_v<typename R::node, Node>, R,
                                  typename FindRow<Node, Table<Rest...>>::type>;
};

// Declared without a definition, so counting in anything but a Table does not compile.
template <class Node, class T>
struct CountRows;
template <class Node, class... Rows>
struct CountRows<Node, Table<Rows...>> {
  // Adds 1 for each row of this node kind, starting at 0 so that an empty table is valid too. A
  // forgotten row gives 0 and a duplicated one 2, and EveryNodeHasOneRow rejects both.
  static constexpr int value = (0 + ... + (std::is_same_v<typename Rows::node, Node> ? 1 : 0));
};

// The pointer parameter exists only so that the variant's alternatives can be deduced as Nodes; it
// is never dereferenced, which is why a null pointer will do.
template <class... Nodes>
constexpr bool EveryNodeHasOneRow(nop::Variant<Nodes...>*) {
  return ((CountRows<Nodes, BindingTable>::value == 1) && ...);
}
// A node kind added to ir::InternalNodeVariant without a row stops the build here. FindRow alone
// would not notice a duplicate, since it silently takes the first row.
static_assert(EveryNodeHasOneRow(static_cast<ir::InternalNodeVariant*>(nullptr)),
              "the binding table needs exactly one row per node kind");

// The cell of one node kind in one column: CellOf<ir::ReLU, kBf16> is ReLUBf16Impl, and
// CellOf<ir::AddOp, kQuantized> is None.
template <class Node, Column kColumn>
using CellOf = std::tuple_element_t<kColumn, typename FindRow<Node, BindingTable>::type::cells>;

// ---- Making an operator from a cell ----

// What a binder hands to the operators it creates.
struct BindContext {
  // BindOperators and RunOnOperator build their Relations as a local variable, so an operator may
  // read it while being constructed but must not keep a reference to it afterwards.
  const compile::Relations& rel;
  BufferMap& buffers;
  const Arch& arch;
  const compile::CCfg& ccfg;
  // Read only for the text of NoBinding's error. It is a view, so the characters behind it must
  // live as long as the context is used.
  std::string_view suffix;
};

// A node the binder has no operator for comes from the module or artifact the host handed in,
// so it is an error of the host's input.
template <class Node>
[[noreturn]] void NoBinding(std::string_view suffix) {
  // typeid's name is chosen by the compiler and may be mangled. The suffix is turned into a
  // std::string because a string and a string_view cannot be joined with +.
  throw std::runtime_error(std::string("Could not find binding for IR operation ") +
                           typeid(Node).name() + std::string(suffix));
}

// The primary template handles a cell that is itself an operator class; the specialisations below
// handle the marker cells. A new marker needs its own Maker, and a Makes as well if it can fail.
template <class Cell>
struct Maker {
  template <class Node>
  static std::unique_ptr<InterpreterOpImpl> Make(const Node& node, const BindContext& context) {
    // Checked when Make is instantiated for a node, so a wrong class in the table gives this
    // message instead of a long conversion error from the return below.
    static_assert(std::is_base_of_v<InterpreterOpImpl, Cell>,
                  "a binding table cell names a class that is no interpreter operator");
    // Every operator class named directly in the table needs a constructor taking these five
    // arguments in this order. The caller owns the result.
    return std::make_unique<Cell>(node, context.rel, context.buffers, context.arch, context.ccfg);
  }
};

// An empty cell still compiles for every node kind and fails only when such a node is bound. Var
// and OutputNode have None in all four columns, but BindOperators skips them before it visits the
// binder.
template <>
struct Maker<None> {
  template <class Node>
  static std::unique_ptr<InterpreterOpImpl> Make(const Node&, const BindContext& context) {
    // No return statement is needed after this call, because NoBinding is declared noreturn.
    NoBinding<Node>(context.suffix);
  }
};

template <class Impl>
struct Maker<NotYetBuilt<Impl>> {
  template <class Node>
  static std::unique_ptr<InterpreterOpImpl> Make(const Node&, const BindContext& context) {
    NoBinding<Node>(context.suffix);
  }
};

// Passes the function the same five arguments as an operator's constructor. What it returns must
// convert to a std::unique_ptr<InterpreterOpImpl>.
template <auto kMake>
struct Maker<MadeBy<kMake>> {
  template <class Node>
  static std::unique_ptr<InterpreterOpImpl> Make(const Node& node, const BindContext& context) {
    return kMake(node, context.rel, context.buffers, context.arch, context.ccfg);
  }
};

// Matches the two packs pairwise out of the ForType cases, so the first type belongs to the first
// cell and so on. Each chosen cell goes through its own Maker, so a None case would throw from
// NoBinding.
template <NodeName kNode, ir::DataType... kTypes, class... Cells>
struct Maker<ByOutputType<kNode, ForType<kTypes, Cells>...>> {
  template <class Node>
  static std::unique_ptr<InterpreterOpImpl> Make(const Node& node, const BindContext& context) {
    std::unique_ptr<InterpreterOpImpl> impl;
    // The fold over || tries the cases in order and stops at the first equal type; the comma
    // expression yields true once the operator is made. For a bf16 Concatenate with Int8 output,
    // the UInt8 test fails, the Int8 test makes a ConcatenateImpl, and BrainFloat16 is not tested.
    const bool found =
        ((node.output.type == kTypes ? (impl = Maker<Cells>::Make(node, context), true) : false) ||
         ...);
    if (!found) {
      // Reached when the output type is none of the listed cases, such as a bf16 MatMul with UInt8
      // output. The type's name is looked up by the enum's numeric value, so ir::type_map has to
      // keep the order of ir::DataType.
      throw std::runtime_error(
          "Could not find a multi type implementation for node " + std::string(kNode.view()) +
          " with type " +
          std::string(ir::type_map[static_cast<std::size_t>(node.output.type)].name));
    }
    return impl;
  }
};

// Whether Maker<Cell> makes an operator for `node` rather than failing.
template <class Cell>
struct Makes {
  // True for plain operator classes and also for MadeBy, which has no specialisation of its own.
  // The answer must agree with Maker: CheckBindable relies on it to refuse a graph without
  // constructing any operator.
  template <class Node>
  static bool For(const Node&) {
    return true;
  }
};
template <>
struct Makes<None> {
  template <class Node>
  static bool For(const Node&) {
    return false;
  }
};
// Goes with the throwing Maker of the same cell; once the class exists and the table names it
// directly, both primary templates take over.
template <class Impl>
struct Makes<NotYetBuilt<Impl>> {
  template <class Node>
  static bool For(const Node&) {
    return false;
  }
};
template <NodeName kNode, ir::DataType... kTypes, class... Cells>
struct Makes<ByOutputType<kNode, ForType<kTypes, Cells>...>> {
  template <class Node>
  static bool For(const Node& node) {
    // Both the type and the chosen cell must agree, so a listed type whose cell is None counts as
    // unbound. List each type once: Maker stops at the first equal type, while this fold goes on
    // to a later case if the first cell makes nothing.
    return ((node.output.type == kTypes && Makes<Cells>::For(node)) || ...);
  }
};

// Why the operator of Cell cannot compute `node` although it is bound to its kind (empty when it
// can): a class that refuses some nodes of its kind says so in a static `Refusal(node)`, so that
// the compile refuses the network rather than the run ending in the kernel.
template <class Cell>
struct RefusalOf {
  template <class Node>
  static std::string For(const Node& node) {
    // Tests during compilation whether the call is valid for this node type. A class without a
    // static Refusal accepting a const Node& simply takes the other branch, with no diagnostic.
    if constexpr (requires { Cell::Refusal(node); }) {
      return Cell::Refusal(node);
    } else {
      // Empty means no objection, not that an operator exists: None ends up here as well.
      // CheckColumn therefore asks Makes first and requests a refusal only for a bound node.
      return {};
    }
  }
};
// Without this specialisation the primary template would look for Refusal on ByOutputType itself,
// find none, and lose the reason given by the class chosen for the output type.
template <NodeName kNode, ir::DataType... kTypes, class... Cells>
struct RefusalOf<ByOutputType<kNode, ForType<kTypes, Cells>...>> {
  template <class Node>
  static std::string For(const Node& node) {
    // Stays empty if no case has the output type; Makes reports that situation. In the fold, the
    // matching type ends the search even when its reason is empty, so the reason comes from the
    // same case Maker would use.
    std::string reason;
    ((node.output.type == kTypes ? (reason = RefusalOf<Cells>::For(node), true) : false) || ...);
    return reason;
  }
};

}  // namespace binding

}  // namespace nyra::execute::interpreter
