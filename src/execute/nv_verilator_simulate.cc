// The Verilator runner: model library choice, data movers around the run, the data memory
// image and the calling protocol of the model instances.
#include "execute/nv_verilator_simulate.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include <glog/logging.h>

#include "base/user_error.h"
#include "io/nyra_data_mover.h"

namespace nyra::sim {
namespace {

const char* ModelFileName(compile::VerilatorSimulationArch model) {
  using M = compile::VerilatorSimulationArch;
  switch (model) {
    case M::K115:
      return "SimulatorK115.so";
    case M::K120:
      return "SimulatorK120.so";
    case M::K140:
      return "SimulatorK140.so";
    case M::K170:
      return "SimulatorK170.so";
    case M::M115:
      return "SimulatorM115.so";
    case M::M120:
      return "SimulatorM120.so";
    case M::M140:
      return "SimulatorM140.so";
    case M::M170:
      return "SimulatorM170.so";
    case M::M180:
      return "SimulatorM180.so";
    case M::M190:
      return "SimulatorM190.so";
    case M::None:
    case M::Custom:
      break;
  }
  return nullptr;
}

std::string ModelLibraryPath(compile::VerilatorSimulationArch model) {
  const char* dir = std::getenv("NYRA_VER_LIB_DIR");
  const std::filesystem::path directory = dir == nullptr ? "/opt/norvale" : dir;
  if (model == compile::VerilatorSimulationArch::Custom) {
    const char* name = std::getenv("NYRA_VERLIB_NAME");
    if (name == nullptr) {
      throw std::invalid_argument(
          "Custom verilator target specified but NYRA_VERLIB_NAME environment is not defined.");
    }
    if (!std::filesystem::exists(name)) {
      throw std::invalid_argument(std::string("Custom verilator library '") + name +
                                  "' could not be found.");
    }
    return name;
  }
  const char* file = ModelFileName(model);
  if (file == nullptr) {
    throw std::invalid_argument(
        "Currently, verilator simulation library is not supported for this target");
  }
  const std::filesystem::path path = directory / file;
  if (!std::filesystem::exists(path)) {
    throw std::invalid_argument(path.string() + " could not be found.");
  }
  return path.string();
}

struct Nchw {
  std::int64_t n, c, h, w;
};

Nchw DimsOf(const axo::IoArea& area) {
  return {area.shape.at(0), area.shape.at(1), area.shape.at(2), area.shape.at(3)};
}

// a x b for non-negative factors, held at kHuge when it would pass it.
constexpr std::int64_t kHuge = std::int64_t{1} << 62;
std::int64_t Times(std::int64_t a, std::int64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kHuge / b ? kHuge : std::min(a * b, kHuge);
}

std::int64_t NonNegative(std::int64_t v) { return std::max<std::int64_t>(v, 0); }

// The caller elements an area's placement reads or writes: N x C x H x W (held at kHuge).
std::int64_t ElementCount(const axo::IoArea& area) {
  const Nchw d = DimsOf(area);
  return Times(Times(NonNegative(d.n), NonNegative(d.c)),
               Times(NonNegative(d.h), NonNegative(d.w)));
}

// The image bytes an external area's placement walks: N x ceil(C / B) x H x W x B from its
// offset, where B is the block for an output (the model writes whole blocks) and at most C for
// an input. Throws when they leave the image, the area has no channels, or an extent is negative
// (the movers size the caller's buffer by the product of the extents, which a negative extent
// makes disagree with what the placement walks).
void CheckPlacement(const std::string& name, const axo::IoArea& area, std::int64_t block,
                    bool whole_blocks, std::int64_t image) {
  const Nchw d = DimsOf(area);
  const std::string what = "Verilator area " + std::to_string(area.idx) + " of function " + name;
  if (d.c <= 0) throw std::runtime_error(what + " has " + std::to_string(d.c) + " channels");
  for (const std::int32_t extent : area.shape) {
    if (extent < 0) {
      throw std::runtime_error(what + " has the negative extent " + std::to_string(extent));
    }
  }
  if (block <= 0) {
    throw std::runtime_error(what + " is placed in blocks of " + std::to_string(block) +
                             " channels");
  }
  const std::int64_t b = whole_blocks ? block : std::min(block, d.c);
  const std::int64_t bytes = Times(Times(NonNegative(d.n), (d.c + b - 1) / b),
                                   Times(Times(NonNegative(d.h), NonNegative(d.w)), b));
  if (area.start >= 0 && bytes <= image && area.start <= image - bytes) return;
  throw std::runtime_error(what + " places " + std::to_string(bytes) + " bytes at offset " +
                           std::to_string(area.start) + ", outside the data image of " +
                           std::to_string(image) + " bytes");
}

// Throws when an external area of `areas` needs more elements than the quantising mover of its
// index stages (`staged`: index -> staging element count).
void CheckStaged(const std::string& name, const std::vector<axo::IoArea>& areas,
                 const std::map<int, std::int64_t>& staged, const char* direction) {
  for (const axo::IoArea& area : areas) {
    if (area.is_internal) continue;
    const auto found = staged.find(area.idx);
    if (found == staged.end()) continue;
    const std::int64_t needed = ElementCount(area);
    if (needed <= found->second) continue;
    throw std::runtime_error("Verilator " + std::string(direction) + " area " +
                             std::to_string(area.idx) + " of function " + name + " has " +
                             std::to_string(needed) +
                             " elements, but the quantised buffer of index " +
                             std::to_string(area.idx) + " holds " + std::to_string(found->second));
  }
}

// Walks an area in image order (n, channel block, h, w, lane) and hands each real lane's image
// byte position and caller element position to `visit`.
template <typename Visit>
void WalkBlocked(const Nchw& d, std::int64_t b, Visit visit) {
  // An area with an extent of 0 has no lane to walk, and its other extents, which the placement
  // check does not bound then, could keep the outer loops going for hours.
  if (d.n <= 0 || d.c <= 0 || d.h <= 0 || d.w <= 0) return;
  std::int64_t image = 0;
  const std::int64_t channels_padded = RoundUpTo(d.c, b);
  for (std::int64_t n = 0; n < d.n; ++n) {
    for (std::int64_t c0 = 0; c0 < channels_padded; c0 += b) {
      for (std::int64_t h = 0; h < d.h; ++h) {
        for (std::int64_t w = 0; w < d.w; ++w) {
          for (std::int64_t k = 0; k < b; ++k, ++image) {
            if (c0 + k < d.c) visit(image, ((n * d.h + h) * d.w + w) * d.c + c0 + k);
          }
        }
      }
    }
  }
}

// The data image's bytes: every area's size and the largest spill. Throws (CheckPlacement) when
// an external area's placement leaves the image or its extents are bad, and before anything is
// allocated when a size is negative or the image is larger than the `addressable` bytes of the
// architecture's data buffer, where every area's offset lies.
std::int64_t PlacedImageSize(const std::string& name, const axo::Function& function,
                             std::int64_t channels, std::int64_t addressable) {
  std::int64_t image_size = 0;
  std::int32_t extra = 0;
  for (const axo::Function::SubFunction& sub : function.subfunctions) {
    for (const auto* areas : {&sub.inputs, &sub.outputs}) {
      for (const axo::IoArea& area : *areas) {
        (void)area.shape.at(3);
        if (area.size < 0) {
          throw std::runtime_error("Verilator area " + std::to_string(area.idx) + " of function " +
                                   name + " has the negative size " + std::to_string(area.size));
        }
        image_size += area.size;
      }
    }
    extra = std::max(extra, sub.spill_size);
  }
  image_size += extra;
  if (image_size > addressable) {
    throw std::runtime_error(
        "Verilator function " + name + " asks for a data image of " + std::to_string(image_size) +
        " bytes (its areas' sizes and the largest spill), more than the " +
        std::to_string(addressable) + " bytes the architecture's data buffer addresses");
  }
  for (const axo::Function::SubFunction& sub : function.subfunctions) {
    for (const axo::IoArea& area : sub.inputs) {
      if (!area.is_internal) CheckPlacement(name, area, channels, false, image_size);
    }
    for (const axo::IoArea& area : sub.outputs) {
      if (!area.is_internal) CheckPlacement(name, area, channels, true, image_size);
    }
  }
  return image_size;
}

}  // namespace

std::int32_t ShapeSize(const std::vector<std::int32_t>& dims) {
  std::uint32_t size = 1;
  for (std::int32_t d : dims) size *= static_cast<std::uint32_t>(d);
  return static_cast<std::int32_t>(size);
}

class VerilatorSimRunner::Impl {
 public:
  // Input areas read from `inputs`, output areas write to `outputs` (both indexed by `index`).
  Impl(const Arch& arch, const std::string& name, const axo::Function& function,
       const std::vector<void*>& inputs, const std::vector<void*>& outputs,
       const std::string& library, const std::string& suffix1, const std::string& suffix2,
       const std::string& suffix3);

