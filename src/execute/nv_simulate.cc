// The simulator runner and its buffer dumps.
#include "execute/nv_simulate.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <glog/logging.h>

#include "axo/shared/arch_text.h"
#include "base/user_error.h"
#include "config/arch.h"
#include "io/nyra_data_mover.h"
#include "ip_translate/ip_translate_api.h"
#include "ip_translate/simulator_core_base.h"
#include "ip_translate/zero_bytes.h"

namespace nyra::sim {
namespace {

// Bytes shown on one line of a text dump. An AXI word must be a whole multiple of it, which
// TraceBufferState and DumpAsText both check.
constexpr int kLineByteWidth = 16;

std::string TypeText(std::int32_t dtype) {
  // An unknown number is printed as it is, because it can't be used as an index into the type
  // table.
  if (!ir::IsValidDataType(dtype)) return "dtype(" + std::to_string(dtype) + ")";
  return "dtype(" + std::string(ir::type_map[dtype].name) + ")";
}

// Element size of a type the copies move; 0 for the others.
int CopyElementSize(std::int32_t dtype) {
  // Int32 and numbers outside the enumeration both give 0, which CheckAreas turns into an error
  // for caller-visible areas before any copy runs.
  switch (static_cast<ir::DataType>(dtype)) {
    case ir::DataType::UInt8:
    case ir::DataType::Int8:
      return 1;
    case ir::DataType::BrainFloat16:
      return 2;
    case ir::DataType::Float32:
      return 4;
    case ir::DataType::Int32:
      return 0;
  }
  return 0;
}

struct Extents {
  std::int64_t n, c, h, w;
};

Extents AreaExtents(const SimIoArea& area) {
  const auto nchw = area.shape.UnpackAs<4>(ir::layout::NCHW);
  return {nchw[0], nchw[1], nchw[2], nchw[3]};
}

// Decides between the two packings below: areas with a channel axis are split into blocks of
// channels, the others into blocks of columns.
bool HasChannels(const SimIoArea& area) {
  const auto& letters = area.shape.layout.letters;
  return std::find(letters.begin(), letters.end(), 'C') != letters.end();
}

// Replaces an existing file, so a repeated dump to the same path keeps only the latest contents.
void WriteBinary(const std::filesystem::path& path, const std::uint8_t* bytes, std::size_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("Cannot open buffer dump file " + path.string());
  file.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
}

// One mover per area and call: the quantising one when the area carries a parameter, in the
// area's 8-bit type (an Int8 input, as a transposed convolution reads, keeps its negative
// values).
std::unique_ptr<NyraInputDataMover> InputMover(const SimIoArea& area) {
  // The movers are built for each area and call, so any state they hold ends with the copy they
  // serve.
  if (area.qtz_info.empty()) return std::make_unique<NyraInputDataMover>();
  if (area.dtype == static_cast<std::int32_t>(ir::DataType::Int8)) {
    return std::make_unique<NyraInputDataMoverQtz<signed char, 64>>(area.shape.size, area.qtz_info);
  }
  return std::make_unique<NyraInputDataMoverQtz<unsigned char, 64>>(area.shape.size, area.qtz_info);
}

std::unique_ptr<NyraOutputDataMover> OutputMover(const SimIoArea& area) {
  if (area.qtz_info.empty()) return std::make_unique<NyraOutputDataMover>();
  return std::make_unique<NyraOutputDataMoverQtz>(area.shape.size, area.qtz_info);
}

// Packs one area from the caller's NHWC order into the data buffer, writing `dst` strictly in
// sequence. E is the element size in bytes, and a block of `channels` bytes holds channels / E
// elements: 64 channels give 64 lanes of UInt8 but 16 of Float32.
template <int E>
void CopyIn(const std::uint8_t* src, std::uint8_t* dst, const SimIoArea& area, int channels) {
  const Extents x = AreaExtents(area);
  const std::int64_t l = channels / E;
  if (HasChannels(area)) {
    // An input with fewer channels than a block has lanes is packed tightly: 3 channels with 64
    // lanes take 3 elements per pixel, not 64. CopyOut does not do this, and PlacedBytes has to
    // follow the same rule.
    const std::int64_t lanes = std::min(l, x.c);
    // An area without channels has nothing to copy, and rounding up to a multiple of 0 is avoided.
    if (lanes <= 0) return;
    const std::int64_t padded = RoundUpTo(x.c, lanes);
    for (std::int64_t n = 0; n < x.n; ++n) {
      for (std::int64_t c0 = 0; c0 < padded; c0 += lanes) {
        for (std::int64_t h = 0; h < x.h; ++h) {
          for (std::int64_t w = 0; w < x.w; ++w) {
            const std::uint8_t* pixel = src + (((n * x.h + h) * x.w + w) * x.c) * E;
            // The last block may be partly filled. For 70 channels and 64 lanes, `padded` is 128:
            // the first block takes 64 elements, the second takes 6 and is filled up with 58 zero
            // elements.
            const std::int64_t taken = std::min(lanes, x.c - c0);
            std::memcpy(dst, pixel + c0 * E, taken * E);
            std::memset(dst + taken * E, 0, (lanes - taken) * E);
            dst += lanes * E;
          }
        }
      }
    }
    return;
  }
  // Without a channel axis the columns are cut into blocks of `l`, and each block holds all rows
  // before the next one starts. A width of 100 with 64 lanes gives two blocks.
  const std::int64_t blocks = CeilDiv(static_cast<std::int32_t>(x.w), static_cast<std::int32_t>(l));
  for (std::int64_t n = 0; n < x.n; ++n) {
    for (std::int64_t b = 0; b < blocks; ++b) {
      // The last block keeps only the columns left over, 100 % 64 = 36 in that example, and is not
      // padded. The area therefore takes exactly n * h * w elements.
      const std::int64_t count = (b == blocks - 1 && x.w % l != 0) ? x.w % l : l;
      for (std::int64_t h = 0; h < x.h; ++h) {
        std::memcpy(dst, src + ((n * x.h + h) * x.w + b * l) * E, count * E);
        dst += count * E;
      }
    }
  }
}

// Unpacks one area from the data buffer into NHWC order, reading `src` in sequence in the order of
// block, row and column that CopyIn writes. The difference lies in the lanes: here a channel block
// always spans all `l` of them.
template <int E>
void CopyOut(const std::uint8_t* src, std::uint8_t* dst, const SimIoArea& area, int channels) {
  const Extents x = AreaExtents(area);
  const std::int64_t l = channels / E;
  if (HasChannels(area)) {
    const std::int64_t padded = RoundUpTo(x.c, l);
    for (std::int64_t n = 0; n < x.n; ++n) {
      for (std::int64_t c0 = 0; c0 < padded; c0 += l) {
        const std::int64_t taken = std::min(l, x.c - c0);
        for (std::int64_t h = 0; h < x.h; ++h) {
          for (std::int64_t w = 0; w < x.w; ++w) {
            std::memcpy(dst + (((n * x.h + h) * x.w + w) * x.c + c0) * E, src, taken * E);
            // Steps over the whole block, including lanes that were not copied. An output with 3
            // channels and 64 UInt8 lanes takes 3 bytes from every 64.
            src += l * E;
          }
        }
      }
    }
    return;
  }
  // The same column blocks as in CopyIn, again with a last block that is only as wide as the
  // columns left.
  const std::int64_t blocks = CeilDiv(static_cast<std::int32_t>(x.w), static_cast<std::int32_t>(l));
  for (std::int64_t n = 0; n < x.n; ++n) {
    for (std::int64_t b = 0; b < blocks; ++b) {
      const std::int64_t count = (b == blocks - 1 && x.w % l != 0) ? x.w % l : l;
      for (std::int64_t h = 0; h < x.h; ++h) {
        std::memcpy(dst + ((n * x.h + h) * x.w + b * l) * E, src, count * E);
        src += count * E;
      }
    }
  }
}

// Bytes an area's copy touches in the data buffer: inputs are packed to min(L, C) lanes,
// outputs always span L lanes per channel block.
std::int64_t PlacedBytes(const SimIoArea& area, int e, int channels, bool is_input) {
  // Must agree with what CopyIn and CopyOut really touch, since the buffer size and the bounds
  // check both rest on it. A 1x3x8x8 UInt8 area with 64 channels takes 3 * 64 = 192 bytes as an
  // input and 64 * 64 = 4096 as an output.
  const Extents x = AreaExtents(area);
  const std::int64_t l = channels / e;
  if (!HasChannels(area)) return x.n * x.h * x.w * e;
  const std::int64_t lanes = is_input ? std::min(l, x.c) : l;
  if (lanes <= 0) return 0;
  return x.n * RoundUpTo(x.c, lanes) * x.h * x.w * e;
}

}  // namespace

// Holds everything one simulated function needs between runs. The constructor loads the weights,
// sizes the data buffer and checks all areas, so the copies in Run need no bounds checks of their
// own. Run then repeats the same cycle for each slice of the caller's buffers: identities, inputs,
// sub-functions in order, outputs, and the advance of the positions.
class SimRunner::Impl {
 public:
  Impl(const std::string& arch, const Function& function,
       const std::map<std::string, void*>& buffers, const std::map<std::string, ir::Shape>& shapes,
       std::int64_t batch_cutting_factor)
      : arch_(ParseArchText<Arch>(arch)),
        function_(function),
        translator_lib_(GetTranslatorLibVersion(arch)),
        simulator_(translator_lib_.CreateSimulator(arch, buffers, shapes)),
        batch_cutting_factor_(batch_cutting_factor) {
    // The weight buffer gets its size before the copy, as the copy writes params.size() bytes
    // through the pointer the simulator hands out.
    simulator_->ResizeWeightBuffer(static_cast<int>(function_.params.size()));
    if (!function_.params.empty()) {
      std::memcpy(simulator_->WeightBufferPtr(), function_.params.data(), function_.params.size());
    }
    // The sums below round up to multiples of the channel count and divide it by element sizes, so
    // it has to be positive first.
    if (arch_.channels <= 0) {
      throw std::runtime_error(
          "The simulator needs a positive channel count, the architecture has " +
          std::to_string(arch_.channels));
    }
    // Summed in 64 bits: a total beyond the simulator's 32-bit size is refused, not wrapped.
    // Every area counts its channels padded to whole blocks, a matrix (no channel axis) its
    // one channel too, `channels` times what its copy packs. Where that sum passes the 32-bit
    // size, the buffer takes what the areas need instead: their sizes summed with matrices
    // unpadded, at least up to the last byte an area covers or its copy touches (areas lie
    // apart by whole blocks), and the spill areas after them.
    std::int64_t total = 0;
    std::int64_t needed = 0;
    std::int64_t reach = 0;
    std::int64_t extra = 0;
    for (const auto& sub : function_.subfunctions) {
      for (const auto* areas : {&sub.inputs, &sub.outputs}) {
        for (const SimIoArea& area : *areas) {
          const Extents x = AreaExtents(area);
          // An unknown type adds nothing to the sums. If its area is visible to the caller,
          // CheckAreas rejects it afterwards.
          const int e = ir::IsValidDataType(area.dtype) ? ir::type_map[area.dtype].size_bytes : 0;
          const std::int64_t padded = RoundUpTo(x.c, arch_.channels);
          // For a 10x20 UInt8 matrix and 64 channels, `total` grows by 64 * 10 * 20 = 12800 bytes,
          // while `needed` grows by 200.
          total += x.n * padded * x.h * x.w * e;
          needed += x.n * (HasChannels(area) ? padded : x.c) * x.h * x.w * e;
          reach = std::max(reach, std::int64_t{area.start} + area.size);
          const int copied = CopyElementSize(area.dtype);
          // Only areas that a run copies are measured here. A type that can't be copied, or a
          // block too small for one element, is left for CheckAreas to report.
          if (!area.is_internal && copied > 0 && arch_.channels / copied > 0) {
            reach = std::max(reach, area.start + PlacedBytes(area, copied, arch_.channels,
                                                             areas == &sub.inputs));
          }
        }
      }
      // Sub-functions run one after another, so the largest spill size is counted once and not the
      // sum of all.
      extra = std::max<std::int64_t>(extra, sub.spill_size);
    }
    total += extra;
    // The smaller size is chosen only when the generous sum does not fit in 32 bits; otherwise the
    // buffer keeps the padded total.
    if (total > std::numeric_limits<std::int32_t>::max()) {
      total = std::max(needed, reach) + extra;
    }
    if (total > std::numeric_limits<std::int32_t>::max()) {
      throw std::runtime_error("The simulator data buffer would need " + std::to_string(total) +
                               " bytes, more than its 32-bit size allows");
    }
    data_size_ = static_cast<std::int32_t>(total);
    // Compares the areas with `data_size_`, so that must be set first. Areas that don't fit are
    // refused before the data buffer is resized.
    CheckAreas();
    simulator_->ResizeDataBuffer(data_size_);
    // No program is handed to the simulator yet; LoadInstructions does so when a run first reaches
    // the sub-function.
    programs_.assign(function_.subfunctions.size(), kNotKept);
  }

