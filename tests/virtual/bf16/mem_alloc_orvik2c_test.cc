// Memory placement of second-generation bf16 graphs and its conflict report.
#include "virtual/bf16/mem_alloc_orvik2c.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/float_graph_builder.h"

namespace nyra::compile {
namespace {

using ir::DataType;
using test::FloatGraph;
using test::FT;

// The WARNING records logged while it is alive.
struct WarningCapture : google::LogSink {
  // Holds the message texts in the order they arrive. Each is an owned copy, so a test can still
  // compare them after the logging call has returned.
  std::vector<std::string> warnings;
  // glog keeps the bare pointer passed here, so the object must stay at one address until its
  // destructor unregisters it. Tests therefore use it as a local whose scope encloses the calls
  // under test.
  WarningCapture() { google::AddLogSink(this); }
  ~WarningCapture() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int,
            const google::LogMessageTime&, const char* message, std::size_t length) override {
    // Only the exact WARNING severity is kept, so INFO and ERROR records do not count. The text is
    // built from pointer and length because glog does not promise a terminating NUL.
    if (severity == google::GLOG_WARNING) warnings.emplace_back(message, length);
  }
};

// The output is declared as [1, 4, 8] whatever the operands are; nothing here derives it from
// them. What the placement tests rely on is the operand position: `in` is the data operand and
// `data` the weights operand.
ir::Tensor MatMulOf(FloatGraph& g, const std::string& id, const ir::Tensor& in,
                    const ir::Tensor& data) {
  return g.Add(ir::MatMul{in, data, FT(id, {1, 4, 8}, ir::layout::NHW)});
}

// Returns a bf16 activation with its input's extents and layout but does not add it to the graph.
// Callers can thus set the residual fields or spare_flag first and then pass the finished node to
// g.Add.
ir::ActInternal Internal(const ir::Tensor& in, const std::string& id) {
  ir::ActInternal act;
  act.input = in;
  act.output = FT(id, in.shape.shape, in.shape.layout, DataType::BrainFloat16);
  return act;
}

// The temporary Relations lives until the call returns, which is enough when only the placement is
// wanted. Tests that also ask for conflicts build a named Relations and hand the same one to both
// calls.
MemoryAllocations Compute(const FloatGraph& g) {
  return ComputeMemoryAllocations(Relations(g.graph));
}

TEST(ComputeMemoryAllocations, ConvolutionPathPlacement) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x");
  const ir::Tensor xb = g.Cast("xb", x, DataType::BrainFloat16);
  const ir::Tensor w = g.Const("w", {8, 8, 1, 1}, ir::layout::OIHW, {}, DataType::BrainFloat16);
  const ir::Tensor c = g.Conv("c", xb, w, 8);
  g.Output({c});
  const MemoryAllocations mem = Compute(g);
  EXPECT_EQ(mem.at("x"), DestMem::D_MEM);
  EXPECT_EQ(mem.at("xb"), DestMem::D_MEM);
  EXPECT_EQ(mem.at("c"), DestMem::A_MEM);
  EXPECT_EQ(mem.at("w"), DestMem::W_MEM);
  EXPECT_EQ(mem.at(kGraphOutputsId), DestMem::D_MEM);
  // Four tensors (x, xb, w, c) plus the entry for the graph outputs make five, so a stray extra
  // entry fails the test even when every placement above is right.
  EXPECT_EQ(mem.size(), 5u);
}

TEST(ComputeMemoryAllocations, ConstantResidualMovesToDataMemory) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 4, 8}, ir::layout::NHW);
  const ir::Tensor w = g.Const("w", {8, 8, 1, 1}, ir::layout::OIHW);
  // Both r and w are constants, but r is read as a residual and w as matrix weights. The different
  // memories expected below come from how each one is read, not from being a constant.
  const ir::Tensor r = g.Const("r", {1, 4, 8}, ir::layout::NHW);
  const ir::Tensor m = MatMulOf(g, "m", x, w);
  ir::ActInternal act = Internal(m, "a");
  act.residual = r;
  act.has_residual = true;
  act.residual_op = ir::ActInternalResidualOp::ResidualAdd;
  g.Add(act);
  g.Output({act.output});
  const MemoryAllocations mem = Compute(g);
  EXPECT_EQ(mem.at("r"), DestMem::D_MEM);
  EXPECT_EQ(mem.at("w"), DestMem::W_MEM);
  // The accumulator input stays where the matrix product leaves it.
  EXPECT_EQ(mem.at("m"), DestMem::A_MEM);
}

