// The functional model of the first-generation IP's convolution, depthwise, tile, weight,
// scale and pooling instructions, reduction-run members included: what each completed instruction
// does to the simulator's memories, in the IP's integer arithmetic, with the reference
// comparison of loaded tiles and the transaction trace of every written element.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "axo/axo_orvik1/ip-api/src/encoding/encoding_traits.h"
#include "ip_translate/functional_model_frame.h"
#include "ip_translate/orvik1/functional_model_internal.h"
#include "ip_translate/orvik1/simulator_core_orvik1.h"
#include "virtual/data_deps.h"

namespace nyra::sim {
inline namespace orvik1 {
namespace {

namespace o1 = axo::orvik1;
using internal::Addr;
using internal::Byte;
using internal::CheckRange;
using internal::Clamp8;
using internal::Depth;
using internal::Wrap32;

// The first generation's range errors read like the standard library's element access.
struct Checks {
  static void Range(const char*, int64_t first, int64_t count, size_t size) {
    CheckRange(first, count, size);
  }
};

// The records the frame steps as both generations do, as the generation's encoding names them;
// a stored tile's trace names each element by its data-memory address.
struct SharedRecords : o1::Orvik1Encoding {
  static constexpr bool kStoreTracesLocal = true;
};

}  // namespace

void Simulator::Apply(const o1::Unit& unit, const SimRecordRef& instr) {
  model::Apply<Checks, SharedRecords>(*this, unit, instr);
}

// --- convolutions ---

void Simulator::Execute(const o1::Unit& unit, const o1::Convolution& i, const debug::Location&,
                        bool suppress_trace) {
  DumpTransaction trace = Transactions(unit, suppress_trace);
  if (i.is_small) {
    // Lane group t of data_row_merge lanes holds kernel tap t; every group is computed, even
    // past the kernel's taps.
    if (arch_.data_row_merge <= 0) {
      throw std::invalid_argument(
          "A small-channel convolution needs a data_row_merge above 0, not " +
          std::to_string(arch_.data_row_merge));
    }
    if (i.kernel_width == 0) {
      throw std::invalid_argument("A small-channel convolution needs a kernel_width above 0");
    }
  }
  // The weights are loaded horizontally.
  model::Convolution<Checks>(model::MemoriesOf(*this), i, trace, false, arch_.data_row_merge);
}

// --- tile and weight moves ---

void Simulator::Execute(const o1::Unit& unit, const o1::LoadTile& i,
                        const debug::Location& location) {
  const int64_t c = arch_.channels;
  const int64_t depth = i.tile_depth;
  const int64_t merge = arch_.data_row_merge;
  if (i.duplicate && merge <= 0) {
    throw std::invalid_argument("A duplicating tile load needs a data_row_merge above 0, not " +
                                std::to_string(merge));
  }
  const bool compare = !named_buffers_.empty() && !location.skip_ref_check;

  const uint8_t* ref = nullptr;
  int64_t ref_size = 0, ref_channels = 0, t_c = 0, t_h = 0, t_w = 0;
  const auto ref_index = [&](int64_t h, int64_t w, int64_t ch) {
    const debug::Location& l = location;
    return Wrap32(t_w * (t_h * (depth * l.pane + t_c * l.b) + depth * l.deps.otile.start_y) +
                  depth * (l.deps.otile.start_x + l.off_x + w + t_w * l.off_y + i.stride * h) + ch);
  };
  const auto compared = [&](int64_t ch) {
    return ch < depth && c * location.pane + ch < ref_channels;
  };
  if (compare) {
    const std::string& id = location.tensor.id;
    const ir::Shape& shape = named_shapes_.at(id);
    ref = static_cast<const uint8_t*>(named_buffers_.at(id));
    ref_channels = shape.at(1);
    ref_size = internal::BlockedSize(shape.shape, c);
    t_c = location.tensor.shape.at(1);
    t_h = location.tensor.shape.at(2);
    t_w = location.tensor.shape.at(3);
    for (int64_t h = 0; h < i.tile_height; ++h) {
      for (int64_t w = 0; w < i.tile_width; ++w) {
        for (int64_t ch = 0; ch < c; ++ch) {
          if (!compared(ch)) continue;
          const int64_t index = ref_index(h, w, ch);
          if (index < 0 || index >= ref_size) {
            internal::OutOfRange(index, static_cast<size_t>(ref_size));
          }
        }
      }
    }
  }

  DumpTransaction trace = Transactions(unit);
  model::LoadTile<Checks>(model::MemoriesOf(*this), i, trace, merge, compare,
                          [&](int64_t h, int64_t w, int64_t ch, uint8_t value, int64_t n) {
                            if (!compared(ch)) return;
                            const int32_t expected = ref[ref_index(h, w, ch)];
                            if (expected != value) {
                              std::cerr << "Output mismatch at " << n << ", reference: " << expected
                                        << ", got: " << int32_t{value} << "\n"
                                        << "Node (load tile): " << location.tensor.id
                                        << ", tile: " << location.deps.otile << ": (h=" << h
                                        << ", w= " << w << ", c=" << ch << ")\n";
                              throw std::runtime_error("Output mismatch found during execution");
                            }
                          });
}

// --- scaling and pooling on the activation unit ---

void Simulator::Execute(const o1::Unit& unit, const o1::RunScale& i) {
  const ActState& st = act_states_.at(unit.index);
  const int64_t h_count = i.output_height;
  const int64_t w_count = i.output_width;
  CheckRange(0, h_count, static_cast<size_t>(st.scale_size));
  CheckRange(0, w_count, static_cast<size_t>(st.scale_size));
  // The rounding term and the shift need a scale shift of 0 to 14.
  const auto check_shifts = [&](size_t d, int64_t count) {
    for (int64_t k = 0; k < count; ++k) {
      const uint8_t s = st.scale_shift[d][static_cast<size_t>(k)];
      if (s > 14) {
        throw std::out_of_range("RunScale scale_shift " + std::to_string(s) + " is above 14");
      }
    }
  };
  check_shifts(0, w_count);
  check_shifts(1, h_count);

  DumpTransaction trace = Transactions(unit);
  model::ScaleRows<Checks>(model::MemoriesOf(*this), i, trace,
                           model::ScaleTables{st.scale_index, st.scale_weight, st.scale_shift},
                           [](int64_t, int64_t, int64_t, int32_t, int64_t) {});
}

}  // namespace orvik1
}  // namespace nyra::sim