  // Brings the simulator back to its starting contents: data bytes zeroed and weights restored
  // where needed. If the simulator refuses to restart, both buffers are left alone and the caller
  // gets false.
  bool Restart() {
    if (!simulator_->Restart()) return false;
    if (data_size_ > 0)
      ZeroBytes(simulator_->DataBufferPtr(), static_cast<std::size_t>(data_size_));
    // About 11 MB for an int8 ResNet-18: written again only where a run may have changed it.
    if (!function_.params.empty() && !simulator_->KeepsWeightBuffer()) {
      std::memcpy(simulator_->WeightBufferPtr(), function_.params.data(), function_.params.size());
    }
    return true;
  }

  // Runs all sub-functions once per slice and returns the latency the simulator reports after the
  // last one. The positions start at 0 in every call, so a second call reads the caller's buffers
  // from the beginning again.
  std::uint64_t Run(const std::vector<void*>& io) {
    std::vector<std::uint64_t> positions(io.size(), 0);
    std::uint8_t* data = simulator_->DataBufferPtr();
    for (std::int64_t r = 0; r < batch_cutting_factor_; ++r) {
      // Identities copy straight between caller buffers and never pass through the data buffer.
      // They use the positions before this repetition advances them.
      for (const compile::Identity& id : function_.identities) {
        auto* src = static_cast<std::uint8_t*>(io.at(id.input_idx)) + positions.at(id.input_idx);
        auto* dst = static_cast<std::uint8_t*>(io.at(id.output_idx)) + positions.at(id.output_idx);
        std::memcpy(dst, src, static_cast<std::size_t>(id.size));
      }
      // The caller-visible inputs of all sub-functions are placed before the first one starts, and
      // the outputs are read back after the last. In between, sub-functions share data through the
      // data buffer alone.
      SimCopyInputs(io, data, positions);
      for (std::size_t s = 0; s < function_.subfunctions.size(); ++s) {
        const auto& sub = function_.subfunctions[s];
        const int index = static_cast<int>(s);
        // The directory is made even when buffer dumps are off, because the simulator is told to
        // trace there.
        if (trace_transactions_) simulator_->SetTraceTransactions(MakeDir(index), sub.instructions);
        // The dump is taken after the inputs and earlier sub-functions have written the buffer and
        // before this one changes it, so its pair from DumpAfter shows the effect of this
        // sub-function.
        if (dump_buffers_) DumpBefore(index);
        LoadInstructions(s);
        // A sub-function that does not finish ends the whole run by an exception, before the
        // outputs of this repetition are copied to the caller.
        if (!simulator_->DoIt(index)) {
          throw std::runtime_error("simulation did not complete: sub-function " +
                                   std::to_string(s) + " is locked");
        }
        if (dump_buffers_) DumpAfter(index);
      }
      SimCopyOutputs(io, data, positions);
      for (const compile::Identity& id : function_.identities) {
        positions.at(id.input_idx) += static_cast<std::uint64_t>(id.size);
        positions.at(id.output_idx) += static_cast<std::uint64_t>(id.size);
      }
      // Every area of a caller buffer covers the slice from the buffer's position on: a buffer
      // that several sub-functions read (or one writes and others read) advances by its slice
      // once, not once per area.
      std::map<std::int32_t, std::uint64_t> slices;
      for (const auto& sub : function_.subfunctions) {
        for (const auto* areas : {&sub.inputs, &sub.outputs}) {
          for (const SimIoArea& area : *areas) {
            if (area.is_internal) continue;
            std::uint64_t& slice = slices[area.idx];
            // A new map entry starts at 0, so this keeps the largest slice of the buffer. Two
            // areas reading the same 1x3x224x224 UInt8 buffer advance it by 150528, not 301056.
            // The element size is that of the area's own type: for a quantised area, which has a
            // 1-byte type, the position equals the element count.
            slice = std::max(slice, static_cast<std::uint64_t>(area.shape.size) *
                                        static_cast<std::uint64_t>(CopyElementSize(area.dtype)));
          }
        }
      }
      for (const auto& [idx, slice] : slices) positions.at(static_cast<std::size_t>(idx)) += slice;
    }
    // Read once, after all repetitions, and not added up here.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(simulator_->GetElapsedLatency()));
  }

