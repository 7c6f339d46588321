// Label rows of the orvik2c instruction records. Each kind with a row format lists its columns
// once (header word, value form, member), the kinds every generation writes alike in
// label_rows.h; the header line is derived from that list, except for LoadTile, whose header
// line names only its first six columns.
#include "ip_translate/orvik2c/dump_instruction.h"

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

namespace nyra::axo {
namespace {

using label::Column;

// Opens a closed stream with the header line, then writes "<Kind> <id>" and the columns. The
// values are all read before any is written, so an empty address list leaves the row at its id.
template <typename R, std::size_t N>
void WriteRow(const std::filesystem::path& path, std::ofstream& stream, unsigned int id,
              const R& record, const std::array<Column<R>, N>& columns,
              std::string_view header = {}) {
  // An empty `header` means the header line is built from `columns`; only LoadTile passes its own
  // text. A failed open throws before any part of the row is written.
  if (!label::OpenWithHeader(path, stream, columns, header)) {
    throw std::runtime_error("Cannot open '" + path.string() + "' to write instruction labels");
  }
  // The id is an argument, not a member of the record, so it is written here and not through a
  // column. No separator follows it; that is left to WriteAllColumns.
  stream << R::kName << ' ' << id;
  label::WriteAllColumns(stream, record, columns);
  // std::endl flushes after each row, so finished rows have left the stream buffer if a later
  // instruction throws. The price is one flush per instruction.
  stream << std::endl;
}

// Being [[noreturn]], it can be the whole body of an overload. The name in the message comes from
// typeid, whose text is implementation-defined (GCC and Clang give a mangled name), so callers
// should catch the exception type and not match the text.
template <typename R>
[[noreturn]] void NoRowFormat() {
  throw std::invalid_argument(std::string("DumpInstructionAsLabel not implemented for instr ") +
                              typeid(R).name());
}

}  // namespace

// The column list is a shared template instantiated with this generation's record, so an edit to
// that template also changes the rows of other generations that use it. A column meant for orvik2c
// alone needs a list in this function, as DepthwiseConv has.
void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const Convolution& record) {
  static constexpr auto kColumns = label::ConvolutionColumns<Convolution>();
  WriteRow(path, stream, id, record, kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const DepthwiseConv& record) {
  using R = DepthwiseConv;
  // The order of the entries is the order of the values in the row, and the derived header follows
  // it, so moving an entry moves both together. The array size is deduced from the entries, and
  // WriteRow deduces its N from the array, so a new column needs no count changed. The macro is
  // given only a value form and a member; the alias R supplies the record type.
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kBool, is_fast),      NYRA_LABEL_COLUMN(kHex, output_addr),
      NYRA_LABEL_COLUMN(kDec, output_height), NYRA_LABEL_COLUMN(kDec, output_width),
      NYRA_LABEL_COLUMN(kHex, input_addr),    NYRA_LABEL_COLUMN(kDec, input_height),
      NYRA_LABEL_COLUMN(kDec, input_width),   NYRA_LABEL_COLUMN(kDec, input_stride),
      NYRA_LABEL_COLUMN(kDec, top_pad),       NYRA_LABEL_COLUMN(kDec, left_pad),
      NYRA_LABEL_COLUMN(kHex, weight_addr),   NYRA_LABEL_COLUMN(kDec, kernel_height),
      NYRA_LABEL_COLUMN(kDec, kernel_width),  NYRA_LABEL_COLUMN(kDec, x_stride),
      NYRA_LABEL_COLUMN(kDec, y_stride),      NYRA_LABEL_COLUMN(kBool, accumulate),
      NYRA_LABEL_COLUMN(kDec, zero_point),    NYRA_LABEL_COLUMN(kBool, signed_input),
  };
  WriteRow(path, stream, id, record, kColumns);
}

