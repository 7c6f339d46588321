// Label rows of the generic IP instructions. Each kind lists its columns once (header word,
// value form, member); the header line is derived from that list, except for LoadTile, whose
// row ends in ", " and its duplicate flag, which the header does not name.
#include "ip_translate/latest/dump_instruction.h"

#include <array>
#include <cstddef>
#include <iomanip>
#include <ios>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace nyra::axo {

std::ostream& operator<<(std::ostream& os, Hex32Log hex) {
  const std::ios_base::fmtflags flags = os.flags();
  os << std::hex << std::uppercase << std::setfill('0') << std::setw(8) << hex.value;
  os.flags(flags);
  return os;
}

namespace {

// hex: Hex32Log; dec: unsigned decimal; bool: 0 or 1; int: signed decimal.
enum class Form { kHex, kDec, kBool, kInt };

template <typename R>
struct Column {
  std::string_view name;
  Form form;
  int64_t (*read)(const R&);
};

int64_t Value(uint32_t v) { return v; }
int64_t Value(int32_t v) { return v; }
int64_t Value(bool v) { return v ? 1 : 0; }
// A row shows the first destination only.
int64_t Value(const AddressList& v) { return v.at(0); }

void WriteValue(std::ostream& os, Form form, int64_t v) {
  switch (form) {
    case Form::kHex:
      os << Hex32Log{static_cast<uint32_t>(v)};
      return;
    case Form::kDec:
      os << static_cast<uint32_t>(v);
      return;
    case Form::kBool:
    case Form::kInt:
      os << static_cast<int32_t>(v);
      return;
  }
}

// Opens a closed stream with the header line, then writes "<name><id>" and the columns; a
// LoadTile's duplicate flag follows after ", ".
template <typename R, std::size_t N>
void WriteRow(const std::filesystem::path& path, std::ofstream& stream, unsigned int id,
              const R& instruction, std::string_view name, const std::array<Column<R>, N>& columns,
              std::string_view header = {}) {
  if (!stream.is_open()) {
    stream.open(path, std::ios::out | std::ios::trunc);
    if (header.empty()) {
      stream << "Instruction id";
      for (const Column<R>& c : columns) stream << ' ' << c.name;
    } else {
      stream << header;
    }
    stream << std::endl;
  }
  stream << name << id;
  for (const Column<R>& c : columns) {
    const int64_t value = c.read(instruction);
    stream << ' ';
    WriteValue(stream, c.form, value);
  }
  if constexpr (std::is_same_v<R, LoadTile>) stream << ", " << (instruction.duplicate ? 1 : 0);
  stream << std::endl;
}

// The label file of each LatestIpInstruction alternative, by index.
constexpr std::array<std::string_view, std::variant_size_v<LatestIpInstruction>> kFileNames = {
    "conv",        "dwconv",         "load_tile",        "store_tile",
    "load_weight", "bias_add_setup", "activation_setup", "requantize_setup",
    "scale_setup", "run_pipeline",   "run_scale",        "run_maxpool",
};

}  // namespace