  // Turns on the dumps around each sub-function and optionally the transaction trace. The width is
  // checked before any setting changes, so a refused width leaves the earlier trace settings as
  // they were.
  void TraceBufferState(const std::filesystem::path& dir, const std::string& name,
                        bool trace_transactions) {
    const int width = arch_.axi_data_width;
    if (width <= 0 || width % 8 != 0) {
      FailCheck<std::invalid_argument>("arch_.axi_data_width % 8 == 0",
                                       "the AXI data width is " + std::to_string(width) +
                                           " bits, buffer dumps need whole bytes");
    }
    // A 512-bit bus has 64-byte words, shown as four lines of 16 bytes, and passes. A 64-bit bus
    // has 8-byte words, half a line, and is refused.
    if ((width / 8) % kLineByteWidth != 0) {
      FailCheck<std::invalid_argument>("axi_byte_width % line_byte_width == 0",
                                       "the AXI data width is " + std::to_string(width) +
                                           " bits, buffer dumps need whole 16-byte lines");
    }
    dump_buffers_ = true;
    trace_transactions_ = trace_transactions;
    trace_dir_ = dir;
    trace_name_ = name;
  }

  // Changes only where dumps go, not whether they are written. Using a new name between runs keeps
  // one run from overwriting the files of another.
  void SetTraceDir(const std::filesystem::path& dir, const std::string& name) {
    trace_dir_ = dir;
    trace_name_ = name;
  }