// The header names fewer columns than the row writes.
void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const LoadTile& record) {
  using R = LoadTile;
  // A row has thirteen values after the id, more than the header has words for, so a reader of the
  // file must go by position in this list: the sixth value is local_stride and the seventh is
  // stride.
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kHex, local_addr),       NYRA_LABEL_COLUMN(kDec, ddr_offset),
      NYRA_LABEL_COLUMN(kDec, tile_height),      NYRA_LABEL_COLUMN(kDec, tile_width),
      NYRA_LABEL_COLUMN(kDec, tile_depth),       NYRA_LABEL_COLUMN(kDec, local_stride),
      NYRA_LABEL_COLUMN(kDec, stride),           NYRA_LABEL_COLUMN(kDec, duplicate),
      NYRA_LABEL_COLUMN(kBool, fp32_to_bf16_en), NYRA_LABEL_COLUMN(kBool, ch_half),
      NYRA_LABEL_COLUMN(kBool, ch_half_zero),    NYRA_LABEL_COLUMN(kInt, dest_mem_type),
      NYRA_LABEL_COLUMN(kInt, load_idx),
  };
  // This text is fixed and does not follow the list above: renaming, adding or moving a column
  // leaves the header line as it is.
  WriteRow(path, stream, id, record, kColumns,
           "Instruction id local_addr ddr_offset tile_height tile_width tile_depth stride");
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const StoreTile& record) {
  static constexpr auto kColumns = label::StoreTileColumns<StoreTile>();
  WriteRow(path, stream, id, record, kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const MatMulLoadTile& record) {
  using R = MatMulLoadTile;
  // local_addr is a list in this record; the builders in dma_records.cc put at least the
  // destination in it. saturate_fp32_to_bf16 has no column, so two loads that differ only there
  // give the same row. The output stride comes before the input stride: input 1 and output 4 are
  // written as 4, then 1.
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kHex, local_addr),      NYRA_LABEL_COLUMN(kDec, ddr_offset),
      NYRA_LABEL_COLUMN(kDec, input_height),    NYRA_LABEL_COLUMN(kDec, input_width),
      NYRA_LABEL_COLUMN(kDec, output_stride),   NYRA_LABEL_COLUMN(kDec, input_stride),
      NYRA_LABEL_COLUMN(kDec, matmul_y_offset), NYRA_LABEL_COLUMN(kBool, fp32_to_bf16_en),
      NYRA_LABEL_COLUMN(kInt, dest_mem_type),   NYRA_LABEL_COLUMN(kInt, load_idx),
  };
  WriteRow(path, stream, id, record, kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const MatMulStoreTile& record) {
  using R = MatMulStoreTile;
  // These eleven columns cover each member that MatMulStoreTileRecord sets, again with the output
  // stride first. kInt is the form used for the memory selectors, which are enumerators and not
  // plain numbers.
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kHex, local_addr),       NYRA_LABEL_COLUMN(kDec, ddr_offset),
      NYRA_LABEL_COLUMN(kDec, height),           NYRA_LABEL_COLUMN(kDec, width),
      NYRA_LABEL_COLUMN(kDec, output_stride),    NYRA_LABEL_COLUMN(kDec, input_stride),
      NYRA_LABEL_COLUMN(kDec, matmul_y_offset),  NYRA_LABEL_COLUMN(kBool, signal_done),
      NYRA_LABEL_COLUMN(kBool, bf16_to_fp32_en), NYRA_LABEL_COLUMN(kInt, src_mem_type),
      NYRA_LABEL_COLUMN(kInt, store_idx),
  };
  WriteRow(path, stream, id, record, kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const BiasAddSetup& record) {
  static constexpr auto kColumns = label::BiasAddSetupColumns<BiasAddSetup>();
  WriteRow(path, stream, id, record, kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const ActivationSetup& record) {
  static constexpr auto kColumns = label::ActivationSetupColumns<ActivationSetup>();
  WriteRow(path, stream, id, record, kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const RequantizeSetup& record) {
  static constexpr auto kColumns = label::RequantizeSetupColumns<RequantizeSetup>();
  WriteRow(path, stream, id, record, kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const ScaleSetup& record) {
  static constexpr auto kColumns = label::ScaleSetupColumns<ScaleSetup>();
  WriteRow(path, stream, id, record, kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const RunPipeline& record) {
  using R = RunPipeline;
  // This list is local to orvik2c, unlike those of RunScale and RunMaxPool. Only input0 has a
  // height column; input1 is described by its address and width.
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kDec, pattern_selector), NYRA_LABEL_COLUMN(kHex, output_addr),
      NYRA_LABEL_COLUMN(kHex, input0_addr),      NYRA_LABEL_COLUMN(kDec, input0_height),
      NYRA_LABEL_COLUMN(kDec, input0_width),     NYRA_LABEL_COLUMN(kHex, input1_addr),
      NYRA_LABEL_COLUMN(kDec, input1_width),     NYRA_LABEL_COLUMN(kBool, signed_output),
      NYRA_LABEL_COLUMN(kDec, output_stride),
  };
  WriteRow(path, stream, id, record, kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const RunScale& record) {
  static constexpr auto kColumns = label::RunScaleColumns<RunScale>();
  WriteRow(path, stream, id, record, kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const RunMaxPool& record) {
  static constexpr auto kColumns = label::RunMaxPoolColumns<RunMaxPool>();
  WriteRow(path, stream, id, record, kColumns);
}

// Kinds without a row format.

void DumpInstructionAsLabel(const std::filesystem::path&, std::ofstream&, unsigned int,
                            const MatMul&) {
  // Throws std::invalid_argument without touching the path or the stream, so a closed stream stays
  // closed and no file is created. A failed open in WriteRow throws std::runtime_error instead,
  // which lets a caller tell the two cases apart.
  NoRowFormat<MatMul>();
}
void DumpInstructionAsLabel(const std::filesystem::path&, std::ofstream&, unsigned int,
                            const DataMemToAccMem&) {
  NoRowFormat<DataMemToAccMem>();
}
void DumpInstructionAsLabel(const std::filesystem::path&, std::ofstream&, unsigned int,
                            const DataMemToWeightMem&) {
  NoRowFormat<DataMemToWeightMem>();
}
void DumpInstructionAsLabel(const std::filesystem::path&, std::ofstream&, unsigned int,
                            const BiasAddSetupBf16&) {
  // A type of its own, so the BiasAddSetup overload does not take it and its row format does not
  // apply.
  NoRowFormat<BiasAddSetupBf16>();
}
void DumpInstructionAsLabel(const std::filesystem::path&, std::ofstream&, unsigned int,
                            const ApproxSetupBf16&) {
  NoRowFormat<ApproxSetupBf16>();
}
void DumpInstructionAsLabel(const std::filesystem::path&, std::ofstream&, unsigned int,
                            const ConversionSetupBf16&) {
  NoRowFormat<ConversionSetupBf16>();
}
void DumpInstructionAsLabel(const std::filesystem::path&, std::ofstream&, unsigned int,
                            const RunPipelineBf16&) {
  // To give a kind such as this one a row, name the parameters, list its columns and call WriteRow
  // in place of this call.
  NoRowFormat<RunPipelineBf16>();
}
void DumpInstructionAsLabel(const std::filesystem::path&, std::ofstream&, unsigned int,
                            const MatMulRunPipeline&) {
  NoRowFormat<MatMulRunPipeline>();
}
void DumpInstructionAsLabel(const std::filesystem::path&, std::ofstream&, unsigned int,
                            const RunMaxPoolBf16&) {
  // Unlike RunMaxPool, which has a row, the bf16 pooling record ends in the exception.
  NoRowFormat<RunMaxPoolBf16>();
}
void DumpInstructionAsLabel(const std::filesystem::path&, std::ofstream&, unsigned int,
                            const RunMaxBf16&) {
  NoRowFormat<RunMaxBf16>();
}
void DumpInstructionAsLabel(const std::filesystem::path&, std::ofstream&, unsigned int,
                            const RunConversion&) {
  NoRowFormat<RunConversion>();
}
void DumpInstructionAsLabel(const std::filesystem::path&, std::ofstream&, unsigned int,
                            const RunReshaper&) {
  // The kind is known at compile time, but the refusal comes only at run time, so code that dumps
  // any record kind still compiles and must be ready for the exception.
  NoRowFormat<RunReshaper>();
}

}  // namespace nyra::axo
