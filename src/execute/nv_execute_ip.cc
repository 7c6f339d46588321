// The IP executor: builds the device runtime objects and conversion records from an IP artifact
// and moves the caller's buffers in and out of the runtime's host buffers at every run.
#include "execute/nv_execute_ip.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "axo/shared/arch_text.h"
#include "config/nyax_flags.h"
#include "io/code_conversion.h"

namespace nyra::execute {
namespace {

struct Dims {
  int n, c, h, w;
};

// The `at` calls throw std::out_of_range for an area with fewer than four extents, which is how a
// run rejects the areas that CheckAreaFits lets pass. Extents after the fourth are ignored.
Dims GetDims(const std::vector<int>& dims) {
  return {dims.at(0), dims.at(1), dims.at(2), dims.at(3)};
}

// Called by both moves before they divide by the channel count, so a zero or negative count ends
// in this error and not in a division by zero inside CeilDiv.
void CheckChannels(int channels) {
  if (channels != 16 && channels != 32 && channels != 64) {
    throw std::runtime_error("Unsupported channel count: " + std::to_string(channels));
  }
}

// Rounds up for a positive b: 40 channels in blocks of 32 give (40 + 31) / 32 = 2 blocks. For a
// zero or slightly negative a, the result is 0.
int CeilDiv(int a, int b) { return (a + b - 1) / b; }

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keeps what a run needs of an artifact area. The size counts elements, not bytes, and Run uses it
// to advance the caller positions between repetitions. An area without extents gets size 1, the
// empty product.
IpExecutor::IoArea ToArea(const axo::IoArea& area) {
  IpExecutor::IoArea out;
  out.index = area.idx;
  out.reorder = area.layout_flag;
  out.dims.assign(area.shape.begin(), area.shape.end());
  std::uint32_t size = 1;  // wraps as 32-bit arithmetic does
  for (int d : out.dims) size *= static_cast<std::uint32_t>(d);
  out.size = static_cast<int>(size);
  return out;
}

// The bytes the moves touch in the runtime's buffer of `area`: the channel-blocked region, or
// the caller's order for an input that is not reordered. Areas with fewer than four extents are
// left to the run, which rejects them.
void CheckAreaFits(const std::string& function, const axo::IoArea& area, bool blocked,
                   int channels) {
  // A channel count of 0 would divide by zero below. It is left to CheckChannels, which reports it
  // when a run reaches the area.
  if (area.shape.size() < 4 || channels <= 0) return;
  const std::int64_t n = area.shape[0], c = area.shape[1], h = area.shape[2], w = area.shape[3];
  // An area with an empty or negative extent moves nothing, so it needs no room.
  if (n <= 0 || c <= 0 || h <= 0 || w <= 0) return;
  // Every device element takes one byte, so bytes and lanes count alike. With 32 channels per
  // block, a 1x3x224x224 area needs 32 * 224 * 224 = 1605632 bytes when blocked, but only 150528
  // in the caller's order. The 64-bit type keeps such products from wrapping as ToArea's size may.
  const std::int64_t channel_bytes = blocked ? (c + channels - 1) / channels * channels : c;
  const std::int64_t needed = n * channel_bytes * h * w;
  if (needed <= area.size) return;
  std::ostringstream text;
  text << "IP area " << area.idx << " of function " << function << " needs " << needed
       << " bytes in the device layout, but its size is " << area.size << " bytes";
  throw std::runtime_error(text.str());
}

// Converts or copies `count` consecutive elements from the caller into device bytes.
void StoreRun(const NyraInputQuantizer& q, const std::uint8_t* src_bytes, std::uint64_t first,
              std::size_t count, std::uint8_t* dst) {
  // `first` counts elements. Without quantisation the caller's elements are single bytes, so it
  // serves directly as a byte offset; with it the caller holds floats, and the offset is scaled by
  // sizeof(float) below.
  if (!q.enabled) {
    std::memcpy(dst, src_bytes + first, count);
    return;
  }
  const std::uint8_t* src = src_bytes + first * sizeof(float);
  const float zero_point = static_cast<float>(q.zero_point);
  const std::uint8_t zero_code = SaturatedCode<std::uint8_t>(q.zero_point);
  for (std::size_t i = 0; i < count; ++i) {
    dst[i] = QuantizeToCode<std::uint8_t>(LoadCallerFloat(src, i), q.scale, zero_point, zero_code);
  }
}

// Converts or copies `count` consecutive device bytes into caller elements.
void LoadRun(const NyraOutputDequantizer& d, const std::uint8_t* src, std::size_t count,
             std::uint8_t* dst_bytes, std::uint64_t first) {
  // The counterpart of StoreRun: `first` is again an element index, and the caller's side is
  // either raw bytes or floats, while `src` holds one byte per element.
  if (!d.enabled) {
    std::memcpy(dst_bytes + first, src, count);
    return;
  }
  std::uint8_t* dst = dst_bytes + first * sizeof(float);
  for (std::size_t i = 0; i < count; ++i) {
    StoreCallerFloat(dst, i, DequantizeCode(src[i], d.scale, d.zero_point));
  }
}

// Writes the rows as nested lists without spaces, such as [[1,2],[3,4]] for integer rows. A series
// without rows gives [].
std::string PowerSeriesText(const axo::PowerMeasurementData& series) {
  std::string text = "[";
  for (std::size_t r = 0; r < series.rows.size(); ++r) {
    if (r > 0) text += ",";
    text += "[";
    for (std::size_t i = 0; i < series.rows[r].size(); ++i) {
      if (i > 0) text += ",";
      text += std::to_string(series.rows[r][i]);
    }
    text += "]";
  }
  return text + "]";
}

}  // namespace

// Works in three passes: collect and check the areas, build the caller-visible buffer
// descriptions, then create the runtime objects. The second pass reads the quantiser maps the
// first one fills, and the third takes over the area lists, so the passes can't be reordered.
IpExecutor::IpExecutor(const IpModule& module, DeviceRunTarget target)
    : runtime_lib_(target), arch_(ParseArchText<Arch>(module.arch)) {
  profiler_.enabled = flags::kProfileMode;
  batch_cutting_factor_ = module.batch_cutting_factor;

  // Everything the artifact can get wrong is checked before the first runtime object is made.
  std::map<std::string, std::pair<std::vector<IoArea>, std::vector<IoArea>>> areas;
  for (const auto& [name, function] : module.functions) {
    auto& [inputs, outputs] = areas[name];
    for (const axo::Function::SubFunction& sub : function.subfunctions) {
      for (const axo::IoArea& area : sub.inputs) {
        // Internal areas have no buffer on the caller's side, so they get neither a move nor a
        // quantiser nor a place in the buffer list.
        if (area.is_internal) continue;
        CheckAreaFits(name, area, area.layout_flag, arch_.channels);
        inputs.push_back(ToArea(area));
        // The lookup uses function name and index together, but the result is stored under the
        // index alone, which is what the moves look up. `emplace` keeps an entry that is already
        // there, so an area read by several sub-functions is stored once.
        input_quantizers_.emplace(area.idx,
                                  NyraInputQuantizer(module.qtz_map.at({name, area.idx})));
      }
      for (const axo::IoArea& area : sub.outputs) {
        if (area.is_internal) continue;
        // Outputs are checked as blocked whatever their layout flag says, because MoveOutput reads
        // them in that layout without looking at the flag.
        CheckAreaFits(name, area, true, arch_.channels);
        outputs.push_back(ToArea(area));
        output_dequantizers_.emplace(area.idx,
                                     NyraOutputDequantizer(module.qtz_map.at({name, area.idx})));
      }
    }
    for (const compile::Identity& identity : function.identities) {
      // Run passes this count to memcpy, where a negative value would turn into a huge unsigned
      // size.
      if (identity.size < 0) {
        throw std::runtime_error("Identity of function " + name + " has a negative byte count (" +
                                 std::to_string(identity.size) + ")");
      }
      identities_.push_back(identity);
    }
  }

  for (const auto& [name, function] : module.functions) {
    std::map<std::int32_t, AreaBuffer> positions;
    for (const axo::Function::SubFunction& sub : function.subfunctions) {
      for (const bool is_input : {true, false}) {
        for (const axo::IoArea& area : is_input ? sub.inputs : sub.outputs) {
          if (area.is_internal) continue;
          // A quantised area is offered to the caller as Float32, matching the float elements that
          // StoreRun reads and LoadRun writes; the others stay raw bytes.
          const bool quantised = is_input ? input_quantizers_.at(area.idx).enabled
                                          : output_dequantizers_.at(area.idx).enabled;
          AddArea(positions, name, area.idx, is_input, area.shape,
                  quantised ? ir::DataType::Float32 : ir::DataType::UInt8);
        }
      }
    }
    for (const compile::Identity& identity : function.identities) {
      AddIdentity(positions, name, identity.input_idx, identity.output_idx, identity.size);
    }
    positions_.emplace(name, std::move(positions));
  }

  for (const auto& [name, function] : module.functions) {
    // The lists are moved out of `areas` here. Each name is visited once, so no emptied list is
    // read again.
    auto& [inputs, outputs] = areas.at(name);
    Function entry{.ip_api = runtime_lib_.CreateIpApi(module.arch, function, profiler_),
                   .inputs = std::move(inputs),
                   .outputs = std::move(outputs)};
    const auto it = functions_.emplace(name, std::move(entry)).first;
    if (flags::kMeasurePower != 0)
      it->second.ip_api->EnablePowerMeasurementMode(flags::kMeasurePower);
  }
}

IpExecutor::~IpExecutor() = default;

// Fills one device input buffer from the caller's slice that starts at `positions[area.index]`,
// counted in elements. Blocked areas go from the caller's NHWC order to blocks of `b` channels;
// the others are moved in one piece.
void IpExecutor::MoveInput(axo::IpApi& api, const IoArea& area, IoBuffers& io,
                           const std::vector<std::uint64_t>& positions) const {
  std::uint8_t* p = api.InputPtr(area.index);
  const NyraInputQuantizer& q = input_quantizers_.at(area.index);
  const std::uint64_t position = positions.at(area.index);
  const auto* src = static_cast<const std::uint8_t*>(io.at(area.index));
  if (p == nullptr) {
    throw std::runtime_error("The device runtime has no input buffer for index " +
                             std::to_string(area.index));
  }
  const int b = arch_.channels;
  CheckChannels(b);
  const Dims d = GetDims(area.dims);
  if (!area.reorder) {
    // Negative extents are clamped to 0, since converting them to the unsigned count would ask for
    // an enormous copy.
    const std::size_t count = static_cast<std::size_t>(std::max(d.n, 0)) * std::max(d.c, 0) *
                              std::max(d.h, 0) * std::max(d.w, 0);
    StoreRun(q, src, position, count, p);
    return;
  }
  const int groups = CeilDiv(d.c, b);
  for (int n = 0; n < d.n; ++n) {
    for (int h = 0; h < d.h; ++h) {
      for (int w = 0; w < d.w; ++w) {
        // Index of the pixel's first channel in the caller's NHWC order. With h = 2, w = 4 and c =
        // 40, the pixel at row 1, column 2 starts at element (1 * 4 + 2) * 40 = 240 of the slice.
        const std::uint64_t pixel = position + ((std::uint64_t(n) * d.h + h) * d.w + w) * d.c;
        for (int g = 0; g < groups; ++g) {
          // On the device the group index varies slower than row and column, so each group holds a
          // whole image plane of `b` lanes. For that same pixel, with b = 32, group 1 is block (1
          // * 2 + 1) * 4 + 2 = 14, at byte 448. It receives min(32, 40 - 32) = 8 channels from
          // caller element 272, and the block's other 24 bytes are not written.
          const std::size_t block = ((std::size_t(n) * groups + g) * d.h + h) * d.w + w;
          StoreRun(q, src, pixel + std::uint64_t(g) * b, std::min(b, d.c - g * b), p + block * b);
        }
      }
    }
  }
}

// Reverses the blocked case of MoveInput with the same pixel and block arithmetic. Padding lanes
// of a last, partly filled group are skipped, so they never reach the caller.
void IpExecutor::MoveOutput(axo::IpApi& api, const IoArea& area, IoBuffers& io,
                            const std::vector<std::uint64_t>& positions) const {
  const std::uint8_t* p = api.OutputPtr(area.index);
  const NyraOutputDequantizer& dq = output_dequantizers_.at(area.index);
  auto* dst = static_cast<std::uint8_t*>(io.at(area.index));
  const std::uint64_t position = positions.at(area.index);
  if (p == nullptr) {
    throw std::runtime_error("The device runtime has no output buffer for index " +
                             std::to_string(area.index));
  }
  const int b = arch_.channels;
  CheckChannels(b);
  const Dims d = GetDims(area.dims);
  const int groups = CeilDiv(d.c, b);
  for (int n = 0; n < d.n; ++n) {
    for (int h = 0; h < d.h; ++h) {
      for (int w = 0; w < d.w; ++w) {
        const std::uint64_t pixel = position + ((std::uint64_t(n) * d.h + h) * d.w + w) * d.c;
        for (int g = 0; g < groups; ++g) {
          const std::size_t block = ((std::size_t(n) * groups + g) * d.h + h) * d.w + w;
          LoadRun(dq, p + block * b, std::min(b, d.c - g * b), dst, pixel + std::uint64_t(g) * b);
        }
      }
    }
  }
}

// Reads only state that is fixed once the constructor ends, so it needs no lock, and Run calls it
// before taking one.
FunctionBuffers IpExecutor::Buffers(const std::string& function) const {
  return BuffersFromAreas(function, FunctionNamed(positions_, function), batch_cutting_factor_);
}

ExecutorMetrics IpExecutor::Run(const std::string& function, IoBuffers& io) const {
  axo::IpApi& api = *FunctionNamed(functions_, function).ip_api;
  // The caller's buffers are checked before the lock is taken and before anything is moved, so a
  // mismatch found here leaves the runtime's buffers untouched.
  CheckCallerBuffers(function, io, Buffers(function));
  const std::lock_guard<std::mutex> lock(run_mutex_);
  // One element offset per caller buffer. The offsets are local to the call, so each run starts
  // again at the first slice.
  std::vector<std::uint64_t> positions(io.size(), 0);
  std::int64_t move_in = 0, device = 0, move_out = 0, ip_in = 0, ip_ip = 0, ip_out = 0;
  const bool profiling = profiler_.enabled;

  for (int r = 0; r < batch_cutting_factor_; ++r) {
    const std::int64_t t0 = profiling ? NowNs() : 0;
    for (const auto& [name, f] : functions_) {
      for (const IoArea& area : f.inputs) MoveInput(api, area, io, positions);
    }
    const std::int64_t t1 = profiling ? NowNs() : 0;
    // Pass-through tensors: repetition r copies the r-th slice of byte_count bytes.
    for (const compile::Identity& identity : identities_) {
      // Identities count in bytes and find their slice from r alone, apart from `positions`. With
      // a size of 1000, repetition 2 copies bytes 2000 to 2999.
      const std::size_t offset = static_cast<std::size_t>(r) * identity.size;
      auto* dst = static_cast<std::uint8_t*>(io.at(identity.output_idx));
      const auto* src = static_cast<const std::uint8_t*>(io.at(identity.input_idx));
      std::memcpy(dst + offset, src + offset, identity.size);
    }
    // The inputs must be in the runtime's buffers by now and the outputs are fetched only
    // afterwards. The time from t1 to t2 includes the identity copies above.
    api.Run();
    const std::int64_t t2 = profiling ? NowNs() : 0;
    for (const auto& [name, f] : functions_) {
      for (const IoArea& area : f.outputs) MoveOutput(api, area, io, positions);
    }
    const std::int64_t t3 = profiling ? NowNs() : 0;
    // Moves on by the element count of a slice; StoreRun and LoadRun scale it to bytes where the
    // caller holds floats. With a single repetition the offsets are not used again.
    if (batch_cutting_factor_ > 1) {
      for (const auto& [name, f] : functions_) {
        for (const IoArea& area : f.inputs) positions.at(area.index) += area.size;
        for (const IoArea& area : f.outputs) positions.at(area.index) += area.size;
      }
    }
    if (profiling) {
      // Each phase is cut to whole microseconds before it is added, so a phase of 1999 ns counts
      // as 1 in every repetition.
      move_in += (t1 - t0) / 1000;
      device += (t2 - t1) / 1000;
      move_out += (t3 - t2) / 1000;
      ip_in += api.GetMetricInTime();
      ip_ip += api.GetMetricIpTime();
      ip_out += api.GetMetricOutTime();
    }
  }

  ExecutorMetricsImpl metrics;
  if (profiling) {
    const auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
    metrics.Add({{"elapsed_latency", u(device)},
                 {"reorder_in_time", u(move_in)},
                 {"reorder_out_time", u(move_out)},
                 {"ip_in_time", u(ip_in)},
                 {"ip_ip_time", u(ip_ip)},
                 {"ip_out_time", u(ip_out)}},
                ExecutorMetrics::MetricsType::Performance);
  }
  if (flags::kMeasurePower != 0) {
    // The series are fetched once, after the last repetition. If two share a name, the later one
    // replaces the earlier.
    for (const axo::PowerMeasurementData& series : api.GetPowerData()) {
      metrics.values[series.name] = PowerSeriesText(series);
      metrics.types[series.name] = ExecutorMetrics::MetricsType::Power;
    }
  }
  return metrics;
}

}  // namespace nyra::execute