 private:
  // Hands sub-function s's records to the simulator: decoded once and kept when it keeps
  // programs, else unit by unit on every call.
  void LoadInstructions(std::size_t s) {
    const compile::UnitRecords& records = function_.subfunctions[s].instructions;
    // Asks the simulator just once per sub-function. A negative answer other than kNotKept is
    // remembered as well, so later runs go directly to the unit-by-unit path.
    if (programs_[s] == kNotKept) programs_[s] = simulator_->KeepProgram(records);
    if (programs_[s] >= 0) {
      simulator_->LoadProgram(programs_[s]);
      return;
    }
    for (const auto& [unit, list] : records) simulator_->SetInstructions(unit, list);
  }

  // Every area must be copyable and lie inside the data buffer.
  void CheckAreas() const {
    for (const compile::Identity& id : function_.identities) {
      // Run converts the count to an unsigned type for memcpy and for the positions, where a
      // negative value would become huge.
      if (id.size < 0) {
        throw std::runtime_error("An identity copy of buffer " + std::to_string(id.input_idx) +
                                 " to buffer " + std::to_string(id.output_idx) +
                                 " has a negative byte count " + std::to_string(id.size));
      }
    }
    for (std::size_t s = 0; s < function_.subfunctions.size(); ++s) {
      const auto& sub = function_.subfunctions[s];
      for (const bool is_input : {true, false}) {
        const auto& areas = is_input ? sub.inputs : sub.outputs;
        for (std::size_t i = 0; i < areas.size(); ++i) {
          const SimIoArea& area = areas[i];
          const std::string name = std::string(is_input ? "input" : "output") + " area " +
                                   std::to_string(i) + " of sub-function " + std::to_string(s);
          // Internal areas are never copied to or from the caller, so neither their type nor their
          // bounds matter to the copies.
          if (area.is_internal) continue;
          const int e = CopyElementSize(area.dtype);
          if (e == 0) {
            throw std::runtime_error(std::string(is_input ? "Unsupported SimCopyInputs type "
                                                          : "Unsupported SimCopyOutput type ") +
                                     TypeText(area.dtype) + " (" + name + ")");
          }
          // The movers are expected to work with a single parameter for the whole tensor, so an
          // area with one parameter per channel is refused here.
          if (area.qtz_info.size() > 1) {
            FailCheck("q_param.size() == 1",
                      "Only per tensor quant/dequant allowed (" + name + ")");
          }
          // InputMover converts to signed or unsigned char, so a wider area type would make CopyIn
          // read past the converted elements.
          if (!area.qtz_info.empty() && e != 1) {
            throw std::runtime_error("A quantised " + name + " must have a 1-byte type, not " +
                                     TypeText(area.dtype));
          }
          // With no complete element per block, `l` in the copies would be 0, and they divide by
          // it. Float32 with 2 channels is such a case, as 2 / 4 is 0.
          if (arch_.channels / e == 0) {
            throw std::runtime_error("The " + name + " of type " + TypeText(area.dtype) +
                                     " needs at least " + std::to_string(e) +
                                     " channels per block, the architecture has " +
                                     std::to_string(arch_.channels));
          }
          // Must match the address the copies use: SimCopyInputs rounds the start down to a whole
          // element, while SimCopyOutputs takes it as given. A Float32 input starting at byte 10
          // is placed at byte 8.
          const std::int64_t first = is_input ? (area.start / e) * e : area.start;
          const std::int64_t end = first + PlacedBytes(area, e, arch_.channels, is_input);
          // `end` is one past the last byte, so an area may finish exactly at the end of the
          // buffer.
          if (first < 0 || end > data_size_) {
            throw std::runtime_error("The " + name + " covers bytes " + std::to_string(first) +
                                     " to " + std::to_string(end) +
                                     ", outside the simulator data buffer of " +
                                     std::to_string(data_size_) + " bytes");
          }
        }
      }
    }
  }