  std::uint64_t total_cycles = 0;
};

VerilatorSimRunner::Impl::Impl(const Arch& arch, const std::string& name,
                               const axo::Function& function, const std::vector<void*>& inputs,
                               const std::vector<void*>& outputs, const std::string& library,
                               const std::string& suffix1, const std::string& suffix2,
                               const std::string& suffix3) {
  // Kept loaded for the rest of the process: model libraries are not written to be unloaded.
  void* handle = dlopen(library.c_str(), RTLD_LAZY);
  if (handle == nullptr) throw std::runtime_error(dlerror());
  dlerror();
  auto create = reinterpret_cast<CreateVerilatorInstanceFn>(dlsym(handle, "CreateInstance"));
  if (const char* error = dlerror(); error != nullptr) throw std::runtime_error(error);

  const std::int64_t image_size =
      PlacedImageSize(name, function, arch.channels, arch.max_data_buffer_size);
  const std::int64_t channels = arch.channels;
  std::vector<std::uint8_t> image(static_cast<std::size_t>(std::max<std::int64_t>(image_size, 0)));

  for (const axo::Function::SubFunction& sub : function.subfunctions) {
    for (const axo::IoArea& area : sub.inputs) {
      if (area.is_internal) continue;
      const auto* src = static_cast<const std::uint8_t*>(inputs.at(area.idx));
      const Nchw d = DimsOf(area);
      std::uint8_t* dst = image.data() + area.start;
      WalkBlocked(d, std::min(d.c, channels),
                  [&](std::int64_t at, std::int64_t element) { dst[at] = src[element]; });
    }
  }

  const std::size_t count = function.subfunctions.size();
  for (std::size_t i = 0; i < count; ++i) {
    const axo::Function::SubFunction& sub = function.subfunctions[i];
    LOG(INFO) << "\t[VerilatorSimulator] Running Sub graph " << i + 1 << "/" << count << " ...";
    const std::string prefix = name + "_sub_" + std::to_string(i) + "_";
    const std::string text3 = suffix3.empty() ? "" : prefix + suffix3;
    std::shared_ptr<VerilatorInstance> instance = create(prefix + suffix1, prefix + suffix2, text3);
    if (instance == nullptr) throw std::runtime_error("Could not create verilator sim instance");
    instance->ResizeData(image.size());
    std::uint8_t* data = instance->Data();
    std::copy(image.begin(), image.end(), data);
    instance->ResizeWeights(8 * function.params.size());
    std::copy(function.params.begin(), function.params.end(), instance->Weights());
    instance->ResizeInstructions(sub.code.size());
    std::copy(sub.code.begin(), sub.code.end(), instance->Instructions());
    instance->Simulate();
    std::copy(data, data + image.size(), image.begin());
    const std::uint64_t cycles = instance->Cycles();
    total_cycles += cycles;
    LOG(INFO) << "\t[VerilatorSimulator] Sub graph " << i + 1 << "/" << count << " finished. Took "
              << cycles << " cycles.";
  }

  for (const axo::Function::SubFunction& sub : function.subfunctions) {
    for (const axo::IoArea& area : sub.outputs) {
      if (area.is_internal) continue;
      auto* dst = static_cast<std::uint8_t*>(outputs.at(area.idx));
      const std::uint8_t* src = image.data() + area.start;
      WalkBlocked(DimsOf(area), channels,
                  [&](std::int64_t at, std::int64_t element) { dst[element] = src[at]; });
    }
  }
}

VerilatorSimRunner::VerilatorSimRunner(const Arch& arch, const std::string& name,
                                       const axo::Function& function, const std::vector<void*>& io,
                                       compile::VerilatorSimulationArch model,
                                       const execute::QtzMap& quantization,
                                       const std::string& suffix1, const std::string& suffix2,
                                       const std::string& suffix3) {
  const std::string library = ModelLibraryPath(model);
  LOG(INFO) << "Running Verilator Simulator with ver_lib from " << library;
  // Placements are checked before a mover touches the caller's data: a quantising input mover
  // reads as many floats as the area's extents multiply to, which for a bad area (a negative
  // extent, one outside the image) is more than the caller's buffer holds.
  static_cast<void>(PlacedImageSize(name, function, arch.channels, arch.max_data_buffer_size));
  // Inputs and outputs get lists of their own, so that an index that is both reads the
  // caller's data and not the output mover's staging buffer.
  std::vector<void*> input_list = io, output_list = io;

  std::map<int, std::unique_ptr<NyraInputDataMover>> inputs;
  std::map<int, std::unique_ptr<NyraOutputDataMover>> outputs;
  // Index -> element count of the staging buffer of its quantising mover.
  std::map<int, std::int64_t> staged_inputs, staged_outputs;
  for (const axo::Function::SubFunction& sub : function.subfunctions) {
    for (const axo::IoArea& area : sub.inputs) {
      if (area.is_internal) continue;
      const auto& params = quantization.at({name, area.idx});
      if (params.size() > 1) {
        FailCheckValues("q_param.size() == 1", params.size(), 1,
                        "Only per tensor quant/dequant allowed");
      }
      if (inputs.count(area.idx) != 0) continue;
      const std::int32_t size = ShapeSize(area.shape);
      if (params.empty()) {
        inputs.emplace(area.idx, std::make_unique<NyraInputDataMover>());
      } else {
        inputs.emplace(area.idx,
                       std::make_unique<NyraInputDataMoverQtz<unsigned char, 64>>(size, params));
        staged_inputs.emplace(area.idx, std::max<std::int32_t>(size, 0));
      }
    }
    for (const axo::IoArea& area : sub.outputs) {
      if (area.is_internal) continue;
      const auto& params = quantization.at({name, area.idx});
      if (params.size() > 1) {
        FailCheckValues("q_param.size() == 1", params.size(), 1,
                        "Only per tensor quant/dequant allowed");
      }
      if (outputs.count(area.idx) != 0) continue;
      const std::int32_t size = ShapeSize(area.shape);
      if (params.empty()) {
        outputs.emplace(area.idx, std::make_unique<NyraOutputDataMover>());
      } else {
        outputs.emplace(area.idx, std::make_unique<NyraOutputDataMoverQtz>(size, params));
        staged_outputs.emplace(area.idx, std::max<std::int32_t>(size, 0));
      }
    }
  }
  for (const axo::Function::SubFunction& sub : function.subfunctions) {
    CheckStaged(name, sub.inputs, staged_inputs, "input");
    CheckStaged(name, sub.outputs, staged_outputs, "output");
  }
  for (auto& [idx, mover] : inputs) input_list.at(idx) = mover->MoveInputData(io.at(idx), 0);
  for (auto& [idx, mover] : outputs) {
    const std::optional<void*> staging = mover->GetDataMoverPtr();
    output_list.at(idx) = staging ? *staging : io.at(idx);
  }
  impl = std::make_unique<Impl>(arch, name, function, input_list, output_list, library, suffix1,
                                suffix2, suffix3);
  for (auto& [idx, mover] : outputs) mover->MoveOutputData(io.at(idx), 0);
}

VerilatorSimRunner::~VerilatorSimRunner() = default;

std::uint64_t VerilatorSimRunner::GetTotalSimCycles() const { return impl->total_cycles; }

}  // namespace nyra::sim
