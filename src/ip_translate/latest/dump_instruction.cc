// Label rows of the generic IP instructions. Each kind lists its columns once (header word,
// value form, member), the kinds every generation writes alike in label_rows.h; the header line
// is derived from that list. A LoadTile's row ends in ", " and its duplicate flag, which the
// header does not name.
#include "ip_translate/latest/dump_instruction.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace nyra::axo {
namespace {

using label::Column;

// Opens a closed stream with the header line (one that cannot be opened stays failed and its
// lines are lost), then writes "<name><id>" and the columns, each as it is read; a LoadTile's
// duplicate flag follows after ", ".
template <typename R, std::size_t N>
void WriteRow(const std::filesystem::path& path, std::ofstream& stream, unsigned int id,
              const R& instruction, std::string_view name,
              const std::array<Column<R>, N>& columns) {
  // This has to come before the row is written, because a closed stream is the only sign that the
  // header is still due; later calls with the same stream find it open and just append. The header
  // and the row get the same `columns`, so both keep one order.
  label::OpenWithHeader(path, stream, columns);
  // `name` brings its own trailing space, so "LoadTile " with id 3 starts the row as "LoadTile 3".
  stream << name << id;
  label::WriteEachColumn(stream, instruction, columns);
  // The test is made at compile time, so the other record types need no `duplicate` member.
  // Writing 1 or 0 as an int keeps the output a digit whatever the stream's bool format.
  if constexpr (std::is_same_v<R, LoadTile>) stream << ", " << (instruction.duplicate ? 1 : 0);
  // std::endl also flushes, so finished rows are already in the file if a later instruction
  // throws.
  stream << std::endl;
}

// The label file of each LatestIpInstruction alternative, by index.
constexpr std::array<std::string_view, std::variant_size_v<LatestIpInstruction>> kFileNames = {
    "conv",        "dwconv",         "load_tile",        "store_tile",
    "load_weight", "bias_add_setup", "activation_setup", "requantize_setup",
    "scale_setup", "run_pipeline",   "run_scale",        "run_maxpool",
};

}  // namespace

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const Convolution& instruction) {
  // A compile-time table, passed by reference; WriteRow deduces its length, so no count has to be
  // kept in step when a column is added.
  static constexpr auto kColumns = label::ConvolutionColumns<Convolution>();
  WriteRow(path, stream, id, instruction, "Convolution ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const DepthwiseConv& instruction) {
  // The same column template as for Convolution, so a change to it alters both tables.
  static constexpr auto kColumns = label::ConvolutionColumns<DepthwiseConv>();
  WriteRow(path, stream, id, instruction, "DepthwiseConv ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const LoadTile& instruction) {
  using R = LoadTile;
  // The order here is the order of the header words and of the values. `duplicate` stays out of
  // the list since WriteRow adds it, which gives a row one value more than the header has words.
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kHex, local_addr),  NYRA_LABEL_COLUMN(kDec, ddr_offset),
      NYRA_LABEL_COLUMN(kDec, tile_height), NYRA_LABEL_COLUMN(kDec, tile_width),
      NYRA_LABEL_COLUMN(kDec, tile_depth),  NYRA_LABEL_COLUMN(kDec, stride),
  };
  WriteRow(path, stream, id, instruction, "LoadTile ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const StoreTile& instruction) {
  static constexpr auto kColumns = label::StoreTileColumns<StoreTile>();
  WriteRow(path, stream, id, instruction, "StoreTile ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const LoadWeight& instruction) {
  using R = LoadWeight;
  // `dest_addr` is a list: a load to 0x100 and 0x200 shows just the first of them, so the row does
  // not tell how many destinations are written.
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kHex, dest_addr),
      NYRA_LABEL_COLUMN(kDec, ddr_offset),
      NYRA_LABEL_COLUMN(kDec, count),
  };
  WriteRow(path, stream, id, instruction, "LoadWeight ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const BiasAddSetup& instruction) {
  static constexpr auto kColumns = label::BiasAddSetupColumns<BiasAddSetup>();
  WriteRow(path, stream, id, instruction, "BiasAddSetup ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const ActivationSetup& instruction) {
  static constexpr auto kColumns = label::ActivationSetupColumns<ActivationSetup>();
  WriteRow(path, stream, id, instruction, "ActivationSetup ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const RequantizeSetup& instruction) {
  static constexpr auto kColumns = label::RequantizeSetupColumns<RequantizeSetup>();
  WriteRow(path, stream, id, instruction, "RequantizeSetup ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const ScaleSetup& instruction) {
  static constexpr auto kColumns = label::ScaleSetupColumns<ScaleSetup>();
  WriteRow(path, stream, id, instruction, "ScaleSetup ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const RunPipeline& instruction) {
  using R = RunPipeline;
  // The `input1` columns are written for each RunPipeline, whether or not the instruction reads a
  // second input.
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
  static constexpr auto kColumns = label::RunScaleColumns<RunScale>();
  WriteRow(path, stream, id, instruction, "RunScale ", kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const RunMaxPool& instruction) {
  static constexpr auto kColumns = label::RunMaxPoolColumns<RunMaxPool>();
  WriteRow(path, stream, id, instruction, "RunMaxPool ", kColumns);
}

void DumpInstructionLabel(const std::filesystem::path& dir,
                          const std::map<Unit, std::vector<LatestIpInstruction>>& streams) {
  const std::filesystem::path label_dir = dir / "instruction_label";
  // Must precede the first row, since opening an ofstream creates no missing directories. A
  // directory that already exists is left as it is.
  std::filesystem::create_directories(label_dir);
  // One stream per kind, all closed at first; each is opened by the first instruction of its kind
  // and stays open across units, so their rows share a table. The destructors close them, also
  // when an exception leaves the function.
  std::array<std::ofstream, kFileNames.size()> files;
  const auto path_of = [&](size_t kind) {
    return label_dir / (std::string(kFileNames[kind]) + ".txt");
  };
  for (const auto& [unit, list] : streams) {
    // The id names the unit, not the row: two LoadTiles of the unit with index 1 both start with
    // "LoadTile 1".
    const unsigned int id = unit.index;
    for (const LatestIpInstruction& instruction : list) {
      // The variant index picks both stream and file name, so kFileNames must follow the order of
      // the alternatives: index 2 gives "load_tile". Swapping two alternatives alone would still
      // compile but put rows under the wrong name.
      const size_t kind = instruction.index();
      // Overload resolution on the held type selects the row writer, so a new alternative needs
      // its own overload before this compiles.
      std::visit([&](const auto& i) { DumpInstructionAsLabel(path_of(kind), files[kind], id, i); },
                 instruction);
    }
  }
  for (size_t kind = 0; kind < files.size(); ++kind) {
    // The temporary creates or truncates the file and closes it at once, so rows of an earlier run
    // do not linger for a kind that is now absent. No header is written here.
    if (!files[kind].is_open()) std::ofstream(path_of(kind));
  }
}

}  // namespace nyra::axo