  void SimCopyInputs(const std::vector<void*>& io, std::uint8_t* data,
                     const std::vector<std::uint64_t>& positions) {
    for (const auto& sub : function_.subfunctions) {
      for (const SimIoArea& area : sub.inputs) {
        if (area.is_internal) continue;
        // The mover has to outlive the CopyIn below, as the pointer it returns may lead into
        // memory that it owns.
        auto mover = InputMover(area);
        const auto* src = static_cast<const std::uint8_t*>(
            mover->MoveInputData(io.at(area.idx), positions.at(area.idx)));
        const int e = CopyElementSize(area.dtype);
        std::uint8_t* dst = data + (area.start / e) * e;
        // The element size is a template argument of the copies, so the runtime value is turned
        // into a constant here. CheckAreas has already refused every other size, which makes the
        // default a broken assumption and not a user error; LOG(FATAL) ends the process.
        switch (e) {
          case 1:
            CopyIn<1>(src, dst, area, arch_.channels);
            break;
          case 2:
            CopyIn<2>(src, dst, area, arch_.channels);
            break;
          case 4:
            CopyIn<4>(src, dst, area, arch_.channels);
            break;
          default:
            LOG(FATAL) << "unchecked element size " << e;
        }
      }
    }
  }

  void SimCopyOutputs(const std::vector<void*>& io, std::uint8_t* data,
                      const std::vector<std::uint64_t>& positions) {
    for (const auto& sub : function_.subfunctions) {
      for (const SimIoArea& area : sub.outputs) {
        if (area.is_internal) continue;
        auto mover = OutputMover(area);
        void* caller = io.at(area.idx);
        const std::uint64_t position = positions.at(area.idx);
        // If the mover offers a buffer of its own, CopyOut fills that one from its start, and the
        // position is applied later in MoveOutputData. Otherwise CopyOut writes directly into the
        // caller's buffer, and the position is added here.
        const std::optional<void*> staging = mover->GetDataMoverPtr();
        auto* dst = static_cast<std::uint8_t*>(staging ? *staging : caller);
        if (!staging) dst += position;
        const int e = CopyElementSize(area.dtype);
        const std::uint8_t* src = data + area.start;
        switch (e) {
          case 1:
            CopyOut<1>(src, dst, area, arch_.channels);
            break;
          case 2:
            CopyOut<2>(src, dst, area, arch_.channels);
            break;
          case 4:
            CopyOut<4>(src, dst, area, arch_.channels);
            break;
          default:
            LOG(FATAL) << "unchecked element size " << e;
        }
        // Has to follow the copy, since a staging buffer holds the device values only from then
        // on.
        mover->MoveOutputData(caller, position);
      }
    }
  }

