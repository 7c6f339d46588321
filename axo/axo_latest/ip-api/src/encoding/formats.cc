// The twelve field tables of the generic IP, one per instruction kind. Widths follow from the
// architecture's derived members. Ten come from the shared FieldTables with this IP's
// differences in LatestEncoding; the activation and requantisation setups' tables are here.
#include "axo/axo_latest/ip-api/src/encoding/encoding_traits.h"
#include "axo/axo_latest/ip-api/src/encoding/field_table.h"
#include "axo/axo_latest/ip-api/src/encoding/records.h"
#include "axo/shared/encoding/field_tables.h"

namespace nyra::axo {
inline namespace latest {
namespace {

// The ten tables shared with the other IP generation come from FieldTables; these are the two
// of this IP's own.
struct Tables : encoding::FieldTables<LatestEncoding> {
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

}  // namespace latest
}  // namespace nyra::axo
