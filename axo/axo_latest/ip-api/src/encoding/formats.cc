// The twelve field tables of the generic IP, one per instruction kind. Widths follow from the
// architecture's derived members; hand-written code is kept to the real operand transforms
// (sorted address lists, counts minus one, defaults of depth and stride, list positions).
#include "axo/axo_latest/ip-api/src/encoding/encoding_traits.h"
#include "axo/axo_latest/ip-api/src/encoding/field_table.h"
#include "axo/axo_latest/ip-api/src/encoding/records.h"
#include "axo/shared/encoding/field_tables.h"

namespace nyra::axo {
namespace {

// The eight tables shared with the other IP generation come from FieldTables; these are the
// four of this IP's own.
struct Tables : encoding::FieldTables<LatestEncoding> {
  // Convolution and DepthwiseConv: one layout, two value columns.
  static constexpr Field<Convolution> kConvolution[] = {
      {.name = "opcode",
       .width = &W<2>,
       .get = [](const Convolution& r, C) -> uint64_t { return r.is_transposed ? 2 : 0; },
       .set = [](Convolution& r, uint64_t v, DecodeState&) { r.is_transposed = v == 2; }},
      {.name = "lock_group",
       .width = kRc,
       .get = [](const Convolution& r, C c) -> uint64_t {
         return r.lock_group == -1 ? UnitLockGroup(c) : static_cast<uint32_t>(r.lock_group);
       },
       .set = &Put<&Convolution::lock_group>},
      M<&Convolution::output_addr>("output_addr", kWu),
      M<&Convolution::output_height>("output_height", kHp),
      M<&Convolution::output_width>("output_width", kWp),
      M<&Convolution::input_addr>("input_addr", kWd),
      M<&Convolution::d_ord>("d_ord", kRc),
      MinusOne<&Convolution::d_cnt>("d_cnt", kRc),
      M<&Convolution::input_height>("input_height", kHp),
      M<&Convolution::input_width>("input_width", kWp),
      M<&Convolution::input_stride>("input_stride", kWt),
      M<&Convolution::top_pad>("top_pad", kPd),
      M<&Convolution::left_pad>("left_pad", kPd),
      M<&Convolution::weight_addr>("weight_addr", kWw),
      M<&Convolution::w_ord>("w_ord", kRc),
      MinusOne<&Convolution::w_cnt>("w_cnt", kRc),
      M<&Convolution::kernel_height>("kernel_height", kKs),
      M<&Convolution::kernel_width>("kernel_width", kKs),
      M<&Convolution::y_stride>("y_stride", kSw),
      M<&Convolution::x_stride>("x_stride", kSw),
      M<&Convolution::accumulate>("accumulate", &W<1>),
      M<&Convolution::zero_point>("zero_point", kA),
      M<&Convolution::signed_input>("signed_input", &W<1>),
      M<&Convolution::is_small>("is_small", &W<1>),
      M<&Convolution::wait_for_idle>("wait_for_idle", &W<1>),
      M<&Convolution::chain_position>("chain_position", &W<2>),
      M<&Convolution::reduct_mode>("reduct_mode", &W<2>),
      M<&Convolution::reduct_sync_fix>("reduct_sync_fix", kRc),
      Decs<Convolution>(),
      Incs<Convolution>(),
  };