TEST(ComputeMemoryAllocations, ResidualActInternalTakesItsInputFromWeightMemory) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 4, 8}, ir::layout::NHW, DataType::BrainFloat16);
  const ir::Tensor y = g.Var("y", {1, 4, 8}, ir::layout::NHW, DataType::BrainFloat16);
  // Here the input is a graph input rather than a matrix product as in the test above, so no
  // accumulator holds it. With a residual present the two operands must sit apart: x in weight
  // memory, y in data memory.
  ir::ActInternal act = Internal(x, "a");
  act.residual = y;
  act.has_residual = true;
  g.Add(act);
  g.Output({act.output});
  const MemoryAllocations mem = Compute(g);
  EXPECT_EQ(mem.at("x"), DestMem::W_MEM);
  EXPECT_EQ(mem.at("y"), DestMem::D_MEM);
}

TEST(ComputeMemoryAllocations, ActInternalChains) {
  struct Case {
    const char* name;
    // Becomes the second node's spare_flag. False expects "a" in weight memory and true expects it
    // in data memory.
    bool input_in_data_mem;
    DestMem expected;
  };
  for (const Case& c : {Case{"FromWeightMemory", false, DestMem::W_MEM},
                        Case{"FromDataMemory", true, DestMem::D_MEM}}) {
    SCOPED_TRACE(c.name);
    FloatGraph g;
    const ir::Tensor x = g.Var("x", {1, 4, 8}, ir::layout::NHW, DataType::BrainFloat16);
    // The first activation keeps the default flag in both cases, so a change in where "a" lands
    // can only come from its reader, the second node.
    const ir::Tensor a = g.Add(Internal(x, "a"));
    ir::ActInternal second = Internal(a, "b");
    second.spare_flag = c.input_in_data_mem;
    g.Add(second);
    g.Output({second.output});
    const MemoryAllocations mem = Compute(g);
    EXPECT_EQ(mem.at("a"), c.expected);
    // The first node's input is a graph input, not an ActInternal: it stays in data memory.
    EXPECT_EQ(mem.at("x"), DestMem::D_MEM);
  }
}

TEST(ComputeMemoryAllocations, MatMulOperandsAndCastChains) {
  FloatGraph g;
  const ir::Tensor k = g.Const("k", {1, 4, 8}, ir::layout::NHW);
  const ir::Tensor v = g.Var("v", {1, 8, 8}, ir::layout::NHW);
  const ir::Tensor vb = g.Cast("vb", v, DataType::BrainFloat16);
  const ir::Tensor m = MatMulOf(g, "m", k, vb);
  g.Output({m});
  const MemoryAllocations mem = Compute(g);
  // The constant would be in weight memory; as a first operand it is read from data memory.
  EXPECT_EQ(mem.at("k"), DestMem::D_MEM);
  EXPECT_EQ(mem.at("vb"), DestMem::W_MEM);
  // The need travels up through the cast.
  EXPECT_EQ(mem.at("v"), DestMem::W_MEM);
  // Every reader finds its operand where it wants it: k in data memory as first operand, vb in
  // weight memory as second, and v in the same memory as its cast. The conflict map is therefore
  // empty.
  EXPECT_TRUE(GetAllocationConflicts(mem, Relations(g.graph)).empty());
}

