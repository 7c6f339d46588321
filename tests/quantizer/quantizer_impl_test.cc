// The quantizer interface over a Quantizer artifact of the small host CNN: the listing of the
// derived parameters, calibration state across transforms and resets, tensor access, and the
// failures a host can cause, after each of which the next call still works.
#include "quantizer/quantizer_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "artifact/artifact.h"
#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "quantizer/quantized_module.h"
#include "support/host_cnn.h"
#include "support/temp_dir.h"

namespace nyra::quantizer {
namespace {

using ::testing::HasSubstr;

// CreateQuantizer refuses artifacts compiled for another target, so the target in this text is
// part of what the fixture needs.
const std::string kCfg = "max_tile_height: 64\nmax_tile_width: 64\ntarget: Quantizer";
const char* const kArch = "arch: AXOK160R0001";

// A parameter map and the exact listing expected for it, down to the line breaks.
struct ListingCase {
  const char* name;
  QuantizationInfoMap derived;
  const char* text;
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class QParamsListingTest : public ::testing::TestWithParam<ListingCase> {};

// Compares the whole text. Entries are separated by a comma and a line break, with none after the
// last, so an empty map gives just the two braces on two lines. Scales appear with six significant
// digits: 0.0123456789 becomes 0.0123457, and 100 has no decimal point.
TEST_P(QParamsListingTest, WritesOneLinePerTensor) {
  EXPECT_EQ(QParamsListing(GetParam().derived), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QParamsListingTest,
    ::testing::Values(
        ListingCase{"Empty", {}, "{\n}"},
        ListingCase{"PrecisionSix",
                    {{"x", {{{0.0123456789f, -3}}, 0, "x", ir::DataType::UInt8}}},
                    "{\n\"x\" : [[0.0123457, -3]]\n}"},
        ListingCase{
            "ThreeChannels",
            {{"a", {{{0.5f, 0}, {0.25f, 1}, {1.1920929e-07f, 2}}, 0, "a", ir::DataType::Int8}},
             {"b", {{{100.0f, 7}}, 0, "b", ir::DataType::UInt8}}},
            "{\n\"a\" : [[0.5, 0], [0.25, 1], [1.19209e-07, 2]],\n\"b\" : [[100, 7]]\n}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs in a fresh working directory, where Compile writes its Graphviz file.
class QuantizerTest : public ::testing::Test {
 protected:
  // The directory changes before Compile runs, because that is when the file is written. The old
  // path is saved first so that TearDown can return to it.
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    artifact_ = compile::Compile(test::HostCnnModule(), kArch, kCfg);
  }
  // Runs before the fixture's members are destroyed, so the process has already left the temporary
  // directory when dir_ goes away.
  void TearDown() override { std::filesystem::current_path(previous_); }

  // One calibration run with inputs from `seed`; returns the NHWC input.
  std::vector<float> Calibrate(Quantizer& quantizer, unsigned seed) {
    std::vector<float> x = test::SeededValues(3 * 8 * 8, seed);
    // The seed also scales the values, so a run with seed 3 reaches further than one with seed 1
    // and moves the observed ranges instead of just reshuffling values inside them.
    for (float& v : x) v *= static_cast<float>(seed);
    std::vector<float> y(2 * 4 * 4);
    // Input pointers come first, then output pointers. The input holds 3 * 8 * 8 = 192 floats and
    // the output 2 * 4 * 4 = 32.
    quantizer.RunCalibrationImage({x.data(), y.data()});
    return x;
  }

  // The artifact with `edit` applied to its module and its texts.
  template <typename Edit>
  std::vector<unsigned char> Edited(Edit edit) const {
    // Decodes the artifact, edits the copy and encodes it again. artifact_ itself stays intact, so
    // a test can go on with the good one.
    compile::InterpreterArtifact read = compile::ReadInterpreterArtifact(artifact_);
    edit(read);
    return compile::WriteInterpreterArtifact(read);
  }

  test::TempDir dir_;
  std::filesystem::path previous_;
  // Bytes of a valid Quantizer artifact. Tests create their own quantizers from it, so calibration
  // statistics aren't shared between tests.
  std::vector<unsigned char> artifact_;
};

// Returns the message of a std::runtime_error, or an empty string if the call succeeded, which
// some callers use as the sign of success. Other exception types pass through and fail the test.
template <typename Call>
std::string RuntimeErrorOf(Call call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST_F(QuantizerTest, ListingNeedsATransformFirst) {
  const auto quantizer = CreateQuantizer(artifact_);
  // A fresh quantizer has no stored parameters, so the listing is an error and not an empty pair
  // of braces.
  EXPECT_EQ(RuntimeErrorOf([&] { quantizer->CalculateQParams(); }),
            "CalculateQParams: QuantizeTransform has not run yet, so no parameters are derived: "
            "Attempted to calculate Q params before quantization transformation is done");
  Calibrate(*quantizer, 1);
  quantizer->QuantizeTransform();
  const std::string listing = quantizer->CalculateQParams();
  // The per-channel weight of the first convolution lists its four channels.
  EXPECT_THAT(listing, ::testing::MatchesRegex(
                           "(.|\n)*\n\"w1\" : \\[(\\[[^]]*\\], ){3}\\[[^]]*\\]\\],\n(.|\n)*"));
  // The braces are the very first and last characters, so the listing has no line break at its
  // end.
  EXPECT_EQ(listing.front(), '{');
  EXPECT_EQ(listing.back(), '}');
}

TEST_F(QuantizerTest, EachTransformUsesTheStatisticsOfItsMoment) {
  const auto quantizer = CreateQuantizer(artifact_);
  Calibrate(*quantizer, 1);
  const std::vector<unsigned char> first = quantizer->QuantizeTransform();
  const std::string first_listing = quantizer->CalculateQParams();
  // Transforming again without a new sample gives identical bytes, so a transform doesn't use up
  // or change the statistics.
  EXPECT_EQ(quantizer->QuantizeTransform(), first);
  // Adds to the statistics of the first sample. The values are up to three times as large, which
  // widens the ranges, so both the module and the listing have to change.
  Calibrate(*quantizer, 3);
  const std::vector<unsigned char> second = quantizer->QuantizeTransform();
  EXPECT_NE(second, first);
  EXPECT_NE(quantizer->CalculateQParams(), first_listing);
  // Both results load as the one function of a module.
  EXPECT_EQ(LoadNyraQuantizedModule(second, "cnn").functions.count("cnn"), 1u);
}

TEST_F(QuantizerTest, ResetGivesTheEmptyObserversDefaults) {
  const auto quantizer = CreateQuantizer(artifact_);
  // GetQuantizationParams is reached through the implementation class. The reference cast throws
  // std::bad_cast if the factory returned something else.
  auto& impl = dynamic_cast<QuantizerImpl&>(*quantizer);
  Calibrate(*quantizer, 2);
  quantizer->QuantizeTransform();
  const std::string listing = quantizer->CalculateQParams();
  quantizer->Reset();
  // The stored result stays until the next transform, which needs a sample again.
  EXPECT_EQ(quantizer->CalculateQParams(), listing);
  EXPECT_THAT(RuntimeErrorOf([&] { quantizer->QuantizeTransform(); }),
              HasSubstr("no calibration samples were run"));
  // The refused transform must not have replaced or cleared the stored listing.
  EXPECT_EQ(quantizer->CalculateQParams(), listing);
  // Asks the observers directly, unlike CalculateQParams, which reports the last transform. After
  // the reset they answer with scale 1 and zero point 0.
  const QuantizationInfoMap params = impl.GetQuantizationParams();
  // Guards the loop below, which would pass without checking anything if the map were empty.
  EXPECT_THAT(params, ::testing::SizeIs(::testing::Gt(0u)));
  for (const auto& [id, info] : params) {
    ASSERT_FALSE(info.q_params.empty()) << id;
    for (const QuantizationParameters& p : info.q_params) {
      EXPECT_EQ(p.scale, 1.0f) << id;
      EXPECT_EQ(p.zero_point, 0) << id;
    }
  }
}

// Without a sample every observer is empty and the module would compute zeros everywhere.
TEST_F(QuantizerTest, TransformWithoutASampleIsRefused) {
  const auto quantizer = CreateQuantizer(artifact_);
  EXPECT_EQ(RuntimeErrorOf([&] { quantizer->QuantizeTransform(); }),
            "QuantizeTransform: no calibration samples were run; call RunCalibrationImage at "
            "least once (after the last Reset)");
  // The refusal leaves the quantizer usable: one sample on the same object is enough for the
  // transform to succeed.
  Calibrate(*quantizer, 1);
  EXPECT_FALSE(quantizer->QuantizeTransform().empty());
}

// Calibration inputs a careless host hands in. NaN and the infinities are never measured: a
// tensor that holds no finite value in any sample, or whose range no float scale covers, is
// refused by name; a lone infinity leaves a module that compiles and runs. A tensor that was
// never measured takes its range from a finite sample that follows; a range past the float
// range stays.
struct NonFiniteCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table can't capture anything.
  void (*fill)(std::vector<float>&);
  const char* refusal;  // empty: the transform succeeds
  // False where the extreme values have already entered the statistics: a later sample can widen a
  // range but not take the extremes back, so the second transform is refused as well.
  bool finite_sample_mends = true;
};

void PrintTo(const NonFiniteCase& c, std::ostream* os) { *os << c.name; }

// Takes the artifact and the helpers from the fixture and GetParam from the interface class, so
// each case gets its own directory and compiled artifact.
class NonFiniteCalibration : public QuantizerTest,
                             public ::testing::WithParamInterface<NonFiniteCase> {};

TEST_P(NonFiniteCalibration, RefusesTheTensorsWithoutARange) {
  const NonFiniteCase& c = GetParam();
  const auto quantizer = CreateQuantizer(artifact_);
  std::vector<float> x = test::SeededValues(3 * 8 * 8, 1);
  c.fill(x);
  std::vector<float> y(2 * 4 * 4);
  quantizer->RunCalibrationImage({x.data(), y.data()});
  // Cases with a refusal text must fail first and are then given a finite sample on the same
  // quantizer. Those that recover go on to the checks below, together with the cases that were
  // never refused.
  if (*c.refusal != '\0') {
    EXPECT_THAT(RuntimeErrorOf([&] { quantizer->QuantizeTransform(); }), HasSubstr(c.refusal));
    Calibrate(*quantizer, 1);
    if (!c.finite_sample_mends) {
      EXPECT_THAT(RuntimeErrorOf([&] { quantizer->QuantizeTransform(); }), HasSubstr(c.refusal));
      return;
    }
  }
  const std::vector<unsigned char> bytes = quantizer->QuantizeTransform();
  EXPECT_THAT(quantizer->CalculateQParams(), ::testing::Not(HasSubstr("nan")));
  EXPECT_THAT(quantizer->CalculateQParams(), ::testing::Not(HasSubstr("inf")));
  // Takes the result the whole way: load, compile for the hardware interpreter and run on ordinary
  // inputs, since a finite listing alone doesn't show that the module works.
  const ir::Module quantized = LoadNyraQuantizedModule(bytes, "cnn");
  const auto executor = execute::CreateExecutor(
      compile::Compile(quantized, kArch,
                       "max_tile_height: 64\nmax_tile_width: 64\ntarget: InterpreterHw"),
      execute::DeviceRunTarget::NONE);
  std::vector<float> in = test::SeededValues(3 * 8 * 8, 5);
  // Prefilled with NaN, so an output element that is never written fails the final check.
  std::vector<float> out(2 * 4 * 4, NAN);
  execute::IoBuffers io{in.data(), out.data()};
  execute::Execute(executor.get(), "cnn", io);
  for (const float v : out) EXPECT_TRUE(std::isfinite(v));
}

constexpr float kInf = std::numeric_limits<float>::infinity();

// Where the expected text ends after "tensor ", the case leaves open which tensor is named. An
// empty text means that the first transform has to succeed.
INSTANTIATE_TEST_SUITE_P(
    Cases, NonFiniteCalibration,
    ::testing::Values(
        NonFiniteCase{"OnePlusInf", [](std::vector<float>& x) { x[17] = kInf; }, ""},
        NonFiniteCase{"OneMinusInf", [](std::vector<float>& x) { x[0] = -kInf; }, ""},
        NonFiniteCase{"AllNaN", [](std::vector<float>& x) { x.assign(x.size(), NAN); },
                      "QuantizeTransform: tensor x held no finite value in any calibration "
                      "sample, so it has no quantisation range"},
        NonFiniteCase{"AllPlusInf", [](std::vector<float>& x) { x.assign(x.size(), kInf); },
                      "QuantizeTransform: tensor x held no finite value"},
        NonFiniteCase{"AllMinusInf", [](std::vector<float>& x) { x.assign(x.size(), -kInf); },
                      "QuantizeTransform: tensor x held no finite value"},
        NonFiniteCase{"AllFloatMax", [](std::vector<float>& x) { x.assign(x.size(), FLT_MAX); },
                      "QuantizeTransform: tensor "},
        NonFiniteCase{"AlternateFloatExtremes",
                      [](std::vector<float>& x) {
                        // Even positions get the lowest float and odd ones the highest. The width
                        // of that range is 2 * FLT_MAX, which overflows a float to infinity, so no
                        // finite scale covers it.
                        for (std::size_t i = 0; i < x.size(); ++i)
                          x[i] = i % 2 ? FLT_MAX : -FLT_MAX;
                      },
                      "QuantizeTransform: tensor ", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Weights a careless host hands in, calibrated with finite samples: weights without a finite
// value (in every channel or in one) are refused by name; otherwise every derived scale is a
// finite positive number, or a tensor whose range no float scale covers is refused by name.
TEST_F(QuantizerTest, NonFiniteWeightsAreRefusedByNameOrGiveFiniteScales) {
  // Each case rewrites the weight w1 before compilation. The case with one bad filter fills the
  // first 27 values, a single filter of the OIHW weight, to show that one channel without a finite
  // value is enough for a refusal.
  const struct {
    const char* name;
    void (*fill)(std::vector<float>&);
    const char* refusal;  // empty: the listing holds finite scales, or a tensor is refused
  } cases[] = {
      {"all_nan", [](std::vector<float>& w) { w.assign(w.size(), NAN); },
       "QuantizeTransform: tensor w1 held no finite value in any calibration sample"},
      {"all_plus_inf", [](std::vector<float>& w) { w.assign(w.size(), kInf); },
       "QuantizeTransform: tensor w1 held no finite value"},
      {"first_filter_nan", [](std::vector<float>& w) { std::fill(w.begin(), w.begin() + 27, NAN); },
       "QuantizeTransform: tensor w1 held no finite value"},
      {"one_plus_inf", [](std::vector<float>& w) { w[5] = kInf; }, ""},
      {"all_float_max", [](std::vector<float>& w) { w.assign(w.size(), FLT_MAX); }, ""},
      {"alternate_float_extremes",
       [](std::vector<float>& w) {
         for (std::size_t i = 0; i < w.size(); ++i) w[i] = i % 2 ? FLT_MAX : -FLT_MAX;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ir::Module module = test::HostCnnModule();
    int edited = 0;
    // Finds the constant by its id. The count is asserted afterwards, so renaming w1 in the model
    // would fail the test instead of quietly leaving the weights unedited.
    for (ir::NodeVariant& node : module.functions.at("cnn").operators) {
      auto* constant = node.get<ir::FloatVecConstant>();
      if (constant == nullptr || constant->output.id != "w1") continue;
      c.fill(constant->values);
      ++edited;
    }
    ASSERT_EQ(edited, 1);
    // The edited module is compiled anew, because the bad values have to be in place before the
    // artifact exists; the fixture's artifact is not involved.
    const auto quantizer = CreateQuantizer(compile::Compile(module, kArch, kCfg));
    // The sample is finite, so a non-finite value that turns up later comes from the weights.
    Calibrate(*quantizer, 1);
    const std::string refusal = RuntimeErrorOf([&] { quantizer->QuantizeTransform(); });
    if (*c.refusal != '\0') {
      EXPECT_THAT(refusal, HasSubstr(c.refusal));
      continue;
    }
    // Cases without a fixed text may still be refused, provided the message starts by naming a
    // tensor; rfind with position 0 tests for that prefix. Otherwise the listing has to be free of
    // NaN and infinity.
    if (!refusal.empty()) {
      EXPECT_EQ(refusal.rfind("QuantizeTransform: tensor ", 0), 0u) << refusal;
      continue;
    }
    const std::string listing = quantizer->CalculateQParams();
    EXPECT_THAT(listing, ::testing::Not(HasSubstr("nan")));
    EXPECT_THAT(listing, ::testing::Not(HasSubstr("inf")));
  }
}

// A quantized module a host edits (or loads from damaged bytes) with every scale NaN or 0 has
// ratios without a fixed-point form: every int8 road refuses it with an exception, at Compile
// or at the run, instead of ending the process. With every scale infinite the ratios of equal
// scales need no multiplier and some roads run; none may end the process.
TEST_F(QuantizerTest, ModulesWithNonFiniteScalesAreRefusedOnTheInt8Roads) {
  const auto quantizer = CreateQuantizer(artifact_);
  Calibrate(*quantizer, 1);
  const ir::Module quantized = LoadNyraQuantizedModule(quantizer->QuantizeTransform(), "cnn");
  // Two architectures, each through the hardware interpreter and the simulator. Three scale values
  // over four roads make twelve attempts.
  const char* const roads[][2] = {{"arch: AXOM180R0002", "InterpreterHw"},
                                  {"arch: AXOK185R0003", "InterpreterHw"},
                                  {"arch: AXOM180R0002", "Simulator"},
                                  {"arch: AXOK185R0003", "Simulator"}};
  const struct {
    float scale;
    // When false, a refusal and a completed run are both accepted, and what is tested is that the
    // process survives.
    bool refused_everywhere;
  } cases[] = {{NAN, true}, {0.0f, true}, {std::numeric_limits<float>::infinity(), false}};
  for (const auto& [bad, refused_everywhere] : cases) {
    // A fresh copy for each bad value, so no case sees the edits of the one before.
    ir::Module edited = quantized;
    int scales = 0;
    for (ir::NodeVariant& node : edited.functions.at("cnn").operators) {
      auto* constant = node.get<ir::FloatVecConstant>();
      // Selects float constants with exactly one value; longer ones keep what they hold.
      if (constant == nullptr || constant->values.size() != 1) continue;
      constant->values = {bad};
      ++scales;
    }
    // Without this, a module in which nothing was edited could run normally and pass the infinity
    // case.
    ASSERT_GT(scales, 0);
    for (const auto& [arch, target] : roads) {
      SCOPED_TRACE(std::string(target) + " " + arch + " scale " + std::to_string(bad));
      bool refused = false;
      // Compilation, executor creation and execution share one try block, because the refusal may
      // come from any of these steps. Two exception types count as a refusal; another type escapes
      // and fails the test.
      try {
        const auto executor = execute::CreateExecutor(
            compile::Compile(
                edited, arch,
                "max_tile_height: 64\nmax_tile_width: 64\ntarget: " + std::string(target)),
            execute::DeviceRunTarget::NONE);
        std::vector<float> in = test::SeededValues(3 * 8 * 8, 5);
        std::vector<float> out(2 * 4 * 4);
        execute::IoBuffers io{in.data(), out.data()};
        execute::Execute(executor.get(), "cnn", io);
      } catch (const std::runtime_error&) {
        refused = true;
      } catch (const std::invalid_argument&) {
        refused = true;
      }
      if (refused_everywhere) {
        EXPECT_TRUE(refused);
      }
    }
  }
}

// A first sample without a finite value adds nothing to the statistics of the tensor it fills
// (here the graph input; the tensors after the ReLU see its zeros).
TEST_F(QuantizerTest, ASampleWithoutFiniteValuesLeavesTheStatistics) {
  // Cuts the line of tensor x out of a listing. The search includes the line break and both
  // quotes, so an id that merely ends in x doesn't match. The result runs up to the next line
  // break and is empty if x isn't listed.
  const auto line_of_x = [](const std::string& listing) {
    const std::size_t at = listing.find("\n\"x\" : ");
    return at == std::string::npos ? std::string()
                                   : listing.substr(at, listing.find('\n', at + 1) - at);
  };
  const auto alone = CreateQuantizer(artifact_);
  Calibrate(*alone, 2);
  alone->QuantizeTransform();
  const auto after_nan = CreateQuantizer(artifact_);
  std::vector<float> x(3 * 8 * 8, NAN), y(2 * 4 * 4);
  // The sample of NaN runs first, so the tensor's statistics are still empty when it arrives; the
  // finite sample then has to give the same line as it does on its own.
  after_nan->RunCalibrationImage({x.data(), y.data()});
  Calibrate(*after_nan, 2);
  after_nan->QuantizeTransform();
  // Two listings without x would both give an empty string and compare equal, so x has to be found
  // first.
  ASSERT_NE(line_of_x(alone->CalculateQParams()), "");
  EXPECT_EQ(line_of_x(after_nan->CalculateQParams()), line_of_x(alone->CalculateQParams()));
}

TEST_F(QuantizerTest, ObserverOutputsEqualTheObservedTensors) {
  const auto quantizer = CreateQuantizer(artifact_);
  const std::vector<float> x = Calibrate(*quantizer, 1);
  // The quantizer doesn't hand out its graph here, so the test decodes the same artifact again to
  // learn which observers it contains.
  const ir::InternalGraph graph =
      compile::ReadInterpreterArtifact(artifact_).module.functions.at("cnn");
  int observers = 0;
  for (const ir::InternalNodeVariant& node : graph.operators) {
    // Both observer types are viewed through their common base, so the checks below treat them
    // alike.
    const ir::QuantizerObserver* observer = node.get<ir::HistogramObserver>();
    if (observer == nullptr) observer = node.get<ir::MinMaxObserver>();
    if (observer == nullptr) continue;
    ++observers;
    EXPECT_EQ(observer->output.id, observer->input.id + "_observed");
    const auto observed = quantizer->GetInterpreterBuffer(observer->output.id);
    ASSERT_TRUE(observed.has_value()) << observer->output.id;
    std::vector<float> expected;
    // Tensors made inside the network have a buffer of their own to compare with. For the graph
    // input no buffer is returned, and the expected data is rebuilt from the sample.
    if (const auto source = quantizer->GetInterpreterBuffer(observer->input.id)) {
      const auto* data = static_cast<const float*>(source->data);
      expected.assign(data, data + source->size);
    } else {  // the graph input, given NHWC
      ASSERT_EQ(observer->input.id, "x");
      // Reorders the NHWC sample into planes: for each of the 3 channels, the 64 pixels of the 8 x
      // 8 image at offset i * 3 + c.
      for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 64; ++i) expected.push_back(x[static_cast<std::size_t>(i * 3 + c)]);
    }
    // Has to hold before the comparison below, which reads as many bytes as `expected` contains.
    ASSERT_EQ(observed->size, static_cast<std::int64_t>(expected.size()));
    // Bitwise equality: an observer passes its input on unchanged, without even a rounding
    // difference.
    EXPECT_EQ(std::memcmp(observed->data, expected.data(), expected.size() * sizeof(float)), 0)
        << observer->output.id;
  }
  // Makes sure the loop met observers; without this an artifact that has none would pass.
  EXPECT_GE(observers, 4);
  // Observer outputs can be fetched by id, as above, but are left out of the node list.
  for (const auto& [id, kind] : quantizer->GetInterpreterNodeList()) {
    EXPECT_THAT(id, ::testing::Not(::testing::EndsWith("_observed"))) << kind;
  }
}

TEST_F(QuantizerTest, WrongPointerCountIsRefusedBeforeAnyCopy) {
  const auto quantizer = CreateQuantizer(artifact_);
  // The value -7 marks the output as untouched.
  std::vector<float> x(3 * 8 * 8, 1.0f), y(2 * 4 * 4, -7.0f);
  try {
    quantizer->RunCalibrationImage({x.data(), y.data(), y.data()});
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "RunCalibrationImage expects 2 buffers (1 inputs, 1 outputs), got 3");
  }
  // Too few pointers are refused like too many.
  EXPECT_THROW(quantizer->RunCalibrationImage({x.data()}), std::invalid_argument);
  // Neither refused call wrote to the output. The correct call that follows replaces the marker,
  // which shows that it would have been overwritten by a real run.
  EXPECT_EQ(y.front(), -7.0f);
  quantizer->RunCalibrationImage({x.data(), y.data()});
  EXPECT_NE(y.front(), -7.0f);
}

TEST_F(QuantizerTest, TwoObserversOfOneTensorAreRefused) {
  // Inserts a second observer of the same tensor right behind the first histogram observer. The
  // copy gets its own output id, x_observed_again, because two nodes must not make the same
  // tensor.
  const auto quantizer = CreateQuantizer(Edited([](compile::InterpreterArtifact& a) {
    auto& ops = a.module.functions.at("cnn").operators;
    for (auto it = ops.begin(); it != ops.end(); ++it) {
      if (const auto* observer = it->get<ir::HistogramObserver>()) {
        ir::HistogramObserver again = *observer;
        again.output.id += "_again";
        ops.insert(std::next(it), ir::InternalNodeVariant(again));
        // Leaves at once, since the insertion may invalidate the iterator and the loop would
        // otherwise reach the copy and duplicate that too.
        return;
      }
    }
  }));
  // Calibration accepts the doubled observer and runs both; the conflict only matters when the
  // transform needs one set of parameters for the tensor.
  Calibrate(*quantizer, 1);
  EXPECT_EQ(RuntimeErrorOf([&] { quantizer->QuantizeTransform(); }),
            "Unsupported multiple observers for x");
  EXPECT_NE(quantizer->GetInterpreterBuffer("x_observed_again"), std::nullopt);
}

struct ArtifactFault {
  const char* name;
  // Looked for as a part of the error text, so it may leave out what comes before or after.
  const char* message;
};

class CreateQuantizerFault : public QuantizerTest,
                             public ::testing::WithParamInterface<ArtifactFault> {
 protected:
  // Builds the damaged artifact that belongs to a case name. A name not listed falls through to
  // the last line and gets the bad architecture text, so a new case needs its own branch here.
  std::vector<unsigned char> Faulty(const std::string& name) {
    if (name == "Truncated") return {artifact_.begin(), artifact_.begin() + artifact_.size() / 2};
    if (name == "Empty") return {};
    if (name == "CompatibilityMode") {
      std::vector<unsigned char> bytes = artifact_;
      // Sets the artifact's first-generation flag directly in the bytes, without decoding them;
      // the rest stays valid, so the flag alone causes the refusal.
      bytes[1] = 0x01;
      return bytes;
    }
    if (name == "TwoFunctions") {
      return Edited([](compile::InterpreterArtifact& a) {
        // The second function is a valid copy of the first, so their number is the only thing
        // wrong.
        a.module.functions["other"] = a.module.functions.at("cnn");
      });
    }
    if (name == "InterpreterArtifact") {
      return Edited([](compile::InterpreterArtifact& a) {
        a.target = compile::ExecutionTarget::Interpreter;
      });
    }
    if (name == "Config") {
      return Edited([](compile::InterpreterArtifact& a) { a.cfg = "just text"; });
    }
    return Edited([](compile::InterpreterArtifact& a) { a.arch = "not an arch"; });
  }
};

TEST_P(CreateQuantizerFault, ThrowsItsMessageAndTheNextCallWorks) {
  const std::vector<unsigned char> bytes = Faulty(GetParam().name);
  EXPECT_THAT(RuntimeErrorOf([&] { CreateQuantizer(bytes); }), HasSubstr(GetParam().message));
  // The good artifact goes through creation, calibration and transform after the failure, which
  // shows that a failed creation leaves nothing behind that disturbs the next one.
  const auto quantizer = CreateQuantizer(artifact_);
  Calibrate(*quantizer, 1);
  EXPECT_FALSE(quantizer->QuantizeTransform().empty());
}

// The names do double duty: they label the tests and select the branch in Faulty, so both places
// have to change together.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateQuantizerFault,
    ::testing::Values(
        ArtifactFault{"Truncated", "Assert failed: !status.has_error() Error: Deserialization: "},
        ArtifactFault{"Empty", "Error: Deserialization: "},
        ArtifactFault{"CompatibilityMode",
                      "CreateQuantizer: the artifact's first-generation flag is set, and a float32 "
                      "graph is calibrated without the chip's integer arithmetic: Compatibility "
                      "mode is not supported for fp32 graphs"},
        ArtifactFault{"TwoFunctions",
                      "CreateQuantizer: the artifact's module has 2 functions, and a Quantizer "
                      "artifact holds one: Received more than 1 functions"},
        ArtifactFault{"InterpreterArtifact",
                      "CreateQuantizer: the artifact was compiled for target Interpreter, not "
                      "Quantizer"},
        ArtifactFault{"Config", "Wrong compiler config 'just text'"},
        ArtifactFault{"Arch", "Wrong arch config 'not an arch'"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::quantizer