// Inside a writer whose instruction type is R: one column named after its member.
#define NYRA_LABEL_COLUMN(form, member)                                        \
  Column<R> {                                                                  \
#member, Form::form, [](const R& r) -> int64_t { return Value(r.member); } \
  }

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const Convolution& instruction) {
  using R = Convolution;
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kHex, output_addr),   NYRA_LABEL_COLUMN(kDec, output_height),
      NYRA_LABEL_COLUMN(kDec, output_width),  NYRA_LABEL_COLUMN(kHex, input_addr),
      NYRA_LABEL_COLUMN(kDec, input_height),  NYRA_LABEL_COLUMN(kDec, input_width),
      NYRA_LABEL_COLUMN(kDec, input_stride),  NYRA_LABEL_COLUMN(kDec, top_pad),
      NYRA_LABEL_COLUMN(kDec, left_pad),      NYRA_LABEL_COLUMN(kHex, weight_addr),
      NYRA_LABEL_COLUMN(kDec, kernel_height), NYRA_LABEL_COLUMN(kDec, kernel_width),
      NYRA_LABEL_COLUMN(kDec, x_stride),      NYRA_LABEL_COLUMN(kDec, y_stride),
      NYRA_LABEL_COLUMN(kBool, accumulate),   NYRA_LABEL_COLUMN(kDec, zero_point),
      NYRA_LABEL_COLUMN(kBool, signed_input),
  };
  WriteRow(path, stream, id, instruction, "Convolution ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const DepthwiseConv& instruction) {
  using R = DepthwiseConv;
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kHex, output_addr),   NYRA_LABEL_COLUMN(kDec, output_height),
      NYRA_LABEL_COLUMN(kDec, output_width),  NYRA_LABEL_COLUMN(kHex, input_addr),
      NYRA_LABEL_COLUMN(kDec, input_height),  NYRA_LABEL_COLUMN(kDec, input_width),
      NYRA_LABEL_COLUMN(kDec, input_stride),  NYRA_LABEL_COLUMN(kDec, top_pad),
      NYRA_LABEL_COLUMN(kDec, left_pad),      NYRA_LABEL_COLUMN(kHex, weight_addr),
      NYRA_LABEL_COLUMN(kDec, kernel_height), NYRA_LABEL_COLUMN(kDec, kernel_width),
      NYRA_LABEL_COLUMN(kDec, x_stride),      NYRA_LABEL_COLUMN(kDec, y_stride),
      NYRA_LABEL_COLUMN(kBool, accumulate),   NYRA_LABEL_COLUMN(kDec, zero_point),
      NYRA_LABEL_COLUMN(kBool, signed_input),
  };
  WriteRow(path, stream, id, instruction, "DepthwiseConv ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const LoadTile& instruction) {
  using R = LoadTile;
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kHex, local_addr),  NYRA_LABEL_COLUMN(kDec, ddr_offset),
      NYRA_LABEL_COLUMN(kDec, tile_height), NYRA_LABEL_COLUMN(kDec, tile_width),
      NYRA_LABEL_COLUMN(kDec, tile_depth),  NYRA_LABEL_COLUMN(kDec, stride),
  };
  WriteRow(path, stream, id, instruction, "LoadTile ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const StoreTile& instruction) {
  using R = StoreTile;
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kHex, local_addr),  NYRA_LABEL_COLUMN(kDec, ddr_offset),
      NYRA_LABEL_COLUMN(kDec, tile_height), NYRA_LABEL_COLUMN(kDec, tile_width),
      NYRA_LABEL_COLUMN(kDec, stride),
  };
  WriteRow(path, stream, id, instruction, "StoreTile ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const LoadWeight& instruction) {
  using R = LoadWeight;
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kHex, dest_addr),
      NYRA_LABEL_COLUMN(kDec, ddr_offset),
      NYRA_LABEL_COLUMN(kDec, count),
  };
  WriteRow(path, stream, id, instruction, "LoadWeight ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const BiasAddSetup& instruction) {
  using R = BiasAddSetup;
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kBool, enable_flag),
      NYRA_LABEL_COLUMN(kHex, weight_addr),
  };
  WriteRow(path, stream, id, instruction, "BiasAddSetup ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const ActivationSetup& instruction) {
  using R = ActivationSetup;
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kHex, weight_addr),
      NYRA_LABEL_COLUMN(kDec, activation_type),
  };
  WriteRow(path, stream, id, instruction, "ActivationSetup ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const RequantizeSetup& instruction) {
  using R = RequantizeSetup;
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kDec, slot_selector),
      NYRA_LABEL_COLUMN(kHex, weight_addr),
      NYRA_LABEL_COLUMN(kHex, input_zero_point),
      NYRA_LABEL_COLUMN(kHex, output_zero_point),
  };
  WriteRow(path, stream, id, instruction, "RequantizeSetup ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const ScaleSetup& instruction) {
  using R = ScaleSetup;
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kHex, weight_addr),      NYRA_LABEL_COLUMN(kInt, dimension_selector),
      NYRA_LABEL_COLUMN(kInt, dimension_start),  NYRA_LABEL_COLUMN(kInt, dimension_size),
      NYRA_LABEL_COLUMN(kInt, dimension_offset),
  };
  WriteRow(path, stream, id, instruction, "ScaleSetup ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const RunPipeline& instruction) {
  using R = RunPipeline;
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kDec, pattern_selector), NYRA_LABEL_COLUMN(kHex, output_addr),
      NYRA_LABEL_COLUMN(kHex, input0_addr),      NYRA_LABEL_COLUMN(kDec, input0_height),
      NYRA_LABEL_COLUMN(kDec, input0_width),     NYRA_LABEL_COLUMN(kHex, input1_addr),
      NYRA_LABEL_COLUMN(kDec, input1_height),    NYRA_LABEL_COLUMN(kDec, input1_width),
      NYRA_LABEL_COLUMN(kBool, signed_output),   NYRA_LABEL_COLUMN(kDec, output_stride),
  };
  WriteRow(path, stream, id, instruction, "RunPipeline ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const RunScale& instruction) {
  using R = RunScale;
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kHex, output_addr),  NYRA_LABEL_COLUMN(kDec, output_height),
      NYRA_LABEL_COLUMN(kDec, output_width), NYRA_LABEL_COLUMN(kHex, input_addr),
      NYRA_LABEL_COLUMN(kDec, input_stride), NYRA_LABEL_COLUMN(kBool, signed_input),
  };
  WriteRow(path, stream, id, instruction, "RunScale ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const RunMaxPool& instruction) {
  using R = RunMaxPool;
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kHex, output_addr),   NYRA_LABEL_COLUMN(kDec, output_height),
      NYRA_LABEL_COLUMN(kDec, output_width),  NYRA_LABEL_COLUMN(kHex, input_addr),
      NYRA_LABEL_COLUMN(kDec, input_height),  NYRA_LABEL_COLUMN(kDec, input_width),
      NYRA_LABEL_COLUMN(kDec, input_stride),  NYRA_LABEL_COLUMN(kDec, top_pad),
      NYRA_LABEL_COLUMN(kDec, left_pad),      NYRA_LABEL_COLUMN(kDec, pool_height),
      NYRA_LABEL_COLUMN(kDec, pool_width),    NYRA_LABEL_COLUMN(kDec, x_stride),
      NYRA_LABEL_COLUMN(kDec, y_stride),      NYRA_LABEL_COLUMN(kDec, pad_value),
      NYRA_LABEL_COLUMN(kBool, signed_input),
  };
  WriteRow(path, stream, id, instruction, "RunMaxPool ", kColumns);
}

#undef NYRA_LABEL_COLUMN

void DumpInstructionLabel(const std::filesystem::path& dir,
                          const std::map<Unit, std::vector<LatestIpInstruction>>& streams) {
  const std::filesystem::path label_dir = dir / "instruction_label";
  std::filesystem::create_directories(label_dir);
  std::array<std::ofstream, kFileNames.size()> files;
  const auto path_of = [&](size_t kind) {
    return label_dir / (std::string(kFileNames[kind]) + ".txt");
  };
  for (const auto& [unit, list] : streams) {
    const unsigned int id = unit.index;
    for (const LatestIpInstruction& instruction : list) {
      const size_t kind = instruction.index();
      std::visit([&](const auto& i) { DumpInstructionAsLabel(path_of(kind), files[kind], id, i); },
                 instruction);
    }
  }
  for (size_t kind = 0; kind < files.size(); ++kind) {
    if (!files[kind].is_open()) std::ofstream(path_of(kind));
  }
}

}  // namespace nyra::axo