  // Gives each sub-function its own directory, such as sub_0 with the default name. An existing
  // directory is reused.
  std::filesystem::path MakeDir(int s) const {
    std::filesystem::path dir = trace_dir_ / (trace_name_ + "_" + std::to_string(s));
    std::filesystem::create_directories(dir);
    return dir;
  }

  // Writes the state a sub-function starts from, as raw bytes and as text. The directory depends
  // only on the trace name and the sub-function, so with several repetitions the files of the last
  // one remain.
  void DumpBefore(int s) {
    const std::filesystem::path dir = MakeDir(s);
    const std::uint8_t* data = simulator_->DataBufferPtr();
    WriteBinary(dir / "databuf_before.bin", data, static_cast<std::size_t>(data_size_));
    const std::uint8_t* weights = simulator_->WeightBufferPtr();
    const int weight_size = static_cast<int>(function_.params.size());
    WriteBinary(dir / "weights.bin", weights, function_.params.size());
    const int w = arch_.axi_data_width / 8;
    DumpAsText(dir / "databuf_before.hex", data, data_size_, w, 0, false);
    if (arch_.has_axo2) {
      // Here one text file holds data and weights in a single address range, with the weights
      // starting past the data. The second call therefore appends to the file that the first has
      // just created, and their order matters.
      const int base = WeightDumpBase(data_size_, w);
      DumpAsText(dir / "databuf_before.hex", weights, weight_size, w, base, true);
      DumpAsText(dir / "data.hex", data, data_size_, w, 0, false);
      // Uses the same base as the combined file, so a weight has the same address in both.
      DumpAsText(dir / "weights.hex", weights, weight_size, w, base, false);
      return;
    }
    DumpAsText(dir / "weights.hex", weights, weight_size, w, 0, false);
  }

