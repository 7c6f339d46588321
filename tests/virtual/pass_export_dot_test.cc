// Graphviz export: label building blocks and per-operator labels against worked values,
// edge statements, whole files against golden files, and Graphviz accepting every file.
#include "virtual/pass_export_dot.h"
#include "support/check_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/dot_test_module.h"
#include "support/temp_dir.h"
#include "virtual/print_containers.h"

namespace nyra::compile {
namespace {

using test::Bytes;
using test::DotFixtureGraph;
using test::DotFixtureTwoFunctions;
using test::GraphBuilder;
using test::T;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

namespace fs = std::filesystem;

// Binary mode keeps the bytes as written, which the comparison with golden files needs. A file
// that cannot be opened fails the test without stopping it and yields an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The label that the export writes for node `id` of `graph`.
std::string Label(const ir::InternalGraph& graph, const std::string& id) {
  // The index is rebuilt on every call and the visitor is tied to one node id, so labels can be
  // requested in any order. An unknown id makes `at` throw std::out_of_range.
  const Relations relations(graph);
  const NodeDotFormatterVisitor visitor(graph, relations, id);
  return relations.ops.at(id).Visit(visitor);
}

// The path of Graphviz's dot, or "" when it is not installed.
std::string FindDot() {
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to one directory, while a PATH that is set but empty gives no
  // candidates at all.
  std::stringstream dirs(path != nullptr ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry, as in "/bin::/usr/bin", produces the relative path "dot" and so looks in the
    // current directory, as a shell does.
    const fs::path candidate = fs::path(dir) / "dot";
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// Runs `dot -Tsvg` on `file` (output discarded) and returns its exit status.
int RunDot(const std::string& dot, const fs::path& file) {
  const pid_t pid = fork();
  if (pid == 0) {
    // On success execl does not return. Its argument list is variadic, so the terminator needs the
    // cast to be passed as a pointer.
    execl(dot.c_str(), "dot", "-Tsvg", "-o", "/dev/null", file.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when the program could not be started; 127 is the shell's customary status for
    // that. _exit skips the atexit handlers and stdio flushing inherited from the test process,
    // which would otherwise print buffered output twice.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A process ended by a signal has no exit status, so it is reported as -1, which cannot equal
  // the 0 that callers expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The port names of the first table row of a record label, in order; each cell's caption
// must start with its port name.
std::vector<std::string> InputCells(const std::string& label) {
  // Only the text up to the first closing tag is examined, so the output row's port "out" is not
  // collected. A label without any row makes substr throw std::out_of_range.
  const std::size_t begin = label.find("<TR>");
  const std::size_t end = label.find("</TR>", begin);
  const std::string row = label.substr(begin, end - begin);
  std::vector<std::string> cells;
  const std::string open = "<TD PORT=\"";
  for (std::size_t at = row.find(open); at != std::string::npos; at = row.find(open, at + 1)) {
    // For a cell starting <TD PORT="Input" BGCOLOR="white">Input f32, the name runs from just
    // after the opening quote to the next quote, giving "Input"; the caption check then looks for
    // that name followed by a space.
    const std::size_t name_begin = at + open.size();
    const std::string name = row.substr(name_begin, row.find('"', name_begin) - name_begin);
    EXPECT_NE(row.find("\" BGCOLOR=\"white\">" + name + " ", at), std::string::npos) << name;
    cells.push_back(name);
  }
  return cells;
}

// ---- building blocks ----

class DotBlocksTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so graph_ must stay before relations_ and both
  // before visitor_. The graph is empty, which is enough for helpers that format only their
  // arguments.
  DotBlocksTest() : relations_(graph_), visitor_(graph_, relations_, "n") {}
  ir::InternalGraph graph_;
  Relations relations_;
  NodeDotFormatterVisitor visitor_;
};

TEST_F(DotBlocksTest, TensorTexts) {
  EXPECT_EQ(visitor_.ShapeToString(T("t", {1, 64, 56, 56})), "1x64x56x56");
  // A tensor without dimensions prints as "1", not as an empty text. The vector type is spelled
  // out because a bare pair of braces would not say which kind of shape is meant.
  EXPECT_EQ(visitor_.ShapeToString(T("t", std::vector<std::int32_t>{})), "1");
  EXPECT_EQ(visitor_.DisplayTensor(T("t", {1, 3, 224, 224})), "f32(1x3x224x224)[NCHW]");
  EXPECT_EQ(visitor_.DisplayTensor(T("t", {7}, ir::DataType::BrainFloat16)), "bf16(7)[x]");
  ir::Tensor bad = T("t", {1, 16, 8, 8});
  // The enum value is forced by a cast to one that has no text, so the lookup must throw instead
  // of printing a made-up type name.
  bad.type = static_cast<ir::DataType>(7);
  EXPECT_THROW(visitor_.DisplayTensor(bad), std::out_of_range);
}

TEST_F(DotBlocksTest, FormatsAndParameterLists) {
  // Padding is not printed in initialiser order: the third value comes first, then the first,
  // second and fourth, so {1, 2, 3, 4} becomes [3,1,2,4]. Strides and dilations keep their order.
  EXPECT_EQ(visitor_.Format(ir::Padding{1, 2, 3, 4}), "[3,1,2,4]");
  EXPECT_EQ(visitor_.Format(ir::Strides{2, 1}), "[2,1]");
  EXPECT_EQ(visitor_.Format(ir::Dilations{3, 4}), "[3,4]");
  // An empty list still yields the FONT element, so callers can insert the result without a
  // special case.
  EXPECT_EQ(visitor_.RenderParamDataList({}), "<FONT POINT-SIZE=\"8\"></FONT>");
  EXPECT_EQ(visitor_.RenderParamDataList({{"a", "1"}, {"b", "x"}}),
            "<FONT POINT-SIZE=\"8\"><BR/>a = 1\n<BR/>b = x\n</FONT>");
}

TEST(PrintVecTest, IntegersAndTransposeAxes) {
  EXPECT_EQ(PrintVec<int>({}, ','), "[]");
  EXPECT_EQ(PrintVec<int>({-1, 20, 3}, ','), "[-1,20,3]");
  EXPECT_EQ(PrintVec<int>({4, 5}, ';'), "[4;5]");
  // The first two values of each axis entry are swapped in print, so {16, 1, 2} appears as
  // (1,16,2). The third keeps its place and its sign.
  const std::vector<ir::TransposeAxisData> axes = {{16, 1, 2}, {8, 0, -3}};
  EXPECT_EQ(PrintVec(axes, ','), "[(1,16,2),(0,8,-3)]");
  EXPECT_EQ(PrintVec(std::vector<ir::TransposeAxisData>{}, ','), "[]");
}

TEST(RenderQuantizationInfoTest, FirstAndLastParameter) {
  // A single parameter is shown alone. With three, the middle one gives way to an ellipsis and the
  // separator appears on both sides of it, which keeps labels of per-channel tensors short.
  EXPECT_EQ(RenderQuantizationInfo({{0.5F, 3}}, "<BR/>"), "(0.5, 3)");
  EXPECT_EQ(RenderQuantizationInfo({{0.5F, 3}, {1.0F, 0}, {0.0625F, -2}}, "<BR/>"),
            "(0.5, 3)<BR/>...<BR/>(0.0625, -2)");
  // One third shows the precision: six significant digits, with no trailing zeros added to simpler
  // values such as 0.5.
  EXPECT_EQ(RenderQuantizationInfo({{1.0F / 3.0F, 0}}, " "), "(0.333333, 0)");
}

TEST(RenderQuantizationInfoTest, FromConstantsAndTheirChecks) {
  GraphBuilder b;
  b.FloatConst("s3", {0.5F, 0.25F, 0.125F});
  b.IntConst("z3", {1, 2, 3});
  b.FloatConst("s0", {});
  b.IntConst("z0", {});
  const Relations rel(b.graph());
  // Scales and zero points are paired by index, so the ends are s3[0] with z3[0] and s3[2] with
  // z3[2], giving (0.5, 1) and (0.125, 3).
  EXPECT_EQ(RenderQuantizationInfo(rel, "s3", "z3", " "), "(0.5, 1) ... (0.125, 3)");
  struct Case {
    const char* scale;
    const char* zero_point;
    const char* text;
  };
  // Each row has exactly one bad argument, so the expected message does not depend on the order in
  // which the checks run.
  for (const Case& c : std::vector<Case>{
           {"z3", "z3",
            "Check failed: op_scl.is<ir::FloatVecConstant>() Scale z3 is not a float "
            "constant"},
           {"s3", "s3",
            "Check failed: op_zp.is<ir::Int32VecConstant>() Zero point s3 is not an "
            "int32 constant"},
           {"s3", "z0", "Check failed: zp_data.size() > 0 Zero point z0 is empty"},
           {"s0", "z3", "Check failed: scl_data.size() > 0 Scale s0 is empty"},
           {"nowhere", "z3",
            "Graphviz export: quantisation tensor 'nowhere' has no producer in the graph"},
       }) {
    // The call is wrapped in a lambda because the matcher has to invoke it itself. Given a plain
    // string, ThrowsMessage compares the whole message, not a part of it.
    EXPECT_THAT([&] { RenderQuantizationInfo(rel, c.scale, c.zero_point, " "); },
                ThrowsMessage<std::runtime_error>(c.text))
        << c.text;
  }
  EXPECT_THAT([] { RenderQuantizationInfo({}, " "); },
              ThrowsMessage<std::runtime_error>(
                  "Check failed: !params.empty() A tensor's quantisation list is empty"));
}

// ---- labels ----

class DotLabelTest : public ::testing::Test {
 protected:
  // The fixture graph is built once for the whole suite and shared by its tests. They get it
  // through a const accessor, so no test can change what a later one sees.
  static void SetUpTestSuite() { graph_ = new ir::InternalGraph(DotFixtureGraph()); }
  static void TearDownTestSuite() {
    delete graph_;
    graph_ = nullptr;
  }
  static const ir::InternalGraph& graph() { return *graph_; }

 private:
  static ir::InternalGraph* graph_;
};
ir::InternalGraph* DotLabelTest::graph_ = nullptr;

TEST_F(DotLabelTest, ClipAndPadTruncateTheirValues) {
  // These labels use Graphviz's HTML-like syntax, where a raw angle bracket would open a tag; the
  // bounds therefore have to appear with &lt; and &gt;.
  EXPECT_THAT(Label(graph(), "clip"), HasSubstr(">Clip, clip &lt;-1, 6&gt;</TD>"));
  EXPECT_THAT(Label(graph(), "hardtanh"), HasSubstr(">HardTanh, hardtanh &lt;-1, 6&gt;</TD>"));
  EXPECT_THAT(Label(graph(), "pad"), HasSubstr(">Pad, pad &lt;0&gt;</TD>"));
}

TEST_F(DotLabelTest, QuantizedConvolutionCaptions) {
  struct Case {
    const char* id;
    const char* caption;
  };
  // The quantized convolution has three captions, while the float one is plain "Conv2d" even
  // though its parameters show grp=4. Matching up to "<FONT" also proves that the parameter text
  // follows the caption directly.
  for (const Case& c :
       {Case{"qc", "QConv, qc"}, Case{"qdw", "DwConv2d, qdw"}, Case{"qgrp", "GrpConv2d(2), qgrp"},
        Case{"qtconv", "QuantizedTransConv2d, qtconv"}, Case{"conv", "Conv2d, conv"}}) {
    EXPECT_THAT(Label(graph(), c.id), HasSubstr("BORDER=\"0\">" + std::string(c.caption) + "<FONT"))
        << c.id;
  }
  EXPECT_THAT(Label(graph(), "conv"),
              HasSubstr("<FONT POINT-SIZE=\"8\"><BR/>padding=[3,1,2,4] grp=4 dil=[1,2] "
                        "strides=[2,1]</FONT></TD>"));
}

TEST_F(DotLabelTest, ActivationNumberFormats) {
  // Integer activations print whole clip bounds and a numeric act_type; the bf variants below
  // print bounds with six decimals and the activation's name. The slope has six decimals in both.
  EXPECT_THAT(Label(graph(), "actreg"),
              HasSubstr("<BR/>clip=&lt;-128,127&gt;<BR/>neg_slope=0.100000<BR/>act_type=2"
                        "<BR/>scale_factor=1.000000</FONT>"));
  EXPECT_THAT(Label(graph(), "actres"),
              HasSubstr("<BR/>clip=&lt;0,6&gt;<BR/>neg_slope=-0.250000<BR/>act_type=1"
                        "<BR/>add_before_act=1</FONT>"));
  EXPECT_THAT(Label(graph(), "actregbf"),
              HasSubstr("<BR/>clip=&lt;-1.500000,6.250000&gt;<BR/>neg_slope=0.100000"
                        "<BR/>act_type=GELU</FONT>"));
  EXPECT_THAT(Label(graph(), "actresbf"),
              HasSubstr("<BR/>act_type=SiLU<BR/>add_before_act=0</FONT>"));
}

// The input row has one cell for each operand, so the caption and output rows must span exactly
// that many columns or the table comes out ragged. For "cat" there are three cells and both rows
// need COLSPAN="3".
TEST_F(DotLabelTest, InputCellsAndColumnSpans) {
  struct Case {
    const char* id;
    std::vector<std::string> cells;
  };
  const std::vector<Case> cases = {
      {"cat", {"Input_0", "Input_1", "Input_2"}},
      {"actint", {"Input"}},
      {"actintres", {"Input", "Residual"}},
      {"ln", {"Input", "Weight", "Bias"}},
      {"sig", {"Sigmoid"}},
      {"actres", {"Input0", "Bias0", "Input1"}},
      {"actresbf", {"Input0", "Bias", "Input1"}},
      {"att", {"InputValue", "InputQuery", "InputKey"}},
      {"ct", {"Input", "Scale", "ZeroPoint"}},
  };
  for (const Case& c : cases) {
    const std::string label = Label(graph(), c.id);
    EXPECT_EQ(InputCells(label), c.cells) << c.id;
    const std::string span = "COLSPAN=\"" + std::to_string(c.cells.size()) + "\"";
    EXPECT_THAT(label, HasSubstr("<TR><TD " + span + " BORDER=\"0\">")) << c.id;
    EXPECT_THAT(label, HasSubstr("<TR><TD " + span + " BGCOLOR=\"white\" PORT=\"out\"> Output "))
        << c.id;
  }
  // The Bias cell listed above is drawn for this node although has_bias is 0, so the cells do not
  // depend on the flag.
  EXPECT_THAT(Label(graph(), "ln"), HasSubstr("<BR/>has_bias = 0\n</FONT>"));
}

TEST_F(DotLabelTest, AttentionTransposeAndLayoutParameters) {
  EXPECT_THAT(Label(graph(), "att"),
              HasSubstr("<BR/>dim=64<BR/>num_heads=8<BR/>seq_length=128<BR/>query_length=32"
                        "<BR/>has_mask=1 constant_query=0<BR/>slices=[q2, k3, v1]</FONT>"));
  // Empty lists print as [] and do not drop their line. The second node shows the same swap of the
  // first two axis values that PrintVec applies.
  EXPECT_THAT(Label(graph(), "tr"), HasSubstr("<BR/>dims = []\n<BR/>perm = []\n</FONT>"));
  EXPECT_THAT(Label(graph(), "tr2"),
              HasSubstr("<BR/>dims = [(1,16,2),(0,8,0)]\n<BR/>perm = [0,2,1,3]\n</FONT>"));
  EXPECT_THAT(
      Label(graph(), "cml"),
      HasSubstr("<BR/>invert = 1\n<BR/>offset = 2\n<BR/>width = 16\n<BR/>num_columns = 4\n"));
  EXPECT_THAT(Label(graph(), "actintres"),
              HasSubstr("<BR/>offset=7<BR/>residual_op=ResidualMul<BR/>op=Square"
                        "<BR/>approx_op=HardSwish<BR/>residual_before_act=1</FONT>"));
}

TEST_F(DotLabelTest, WholeLabelsOfTheOwnForms) {
  // Compared in full because these nodes have their own templates, so a partial match could miss a
  // broken tag or attribute. The caption shows Float32 while the output cell shows i8: the two
  // types come from different places and need not agree.
  EXPECT_EQ(
      Label(graph(), "x"),
      " [shape=none, label=<<TABLE BGCOLOR=\"coral\" BORDER=\"2\">\n"
      "<TR><TD BORDER=\"0\">x &lt;Float32&gt;</TD></TR>\n"
      "<TR><TD PORT=\"out\" BGCOLOR=\"white\" BORDER=\"1\">Output i8(1x16x8x8)[NCHW]</TD></TR>\n"
      "</TABLE>>];");
  EXPECT_THAT(Label(graph(), "y"), HasSubstr("<TD BORDER=\"0\">y</TD>"));
  // The doubled backslash puts a literal \n into the file, which Graphviz itself turns into a line
  // break inside the quoted label.
  EXPECT_EQ(Label(graph(), "qs"),
            " [shape=cylinder, fillcolor=antiquewhite, fontsize=\"12pt\", style=filled, "
            "label=\"qs\\nFloat32(3)\"];");
  EXPECT_EQ(Label(graph(), "wq"),
            " [shape=cylinder, fillcolor=antiquewhite, fontsize=\"12pt\", style=filled, "
            "label=\"wq\\nInt8(16x16x3x3)\"];");
  EXPECT_EQ(Label(graph(), "mao"), " [shape=hexagon, label=\"MovingAvgObserver 1x16x8x8 (u8)\"];");
  EXPECT_EQ(Label(graph(), "hio"), " [shape=hexagon, label=\"HistogramObserver 1 (i32)\"];");
  EXPECT_EQ(Label(graph(), "fc"), " [shape=record, label=\"{Fc, fc|1x10|Int8}\"];");
  // This form starts without the leading space that the other labels have, and its caption row
  // runs into the next row without a newline. The input parameters stand above the caption and the
  // output parameters below it.
  EXPECT_EQ(Label(graph(), "rq"),
            "[shape=none, label=<<TABLE BGCOLOR=\"gray90\">\n"
            "<TR><TD PORT=\"Input\" BGCOLOR=\"white\">Input i8(1x16x4x4)[NCHW]</TD></TR>\n"
            "<TR><TD BGCOLOR=\"lightblue1\"><FONT POINT-SIZE=\"9\">(0.75, -4)</FONT></TD></TR>\n"
            "<TR><TD BORDER=\"0\">ReQuant, rq</TD></TR>"
            "<TR><TD BGCOLOR=\"lightblue1\"><FONT POINT-SIZE=\"9\">(0.5, 1) ... (0.125, 3)"
            "</FONT></TD></TR>\n"
            "<TR><TD BGCOLOR=\"white\" PORT=\"out\"> Output i8(1x16x4x4)[NCHW]</TD></TR>\n"
            "</TABLE>>];");
  // One column per graph output, with the tensor id as the port so that edges can attach to it.
  // Only "rq" has quantization data here, and the empty cells beside it keep that entry under its
  // own column.
  EXPECT_EQ(Label(graph(), "GraphOutputs"),
            " [shape=none, label=<<TABLE BGCOLOR=\"coral\" BORDER=\"2\">\n<TR>"
            "<TD PORT=\"add\" BGCOLOR=\"white\">add f32(1x16x8x8)[NCHW]</TD>"
            "<TD PORT=\"rq\" BGCOLOR=\"white\">rq i8(1x16x4x4)[NCHW]</TD>"
            "<TD PORT=\"tr\" BGCOLOR=\"white\">tr f32(1x16x8x8)[NCHW]</TD></TR>\n"
            "<TR><TD></TD><TD BGCOLOR=\"lightblue1\"><FONT POINT-SIZE=\"9\">(0.5, 3)<BR/>...<BR/>"
            "(0.0625, -2)</FONT><BR/>&lt;Float32&gt;</TD><TD></TD></TR>\n"
            "</TABLE>>];");
  EXPECT_EQ(Label(graph(), "relu"),
            " [shape=none, label=<<TABLE BGCOLOR=\"gray90\">\n"
            "<TR><TD PORT=\"Input\" BGCOLOR=\"white\">Input f32(1x16x8x8)[NCHW]</TD></TR>\n"
            "<TR><TD COLSPAN=\"1\" BORDER=\"0\">ReLU, relu</TD></TR>\n"
            "<TR><TD COLSPAN=\"1\" BGCOLOR=\"white\" PORT=\"out\"> Output f32(1x16x8x8)[NCHW]"
            "</TD></TR>\n"
            "</TABLE>>];");
}

TEST(DotLabelEdgeTest, OutputNodeWithoutQuantizationOrOutputs) {
  GraphBuilder b;
  const auto x = b.Var("x");
  b.Output({x});
  // With no quantized output the second row must be absent altogether, not merely empty; the cell
  // colour serves as its marker.
  EXPECT_THAT(Label(b.graph(), "GraphOutputs"), Not(HasSubstr("lightblue1")));
  GraphBuilder empty;
  // An output node that lists no tensors still gives a complete table with one empty row.
  empty.Output({});
  EXPECT_EQ(Label(empty.graph(), "GraphOutputs"),
            " [shape=none, label=<<TABLE BGCOLOR=\"coral\" BORDER=\"2\">\n<TR></TR>\n</TABLE>>];");
}

TEST(DotLabelEdgeTest, QuantizedMulIsAGenericRecord) {
  // A graph index refuses QuantizedMul, so the node is put into one by hand.
  GraphBuilder b;
  const auto x = b.Var("x");
  b.Output({x});
  // The index has to be built before the multiplication exists and the visitor created after it
  // was added. Both ways in are then checked, through the stored variant and by calling the
  // visitor with the node itself.
  Relations relations(b.graph());
  ir::QuantizedMul mul;
  mul.output = T("m", {2, 3}, ir::DataType::Int8);
  relations.ops["m"] = mul;
  const NodeDotFormatterVisitor visitor(b.graph(), relations, "m");
  EXPECT_EQ(relations.ops.at("m").Visit(visitor), " [shape=record, label=\"{QMul, m|2x3|Int8}\"];");
  EXPECT_EQ(visitor(mul), " [shape=record, label=\"{QMul, m|2x3|Int8}\"];");
}

TEST(DotLabelEdgeTest, EmptyVariantIsFatal) {
  ir::InternalGraph graph;
  const Relations relations(graph);
  const NodeDotFormatterVisitor visitor(graph, relations, "n");
  // Calls the overload for a variant that holds nothing directly, since no node in a normal graph
  // would lead there.
  EXPECT_CHECK_FAILURE(visitor(nop::EmptyVariant{}), "Called operator\\(\\) on empty variant");
}

// ---- edges ----

TEST(FormatEdgeTest, PortsOccurrencesAndQuantizationLabels) {
  // Node names in the output are the function name followed by the node id, "main" and "relu"
  // giving "mainrelu", so equal ids in different functions stay apart in one file.
  const ir::InternalGraph graph = DotFixtureGraph();
  Relations rel(graph);
  // An addition of a tensor with itself: one edge per role, in registration order.
  EXPECT_EQ(FormatEdge("main", rel, "relu", "add", 0), "mainrelu:out:s -> mainadd:lhs:n;\n");
  EXPECT_EQ(FormatEdge("main", rel, "relu", "add", 1), "mainrelu:out:s -> mainadd:rhs:n;\n");
  // The addition has only two roles for this tensor, so occurrence 2 has no port left; the edge
  // then ends at the node as a whole.
  EXPECT_EQ(FormatEdge("main", rel, "relu", "add", 2), "mainrelu:out:s -> mainadd;\n");
  EXPECT_EQ(FormatEdge("main", rel, "add", "GraphOutputs", 0),
            "mainadd:out:s -> mainGraphOutputs:add:n;\n");
  // The edge label carries the first and last parameter of the constants that the reader uses for
  // this tensor. An input without quantization, like the addition above, gets a bare edge.
  EXPECT_EQ(
      FormatEdge("main", rel, "q", "qc", 0),
      "mainq:out:s -> mainqc:Input:n [label=<<TABLE STYLE=\"ROUNDED\" BGCOLOR=\"lightblue1\">\n"
      "<TR><TD BORDER=\"0\"><FONT POINT-SIZE=\"8\"><I>(0.5, 1)<BR/>...<BR/>(0.125, 3)"
      "</I></FONT></TD></TR>\n</TABLE>>];\n");
  EXPECT_EQ(FormatEdge("main", rel, "wdw", "qdw", 0),
            "mainwdw:out:s -> mainqdw:Weights:n [label=<<TABLE STYLE=\"ROUNDED\" "
            "BGCOLOR=\"lightblue1\">\n<TR><TD BORDER=\"0\"><FONT POINT-SIZE=\"8\"><I>(0.75, -4)"
            "</I></FONT></TD></TR>\n</TABLE>>];\n");
}

TEST(FormatEdgeTest, AttributesNamingMissingConstantsGiveNoLabel) {
  GraphBuilder b;
  const auto x = b.Var("x");
  const auto r = b.Relu("r", x);
  b.Output({r});
  Relations rel(b.graph());
  // Attaches a scale and a zero point that no node produces. Rendering such names directly throws,
  // as the quantization info test shows, but the edge must still be written, just without its
  // label.
  rel.qtz_attrs["x"].emplace_back("no_scale", "no_zp");
  EXPECT_EQ(FormatEdge("f", rel, "x", "r", 0), "fx:out:s -> fr:Input:n;\n");
}

// ---- whole files ----

class ExportDotTest : public ::testing::Test {
 protected:
  // Exports `mod` and returns the text written.
  std::string Export(const ir::InternalModule& mod, const std::string& name) {
    // Every test that goes through here also checks that the export returns the module unchanged,
    // so the individual tests need not repeat it.
    const ir::InternalModule copy = passExportToDot(mod, name, dir_.string());
    EXPECT_EQ(Bytes(copy), Bytes(mod));
    EXPECT_EQ(copy.functions.size(), mod.functions.size());
    for (const auto& [fname, graph] : mod.functions) {
      // The counter is compared as a field of its own, in addition to the serialised bytes;
      // EveryLabelFormMatchesTheGoldenFile sets it to 5 so that a reset to zero would be noticed.
      EXPECT_EQ(copy.functions.at(fname).name_counter, graph.name_counter);
    }
    return ReadFile(dir_ / (name + ".dot"));
  }

  // The golden text under tests/data/dot/.
  static std::string Golden(const std::string& file) {
    const char* data = std::getenv("NYRA_TEST_DATA_DIR");
    // A missing variable fails the test but lets it run on with the current directory, which
    // avoids building a path from a null pointer.
    EXPECT_NE(data, nullptr) << "NYRA_TEST_DATA_DIR is not set";
    return ReadFile(fs::path(data != nullptr ? data : ".") / "dot" / file);
  }

  // Every .dot file written into the directory must be accepted by Graphviz.
  void ExpectDotParsesEverything() {
    const std::string dot = FindDot();
    // The skip returns from this helper only and marks the running test as skipped. Callers
    // therefore invoke it last, after their text comparisons have been made.
    if (dot.empty()) GTEST_SKIP() << "Graphviz dot is not installed";
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().extension() != ".dot") continue;
      ++files;
      EXPECT_EQ(RunDot(dot, entry.path()), 0) << entry.path();
    }
    // Guards against passing without having examined anything, for instance if the export wrote to
    // another directory.
    EXPECT_GT(files, 0);
  }

  // Must be declared before dir_, which is initialised from it. The directory belongs to a single
  // test, as GoogleTest creates a new fixture object for each one.
  test::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST_F(ExportDotTest, EmptyModule) {
  EXPECT_EQ(Export(ir::InternalModule{}, "empty"), "digraph g {\n}");
  ExpectDotParsesEverything();
}

TEST_F(ExportDotTest, EveryLabelFormMatchesTheGoldenFile) {
  ir::InternalModule mod;
  mod.AddFunction("main") = DotFixtureGraph();
  mod.functions.at("main").name_counter = 5;
  const std::string text = Export(mod, "main_int_initial");
  EXPECT_EQ(text, Golden("single_function.dot"));
  // The cluster that shows how functions feed each other is left out when there is only one
  // function.
  EXPECT_THAT(text, Not(HasSubstr("Subgraph Relations")));
  EXPECT_THAT(text,
              StartsWith("digraph g {\nsubgraph cluster_main{\nlabel = \"main\";\ncolor = red;\n"));
  // Parameter constants get neither a node statement nor an outgoing edge.
  for (const char* param : {"mains1", "mainz1", "mainqs", "mainqz"}) {
    EXPECT_THAT(text, Not(HasSubstr("\n" + std::string(param) + " "))) << param;
    EXPECT_THAT(text, Not(HasSubstr(std::string(param) + ":out:s"))) << param;
  }
  ExpectDotParsesEverything();
}

TEST_F(ExportDotTest, SeveralFunctionsGetTheRelationCluster) {
  const std::string text = Export(DotFixtureTwoFunctions(), "subgraphs");
  EXPECT_EQ(text, Golden("two_functions.dot"));
  // The edge from sub_0 to sub_1 appears twice because edges are not merged when two functions are
  // linked more than once. An output that no function reads leads to graph_output.
  EXPECT_THAT(text, HasSubstr("sub_0 -> sub_1;\nsub_0 -> sub_1;\nsub_0 -> graph_output;\n"
                              "sub_1 -> graph_output;\n}\n"));
  // Clusters follow one another with no newline between them, and the file ends with the last
  // cluster's brace directly before the graph's own.
  EXPECT_THAT(text, HasSubstr("}subgraph cluster_sub_1{"));
  EXPECT_THAT(text, testing::EndsWith("}}"));
  ExpectDotParsesEverything();
}

TEST_F(ExportDotTest, TwoFunctionsWithoutSharedTensorsStillGetTheCluster) {
  ir::InternalModule mod;
  for (const char* name : {"f", "g"}) {
    GraphBuilder b;
    // Prefixing the ids with the function name leaves the two graphs without a common tensor, so
    // neither output has a reader in the module.
    b.Output({b.Relu(std::string(name) + "_out", b.Var(std::string(name) + "_in"))});
    mod.AddFunction(name) = b.graph();
  }
  EXPECT_THAT(ComputeSubgraphEdges(mod),
              ElementsAre(std::pair<std::string, std::string>{"f", "graph_output"},
                          std::pair<std::string, std::string>{"g", "graph_output"}));
  // The space before the brace tells the relation cluster from the cluster of a function called
  // "main", which is written without one.
  EXPECT_THAT(Export(mod, "pair"), HasSubstr("subgraph cluster_main {\n"));
  ExpectDotParsesEverything();
}

TEST_F(ExportDotTest, AFunctionReadingItsOwnOutputIsItsOwnReader) {
  ir::InternalModule mod;
  GraphBuilder b;
  // The same tensor is both the input and the output of each function. Matching goes by tensor id
  // alone, so each function feeds itself and the other, four edges in all, and none goes to
  // graph_output.
  b.Output({b.Var("v")});
  mod.AddFunction("f") = b.graph();
  mod.AddFunction("g") = b.graph();
  EXPECT_THAT(ComputeSubgraphEdges(mod),
              ElementsAre(std::pair<std::string, std::string>{"f", "f"},
                          std::pair<std::string, std::string>{"f", "g"},
                          std::pair<std::string, std::string>{"g", "f"},
                          std::pair<std::string, std::string>{"g", "g"}));
}

TEST_F(ExportDotTest, FunctionNotEndingWithItsOutputNodeIsNamed) {
  ir::InternalModule mod;
  GraphBuilder b;
  // Output is not called, so the last node is a variable and there are no outputs to follow. The
  // error must name the function so that it can be found in a larger module.
  b.Var("v");
  mod.AddFunction("broken") = b.graph();
  mod.AddFunction("other");
  try {
    ComputeSubgraphEdges(mod);
    // Reached only if nothing was thrown; without it the test would pass silently in that case.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("'broken'"));
  }
}

TEST_F(ExportDotTest, NameCannotLeaveTheDirectory) {
  ir::InternalModule mod;
  GraphBuilder b;
  b.Output({b.Var("v")});
  mod.AddFunction("f") = b.graph();
  // Exporting into a subdirectory means that a name with ".." would land in dir_, where the test
  // can look for it and which is still temporary.
  const fs::path inner = dir_ / "inner";
  fs::create_directory(inner);
  passExportToDot(mod, "../escaped", inner.string());
  passExportToDot(mod, "a/b", inner.string());
  passExportToDot(mod, "..", inner.string());
  EXPECT_FALSE(fs::exists(dir_ / "escaped.dot"));
  // Each of the two dots and the slash becomes an underscore, so "../escaped" turns into
  // "___escaped".
  EXPECT_TRUE(fs::exists(inner / "___escaped.dot"));
  EXPECT_TRUE(fs::exists(inner / "a_b.dot"));
  EXPECT_TRUE(fs::exists(inner / "__.dot"));
  // A name that merely contains dots stays as it is.
  passExportToDot(mod, "net.v2", inner.string());
  // Dots inside an ordinary name are kept, so versioned model names remain readable and ".dot" is
  // simply appended.
  EXPECT_TRUE(fs::exists(inner / "net.v2.dot"));
}

TEST_F(ExportDotTest, UnwritableDirectoryIsReportedAndTheModuleReturned) {
  ir::InternalModule mod;
  mod.AddFunction("main") = DotFixtureGraph();
  // Capturing has to start before the export and ends with the call that fetches the text. The
  // parent directory does not exist, so opening the file fails whatever the user's permissions
  // are.
  testing::internal::CaptureStdout();
  const ir::InternalModule copy = passExportToDot(mod, "x", (dir_ / "missing").string());
  // The failure is reported on standard output, without a newline, and not by an exception, so a
  // pipeline that exports for debugging can carry on with the returned module.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error opening file: cannot save dot files");
  EXPECT_EQ(Bytes(copy), Bytes(mod));
}

TEST_F(ExportDotTest, ExistingFileIsReplaced) {
  {
    // The inner scope closes the stream, and so flushes the old text, before the export opens the
    // same file. The old text is longer on purpose: writing over it without truncation would leave
    // its tail behind.
    std::ofstream old(dir_ / "empty.dot");
    old << "old contents that are longer than the new ones";
  }
  EXPECT_EQ(Export(ir::InternalModule{}, "empty"), "digraph g {\n}");
}

}  // namespace
}  // namespace nyra::compile