  static constexpr Field<DepthwiseConv> kDepthwiseConv[] = {
      Opcode<DepthwiseConv, 1>(&W<2>),
      {.name = "lock_group",
       .width = kRc,
       .get = [](const DepthwiseConv&, C c) -> uint64_t {
         return c.arch->depthwise_conv_unit_count > 0 ? 0 : UnitLockGroup(c);
       }},
      M<&DepthwiseConv::output_addr>("output_addr", kWu),
      M<&DepthwiseConv::output_height>("output_height", kHp),
      M<&DepthwiseConv::output_width>("output_width", kWp),
      M<&DepthwiseConv::input_addr>("input_addr", kWd),
      Zero<DepthwiseConv>("d_ord", kRc),
      Zero<DepthwiseConv>("d_cnt", kRc),
      M<&DepthwiseConv::input_height>("input_height", kHp),
      M<&DepthwiseConv::input_width>("input_width", kWp),
      M<&DepthwiseConv::input_stride>("input_stride", kWt),
      M<&DepthwiseConv::top_pad>("top_pad", kPd),
      M<&DepthwiseConv::left_pad>("left_pad", kPd),
      M<&DepthwiseConv::weight_addr>("weight_addr", kWw),
      Zero<DepthwiseConv>("w_ord", kRc),
      Zero<DepthwiseConv>("w_cnt", kRc),
      M<&DepthwiseConv::kernel_height>("kernel_height", kKs),
      M<&DepthwiseConv::kernel_width>("kernel_width", kKs),
      M<&DepthwiseConv::y_stride>("y_stride", kSw),
      M<&DepthwiseConv::x_stride>("x_stride", kSw),
      M<&DepthwiseConv::accumulate>("accumulate", &W<1>),
      M<&DepthwiseConv::zero_point>("zero_point", kA),
      M<&DepthwiseConv::signed_input>("signed_input", &W<1>),
      M<&DepthwiseConv::is_small>("is_small", &W<1>),
      M<&DepthwiseConv::wait_for_idle>("wait_for_idle", &W<1>),
      Zero<DepthwiseConv>("chain_position", &W<2>),
      Zero<DepthwiseConv>("reduct_mode", &W<2>),
      Zero<DepthwiseConv>("reduct_sync_fix", kRc),
      Decs<DepthwiseConv>(),
      Incs<DepthwiseConv>(),
  };

  static constexpr Field<ActivationSetup> kActivationSetup[] = {
      Opcode<ActivationSetup, 1>(&W<3>),
      M<&ActivationSetup::weight_addr>("weight_addr", kWw),
      M<&ActivationSetup::activation_type>("activation_type", &W<4>),
      Decs<ActivationSetup>(),
      Incs<ActivationSetup>(),
  };

  static constexpr Field<RequantizeSetup> kRequantizeSetup[] = {
      Opcode<RequantizeSetup, 2>(&W<3>),
      M<&RequantizeSetup::slot_selector>("slot_selector", &W<2>),
      M<&RequantizeSetup::weight_addr>("weight_addr", kWw),
      M<&RequantizeSetup::input_zero_point>("input_zero_point", kA),
      M<&RequantizeSetup::output_zero_point>("output_zero_point", kA),
      Decs<RequantizeSetup>(),
      Incs<RequantizeSetup>(),
  };
};

}  // namespace

#define NYRA_LATEST_FORMAT(Kind, complete)                                              \
  template <>                                                                           \
  const Format<Kind>& FormatOf<Kind>() {                                                \
    static constexpr Format<Kind> kFormat{#Kind, std::span(Tables::k##Kind), complete}; \
    return kFormat;                                                                     \
  }

NYRA_LATEST_FORMAT(Convolution, nullptr)
NYRA_LATEST_FORMAT(DepthwiseConv, nullptr)
NYRA_LATEST_FORMAT(LoadTile, &Tables::CompleteLoadTile)
NYRA_LATEST_FORMAT(StoreTile, &Tables::CompleteStoreTile)
NYRA_LATEST_FORMAT(LoadWeight, &Tables::CompleteLoadWeight)
NYRA_LATEST_FORMAT(BiasAddSetup, nullptr)
NYRA_LATEST_FORMAT(ActivationSetup, nullptr)
NYRA_LATEST_FORMAT(RequantizeSetup, nullptr)
NYRA_LATEST_FORMAT(ScaleSetup, nullptr)
NYRA_LATEST_FORMAT(RunPipeline, &Tables::CompleteRunPipeline)
NYRA_LATEST_FORMAT(RunScale, &Tables::SplitInput<RunScale>)
NYRA_LATEST_FORMAT(RunMaxPool, &Tables::SplitInput<RunMaxPool>)

#undef NYRA_LATEST_FORMAT

}  // namespace nyra::axo