  // Writes the data buffer only; the weights are dumped just once, before the sub-function.
  void DumpAfter(int s) {
    const std::filesystem::path dir = MakeDir(s);
    const std::uint8_t* data = simulator_->DataBufferPtr();
    WriteBinary(dir / "databuf_after.bin", data, static_cast<std::size_t>(data_size_));
    DumpAsText(dir / "databuf_after.hex", data, data_size_, arch_.axi_data_width / 8, 0, false);
  }

  Arch arch_;
  // A copy of the function, so records, areas and weights remain valid for Restart and Run
  // whatever the caller does with its own.
  Function function_;
  // Declared before the simulator: the simulator's code lives in the plug-in.
  TranslatorLib translator_lib_;
  std::unique_ptr<SimulatorCoreBase> simulator_;
  std::int32_t data_size_ = 0;
  std::int64_t batch_cutting_factor_ = 0;
  // Per sub-function, the simulator's number of its kept records; -1 when the simulator keeps
  // no programs, kNotKept before the first run that reached it.
  static constexpr int kNotKept = -2;
  std::vector<int> programs_;
  bool dump_buffers_ = false;
  bool trace_transactions_ = false;
  std::filesystem::path trace_dir_;
  std::string trace_name_ = "sub";
};

SimRunner::SimRunner(const std::string& arch, const Function& function,
                     const std::map<std::string, void*>& buffers,
                     const std::map<std::string, ir::Shape>& shapes,
                     std::int64_t batch_cutting_factor)
    : impl_(std::make_unique<Impl>(arch, function, buffers, shapes, batch_cutting_factor)) {}

// Defined here, where Impl is a complete type, because std::unique_ptr needs that to delete it.
SimRunner::~SimRunner() = default;

std::uint64_t SimRunner::Run(const std::vector<void*>& io, std::string /*name*/) {
  return impl_->Run(io);
}

bool SimRunner::Restart() { return impl_->Restart(); }

void SimRunner::TraceBufferState(const std::filesystem::path& dir, const std::string& name,
                                 bool trace_transactions) {
  impl_->TraceBufferState(dir, name, trace_transactions);
}

void SimRunner::SetTraceDir(const std::filesystem::path& dir, const std::string& name) {
  impl_->SetTraceDir(dir, name);
}

// Writes the bytes as lines of an eight-digit hexadecimal address, a slash, 16 bytes separated by
// spaces, and a semicolon. `base` shifts only the printed addresses, not the bytes that are read.
// A size of 0 or less still creates the file, or truncates it when not appending.
void DumpAsText(const std::filesystem::path& path, const std::uint8_t* bytes, int size,
                int axi_byte_width, int base, bool append) {
  if (axi_byte_width <= 0 || axi_byte_width % kLineByteWidth != 0) {
    FailCheck<std::invalid_argument>(
        "axi_byte_width % line_byte_width == 0",
        "an AXI word of " + std::to_string(axi_byte_width) + " bytes is no whole 16-byte lines");
  }
  std::ofstream file(path, append ? std::ios::app : std::ios::trunc);
  if (!file) throw std::runtime_error("Cannot open buffer dump file " + path.string());
  // Only whole AXI words are written. With 70 bytes and 64-byte words, that makes two words, or
  // eight lines.
  const std::int64_t words = size <= 0 ? 0 : CeilDiv(size, axi_byte_width);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line;
  for (std::int64_t a = 0; a < words; ++a) {
    for (int j = 0; j < axi_byte_width / kLineByteWidth; ++j) {
      const std::int64_t offset = a * axi_byte_width + kLineByteWidth * j;
      line.clear();
      // Addresses are printed as 32-bit values, so they wrap beyond that range.
      const auto address = static_cast<std::uint32_t>(base + offset);
      // Goes from the highest four bits to the lowest, which keeps leading zeros: address 64 is
      // printed as 00000040.
      for (int shift = 28; shift >= 0; shift -= 4) line += kHex[(address >> shift) & 0xF];
      line += '/';
      for (int k = 0; k < kLineByteWidth; ++k) {
        const std::int64_t i = offset + k;
        // Past the end of the data the last word is filled with zeros, bytes 70 to 127 in the
        // example of 70 bytes, and nothing is read out of bounds.
        const std::uint8_t byte = i < size ? bytes[i] : 0;
        if (k != 0) line += ' ';
        line += kHex[byte >> 4];
        line += kHex[byte & 0xF];
      }
      line += ";\n";
      file << line;
    }
  }
}

// Gives the first word boundary strictly after the data. For 64-byte words, a size of 100 gives
// 100 + 64 - 36 = 128. A size of 128 is already on a boundary and gives 192, which leaves one
// whole word between data and weights. The word width must not be 0.
int WeightDumpBase(int data_size, int axi_byte_width) {
  return data_size + axi_byte_width - (data_size % axi_byte_width);
}

}  // namespace nyra::sim