TEST(ComputeMemoryAllocations, FirstReaderInNodeOrderWins) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 4, 8}, ir::layout::NHW);
  const ir::Tensor w = g.Const("w", {1, 8, 8}, ir::layout::NHW);
  // The two products want opposite placements. m1 comes first and fixes w in data memory and x in
  // weight memory; m2 then finds both of its operands in the wrong place. Swapping these two lines
  // would swap the expected placements.
  const ir::Tensor first = MatMulOf(g, "m1", w, x);   // x as weights
  const ir::Tensor second = MatMulOf(g, "m2", x, w);  // x as data
  g.Output({first, second});
  const Relations relations(g.graph);
  const MemoryAllocations mem = ComputeMemoryAllocations(relations);
  EXPECT_EQ(mem.at("x"), DestMem::W_MEM);
  EXPECT_EQ(mem.at("w"), DestMem::D_MEM);
  const AllocationConflicts conflicts = GetAllocationConflicts(mem, relations);
  ASSERT_EQ(conflicts.size(), 1u);
  // The map is keyed by the reading node's output id and lists the misplaced operands. m2 reads x
  // before w, yet w is listed first, so the ids are expected sorted rather than in operand order.
  EXPECT_THAT(conflicts.at("m2"), ::testing::ElementsAre("w", "x"));
}

// A layout conversion read by a residual activation (which takes its input from weight memory)
// or by a matrix product (data memory). An inverting one joins data-memory tiles whoever reads
// it: its reader gets a conflict, which the decomposed-memory repair mends with a copy.
TEST(ComputeMemoryAllocations, InvertingLayoutConversionStaysInDataMemory) {
  struct Case {
    const char* name;
    bool invert;
    // Selects the reader of the converted tensor: true for a matrix product, which wants it in
    // data memory, false for a residual activation, which wants it in weight memory.
    bool product_reads;
    // Expected memory of both the conversion's output and its input, since the conversion hands
    // the same need on to the tensor it reads.
    DestMem converted;
    bool conflict;
  };
  for (const Case& c : {Case{"InvertedForAnActivation", true, false, DestMem::D_MEM, true},
                        Case{"InvertedForAProduct", true, true, DestMem::D_MEM, false},
                        Case{"PlainForAnActivation", false, false, DestMem::W_MEM, false},
                        Case{"PlainForAProduct", false, true, DestMem::D_MEM, false}}) {
    SCOPED_TRACE(c.name);
    FloatGraph g;
    const ir::Tensor x = g.Var("x", {2, 4, 8}, ir::layout::NHW, DataType::BrainFloat16);
    ir::ActInternal heads = Internal(x, "h");
    heads.spare_flag = true;  // reads the graph input from data memory
    const ir::Tensor h = g.Add(heads);
    ir::ConvertMatMulLayout convert;
    convert.input = h;
    convert.invert = c.invert;
    // The numbers describe two tiles of width 8 laid side by side: [2, 4, 8] becomes [1, 4, 16],
    // 64 elements either way. The extents must be kept in step with width and num_columns.
    convert.width = 8;
    convert.num_columns = 2;
    convert.output = FT("joined", {1, 4, 16}, ir::layout::NHW, DataType::BrainFloat16);
    g.Add(convert);
    const ir::Tensor r = g.Var("r", {1, 4, 16}, ir::layout::NHW, DataType::BrainFloat16);
    if (c.product_reads) {
      const ir::Tensor w = g.Const("w", {1, 16, 8}, ir::layout::NHW);
      g.Output({MatMulOf(g, "m", convert.output, w)});
    } else {
      ir::ActInternal add = Internal(convert.output, "sum");
      add.residual = r;
      add.has_residual = true;
      add.residual_op = ir::ActInternalResidualOp::ResidualAdd;
      g.Output({g.Add(add)});
    }
    const Relations relations(g.graph);
    const MemoryAllocations mem = ComputeMemoryAllocations(relations);
    EXPECT_EQ(mem.at("joined"), c.converted);
    EXPECT_EQ(mem.at("h"), c.converted);
    const AllocationConflicts conflicts = GetAllocationConflicts(mem, relations);
    if (!c.conflict) {
      EXPECT_TRUE(conflicts.empty());
      continue;
    }
    // Only the inverted conversion read by the activation gets here. "sum" wants its input in
    // weight memory but "joined" stayed in data memory, so the entry belongs to the reader and not
    // to the conversion.
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_THAT(conflicts.at("sum"), ::testing::ElementsAre("joined"));
  }
}

TEST(ValidateMemoryAllocations, LogsOneRecordForAllConflicts) {
  FloatGraph g;
  const ir::Tensor a = g.Var("a", {1, 4, 8}, ir::layout::NHW);
  const ir::Tensor b = g.Var("b", {1, 8, 8}, ir::layout::NHW);
  const ir::Tensor m = MatMulOf(g, "mm", a, b);
  g.Output({m});
  const Relations relations(g.graph);
  MemoryAllocations mem = ComputeMemoryAllocations(relations);
  {
    // The inner block ends this capture before the second one registers. The unedited placement
    // must log no warning at all, which shows that the record checked later comes from the two
    // edits.
    WarningCapture capture;
    ValidateMemoryAllocations(mem, relations);
    EXPECT_TRUE(capture.warnings.empty());
  }
  // mm wants its first operand a in data memory and its second operand b in weight memory. Each
  // edit breaks one of these, giving the count of 2 and one line per operand in the single
  // expected record.
  mem["a"] = DestMem::W_MEM;
  mem["b"] = DestMem::A_MEM;
  WarningCapture capture;
  ValidateMemoryAllocations(mem, relations);
  // glog hands sinks the record without its final newline.
  EXPECT_THAT(capture.warnings,
              ::testing::ElementsAre("ERROR: Found 2 memory allocation conflicts:\n"
                                     "\t + At tensor mm, node a incorrectly allocated to W_MEM\n"
                                     "\t + At tensor mm, node b incorrectly allocated to A_MEM"));
}

TEST(GetAllocationConflicts, ActInternalOperands) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 4, 8}, ir::layout::NHW, DataType::BrainFloat16);
  const ir::Tensor f = g.Var("f", {1, 4, 8}, ir::layout::NHW, DataType::Float32);
  ir::ActInternal bf = Internal(x, "a");
  bf.residual = f;
  bf.has_residual = true;
  g.Add(bf);
  // f is read twice, as the residual of "a" and as the input of "b". The residual is checked
  // although it is float32, while the same tensor as an input is not.
  g.Add(Internal(f, "b"));  // a float32 input is not checked
  g.Output({bf.output});
  const Relations relations(g.graph);
  MemoryAllocations mem = ComputeMemoryAllocations(relations);
  // These overrides swap what a residual activation wants, which is its input in weight memory and
  // its residual in data memory, so both operands of "a" are reported whatever was computed
  // before.
  mem["x"] = DestMem::D_MEM;
  mem["f"] = DestMem::W_MEM;
  const AllocationConflicts conflicts = GetAllocationConflicts(mem, relations);
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_THAT(conflicts.at("a"), ::testing::ElementsAre("f", "x"));
}

// A cast hands on its input's blocks where they are held. n, a bf16 activation output, is cast
// to a float32 graph output (data memory); an earlier reader may have placed n elsewhere.
TEST(GetAllocationConflicts, CastOfATensorHeldElsewhere) {
  enum class Earlier { None, ResidualInput, ProductInput };
  struct Case {
    const char* name;
    Earlier reader;
    // Expected memory of n, decided by its first reader in node order. The cast needs data memory
    // for its output, so a conflict is expected exactly when this is something else.
    DestMem n_mem;
    bool conflict;
  };
  for (const Case& c : {Case{"OnlyTheCastReads", Earlier::None, DestMem::D_MEM, false},
                        Case{"ResidualAddReadsFirst", Earlier::ResidualInput, DestMem::W_MEM, true},
                        Case{"ProductReadsFirst", Earlier::ProductInput, DestMem::D_MEM, false}}) {
    SCOPED_TRACE(c.name);
    FloatGraph g;
    const ir::Tensor x = g.Var("x", {1, 4, 8}, ir::layout::NHW, DataType::BrainFloat16);
    ir::ActInternal act = Internal(x, "n");
    act.spare_flag = true;  // reads the graph input from data memory
    const ir::Tensor n = g.Add(act);
    std::vector<ir::Tensor> outputs;
    // The earlier reader must be added before the cast below, because the first reader in node
    // order decides where n goes. Added afterwards, it would no longer be the case its name
    // describes.
    if (c.reader == Earlier::ResidualInput) {
      ir::ActInternal add = Internal(n, "sum");
      // x is already read from data memory by the first activation, and a residual is wanted there
      // too. Reusing it adds no second conflict, so the single entry expected below is the cast's
      // alone.
      add.residual = x;
      add.has_residual = true;
      add.residual_op = ir::ActInternalResidualOp::ResidualAdd;
      outputs.push_back(g.Add(add));
    } else if (c.reader == Earlier::ProductInput) {
      outputs.push_back(MatMulOf(g, "m", n, g.Const("w", {1, 8, 8}, ir::layout::NHW)));
    }
    outputs.push_back(g.Cast("n_fp32", n, DataType::Float32));
    g.Output(outputs);
    const Relations relations(g.graph);
    const MemoryAllocations mem = ComputeMemoryAllocations(relations);
    EXPECT_EQ(mem.at("n"), c.n_mem);
    EXPECT_EQ(mem.at("n_fp32"), DestMem::D_MEM);
    const AllocationConflicts conflicts = GetAllocationConflicts(mem, relations);
    if (!c.conflict) {
      EXPECT_TRUE(conflicts.empty());
      continue;
    }
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_THAT(conflicts.at("n_fp32"), ::testing::ElementsAre("n"));
  }
}

// A float32 graph input is converted by its load: Casts of it that want different memories are
// the single-load repair's business, not conflicts.
TEST(GetAllocationConflicts, CastsOfAFloatInputAreNotChecked) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 4, 8}, ir::layout::NHW, DataType::Float32);
  const ir::Tensor w = g.Const("w", {1, 8, 8}, ir::layout::NHW);
  const ir::Tensor as_data = g.Cast("xd", x, DataType::BrainFloat16);
  const ir::Tensor as_weights = g.Cast("xw", x, DataType::BrainFloat16);
  // Elements of a braced list are evaluated left to right, so m1 enters the graph before m2. m1
  // reads w as weights and places it in weight memory; m2 wants it as data and is the node that
  // gets the conflict.
  g.Output({MatMulOf(g, "m1", as_data, w), MatMulOf(g, "m2", w, as_weights)});
  const Relations relations(g.graph);
  const MemoryAllocations mem = ComputeMemoryAllocations(relations);
  // Stops the test if both casts landed in one memory, because the check that their disagreement
  // goes unreported would then prove nothing.
  ASSERT_NE(mem.at("xd"), mem.at("xw"));
  EXPECT_EQ(mem.at("x"), DestMem::D_MEM);
  const AllocationConflicts conflicts = GetAllocationConflicts(mem, relations);
  // Only the constant, read as both operands, is misplaced.
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_THAT(conflicts.at("m2"), ::testing::ElementsAre("w"));
}

TEST(GetAllocationConflicts, MissingPlacementThrows) {
  FloatGraph g;
  const ir::Tensor a = g.Var("a", {1, 4, 8}, ir::layout::NHW);
  g.Output({MatMulOf(g, "mm", a, a)});
  const Relations relations(g.graph);
  MemoryAllocations mem = ComputeMemoryAllocations(relations);
  // With the entry gone, the conflict check has to throw when it looks up the operand of mm,
  // rather than assume some default memory or skip it.
  mem.erase("a");
  EXPECT_THROW(GetAllocationConflicts(mem, relations), std::out_of_range);
}

TEST(ComputeMemoryAllocations, UnknownProducerThrows) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 4, 8}, ir::layout::NHW, DataType::BrainFloat16);
  // "ghost" is only a tensor description; no node that writes it is added. The graph output is the
  // valid x, so the throw can be put down to the activation's input.
  ir::ActInternal act =
      Internal(FT("ghost", {1, 4, 8}, ir::layout::NHW, DataType::BrainFloat16), "a");
  g.Add(act);
  g.Output({x});
  EXPECT_THROW(Compute(g), std::out_of_range);
}

// The last case casts 3, which is none of the three named memories, and expects a placeholder text
// instead of a failure, so that logging a bad value still works.
TEST(DestMem, Printer) {
  const std::pair<DestMem, const char*> cases[] = {{DestMem::A_MEM, "A_MEM"},
                                                   {DestMem::W_MEM, "W_MEM"},
                                                   {DestMem::D_MEM, "D_MEM"},
                                                   {static_cast<DestMem>(3), "???"}};
  for (const auto& [mem, text] : cases) {
    std::ostringstream os;
    os << mem;
    EXPECT_EQ(os.str(), text);
  }
}

}  // namespace
}  // namespace nyra::compile
