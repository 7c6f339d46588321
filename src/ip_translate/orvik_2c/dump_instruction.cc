// Label rows of the orvik2c instruction records. Each kind with a row format lists its columns
// once (header word, value form, member); the header line is derived from that list, except
// for LoadTile, whose header line names only its first six columns.
#include "ip_translate/orvik_2c/dump_instruction.h"

#include <array>
#include <cstddef>
#include <iomanip>
#include <ios>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

namespace nyra::axo {

// Writes instruction records as rows of text, one DumpInstructionAsLabel overload for each record
// type. An overload with a row format hands its column list to WriteRow, which opens the stream
// and writes the header on the first call, then reads the members and prints each in its form. The
// open stream is the only state between calls, so a stream should serve a single record type, or
// its rows will not match its header. The remaining overloads throw std::invalid_argument.
// Hex32Log prints eight uppercase hex digits, so 0x1A2B comes out as 00001A2B.
std::ostream& operator<<(std::ostream& os, Hex32Log hex) {
  const std::ios_base::fmtflags flags = os.flags();
  os << std::hex << std::uppercase << std::setfill('0') << std::setw(8) << hex.value;
  // Without this the base would stay hexadecimal and the decimal columns later in the row would
  // print in hex.
  os.flags(flags);
  return os;
}

namespace {

// hex: Hex32Log; dec: unsigned decimal; bool: 0 or 1; int: signed decimal.
enum class Form { kHex, kDec, kBool, kInt };

// One column of a row for record type R. The reader is a plain function pointer, which a lambda
// without captures converts to, so the lists can be constexpr.
template <typename R>
struct Column {
  std::string_view name;
  Form form;
  // int64_t holds every uint32_t and int32_t value, so one reader type serves both signed and
  // unsigned members; WriteValue narrows it again.
  int64_t (*read)(const R&);
};

// The overload is chosen by the member's type. A 64-bit integer member would match several of them
// equally well and fail to compile, so it needs an overload of its own.
int64_t Value(uint32_t v) { return v; }
int64_t Value(int32_t v) { return v; }
int64_t Value(bool v) { return v ? 1 : 0; }
// Memory types appear in a row as their enumerator's number, so renumbering the enum changes the
// meaning of files already written.
int64_t Value(MemType v) { return static_cast<int32_t>(v); }
int64_t Value(ExtMemType v) { return static_cast<int32_t>(v); }
// A row shows the first destination only.
int64_t Value(const AddressList& v) { return v.at(0); }

// The form decides how the 32 bits are read: a member of -1 prints as FFFFFFFF with kHex,
// 4294967295 with kDec and -1 with kInt.
void WriteValue(std::ostream& os, Form form, int64_t v) {
  switch (form) {
    case Form::kHex:
      os << Hex32Log{static_cast<uint32_t>(v)};
      return;
    case Form::kDec:
      os << static_cast<uint32_t>(v);
      return;
    // kBool needs no conversion here, because Value(bool) has already made the number 0 or 1.
    case Form::kBool:
    case Form::kInt:
      os << static_cast<int32_t>(v);
      return;
  }
}

// Opens a closed stream with the header line, then writes "<Kind> <id>" and the columns. The
// values are all read before any is written, so an empty address list leaves the row at its id.
template <typename R, std::size_t N>
void WriteRow(const std::filesystem::path& path, std::ofstream& stream, unsigned int id,
              const R& record, const std::array<Column<R>, N>& columns,
              std::string_view header = {}) {
  // Whether the stream is open tells the first call from later ones. Later calls ignore path, and
  // a caller that closes the stream and calls again starts the file anew, since trunc drops the
  // earlier rows.
  if (!stream.is_open()) {
    stream.open(path, std::ios::out | std::ios::trunc);
    // A failed open throws before anything is written, for example when the directory does not
    // exist; this function does not create it.
    if (!stream.is_open()) {
      throw std::runtime_error("Cannot open '" + path.string() + "' to write instruction labels");
    }
    // Without a given header the names come from the same list as the values, so the two stay in
    // step when a column is added, removed or moved.
    if (header.empty()) {
      stream << "Instruction id";
      for (const Column<R>& c : columns) stream << ' ' << c.name;
    } else {
      stream << header;
    }
    // endl flushes too, so the header and each finished row reach the file even if the program
    // stops abruptly afterwards.
    stream << std::endl;
  }
  // The kind and the id stand under the header's words "Instruction" and "id"; the listed columns
  // follow from the third word on.
  stream << R::kName << ' ' << id;
  std::array<int64_t, N> values{};
  for (std::size_t i = 0; i < N; ++i) values[i] = columns[i].read(record);
  for (std::size_t i = 0; i < N; ++i) {
    stream << ' ';
    WriteValue(stream, columns[i].form, values[i]);
  }
  stream << std::endl;
}

// typeid gives the type's name in the compiler's own spelling, which GCC and Clang leave mangled,
// so the message is not fit for comparing across compilers.
template <typename R>
[[noreturn]] void NoRowFormat() {
  throw std::invalid_argument(std::string("DumpInstructionAsLabel not implemented for instr ") +
                              typeid(R).name());
}

}  // namespace

// Inside a writer whose record type is R: one column named after its member.
#define NYRA_LABEL_COLUMN(form, member)                                        \
  Column<R> {                                                                  \
#member, Form::form, [](const R& r) -> int64_t { return Value(r.member); } \
  }

// The alias R is required: NYRA_LABEL_COLUMN expands to Column<R> and to a lambda that takes a
// const R&.
void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const Convolution& record) {
  using R = Convolution;
  // The array's length is deduced from the list, so a new column takes one line. The order here is
  // the order in the file: heights come before widths, but x_stride before y_stride.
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
  // R and N are deduced from the record and the list, and the header is left to be built from the
  // names.
  WriteRow(path, stream, id, record, kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const DepthwiseConv& record) {
  using R = DepthwiseConv;
  // These are the convolution's columns with is_fast put in front, so a reader that goes by
  // position must shift every index by one.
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
  // The flags print as 0 or 1, while dest_mem_type and load_idx use the signed form, which would
  // show a negative value as such.
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kHex, local_addr),       NYRA_LABEL_COLUMN(kDec, ddr_offset),
      NYRA_LABEL_COLUMN(kDec, tile_height),      NYRA_LABEL_COLUMN(kDec, tile_width),
      NYRA_LABEL_COLUMN(kDec, tile_depth),       NYRA_LABEL_COLUMN(kDec, local_stride),
      NYRA_LABEL_COLUMN(kDec, stride),           NYRA_LABEL_COLUMN(kDec, duplicate),
      NYRA_LABEL_COLUMN(kBool, fp32_to_bf16_en), NYRA_LABEL_COLUMN(kBool, ch_half),
      NYRA_LABEL_COLUMN(kBool, ch_half_zero),    NYRA_LABEL_COLUMN(kInt, dest_mem_type),
      NYRA_LABEL_COLUMN(kInt, load_idx),
  };
  // A header passed here replaces the derived one, so a change to the column list does not reach
  // the header line by itself.
  WriteRow(path, stream, id, record, kColumns,
           "Instruction id local_addr ddr_offset tile_height tile_width tile_depth stride");
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const StoreTile& record) {
  using R = StoreTile;
  // Local addresses print in hex and DDR offsets in decimal, as in the other tile rows: the value
  // 256 is 00000100 in the first column and 256 in the second.
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kHex, local_addr),  NYRA_LABEL_COLUMN(kDec, ddr_offset),
      NYRA_LABEL_COLUMN(kDec, tile_height), NYRA_LABEL_COLUMN(kDec, tile_width),
      NYRA_LABEL_COLUMN(kDec, stride),
  };
  WriteRow(path, stream, id, record, kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const MatMulLoadTile& record) {
  using R = MatMulLoadTile;
  // The size columns are named input_height and input_width here, where the matrix store row has
  // height and width; the names follow the record's members.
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
  // Against the matrix load row this one has the flag signal_done, converts in the other direction
  // with bf16_to_fp32_en, and ends with the source memory and store_idx.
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
  using R = BiasAddSetup;
  // The flag comes before the address. The address is written whatever the flag says, so a row
  // with 0 still shows the record's weight_addr.
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kBool, enable_flag),
      NYRA_LABEL_COLUMN(kHex, weight_addr),
  };
  WriteRow(path, stream, id, record, kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const ActivationSetup& record) {
  using R = ActivationSetup;
  // The activation type is written as a number, not a name.
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kHex, weight_addr),
      NYRA_LABEL_COLUMN(kDec, activation_type),
  };
  WriteRow(path, stream, id, record, kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const RequantizeSetup& record) {
  using R = RequantizeSetup;
  // Zero points are in hex here but in decimal in the convolution rows: 128 is 00000080 in this
  // file and 128 in those.
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kDec, slot_selector),
      NYRA_LABEL_COLUMN(kHex, weight_addr),
      NYRA_LABEL_COLUMN(kHex, input_zero_point),
      NYRA_LABEL_COLUMN(kHex, output_zero_point),
  };
  WriteRow(path, stream, id, record, kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const ScaleSetup& record) {
  using R = ScaleSetup;
  // The dimension columns are signed, so a value of -1 stays -1 instead of turning into
  // 4294967295.
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kHex, weight_addr),      NYRA_LABEL_COLUMN(kInt, dimension_selector),
      NYRA_LABEL_COLUMN(kInt, dimension_start),  NYRA_LABEL_COLUMN(kInt, dimension_size),
      NYRA_LABEL_COLUMN(kInt, dimension_offset),
  };
  WriteRow(path, stream, id, record, kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const RunPipeline& record) {
  using R = RunPipeline;
  // The second input has an address and a width but no height column. output_stride comes last,
  // away from output_addr.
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
  using R = RunScale;
  // Only the output has size columns; the input is given by its address and stride.
  static constexpr std::array kColumns = {
      NYRA_LABEL_COLUMN(kHex, output_addr),  NYRA_LABEL_COLUMN(kDec, output_height),
      NYRA_LABEL_COLUMN(kDec, output_width), NYRA_LABEL_COLUMN(kHex, input_addr),
      NYRA_LABEL_COLUMN(kDec, input_stride), NYRA_LABEL_COLUMN(kBool, signed_input),
  };
  WriteRow(path, stream, id, record, kColumns);
}

void DumpInstructionAsLabel(const std::filesystem::path& path, std::ofstream& stream,
                            unsigned int id, const RunMaxPool& record) {
  using R = RunMaxPool;
  // Laid out like the convolution row, but with the pool size where the kernel size stands and no
  // weight address, so the positions differ after left_pad. pad_value prints as unsigned: a member
  // of -128 would show as 4294967168.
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
  WriteRow(path, stream, id, record, kColumns);
}

#undef NYRA_LABEL_COLUMN

// Kinds without a row format.

void DumpInstructionAsLabel(const std::filesystem::path&, std::ofstream&, unsigned int,
                            const MatMul&) {
  // Throws before the stream is touched, so no file is created for such a kind. To give a kind a
  // row, replace the call with a column list and WriteRow; its record type must then have a kName
  // that can be streamed.
  NoRowFormat<MatMul>();
}
void DumpInstructionAsLabel(const std::filesystem::path&, std::ofstream&, unsigned int,
                            const DataMemToAccMem&) {
  // The record's type is passed explicitly because the parameter has no name, and it appears in
  // the error message.
  NoRowFormat<DataMemToAccMem>();
}
void DumpInstructionAsLabel(const std::filesystem::path&, std::ofstream&, unsigned int,
                            const DataMemToWeightMem&) {
  NoRowFormat<DataMemToWeightMem>();
}
void DumpInstructionAsLabel(const std::filesystem::path&, std::ofstream&, unsigned int,
                            const BiasAddSetupBf16&) {
  // The bf16 setup is a type of its own: BiasAddSetup has a row format, this one throws.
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
  // RunPipeline records are written as rows, but their bf16 counterpart ends here, so a caller
  // dumping a mixed program must be ready for the exception.
  NoRowFormat<RunPipelineBf16>();
}
void DumpInstructionAsLabel(const std::filesystem::path&, std::ofstream&, unsigned int,
                            const MatMulRunPipeline&) {
  NoRowFormat<MatMulRunPipeline>();
}
void DumpInstructionAsLabel(const std::filesystem::path&, std::ofstream&, unsigned int,
                            const RunMaxPoolBf16&) {
  // Pooling is split the same way: RunMaxPool has a row, the bf16 form has none.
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
  // NoRowFormat does not return, so control leaves this overload, like the others in this group,
  // only through the exception.
  NoRowFormat<RunReshaper>();
}

}  // namespace nyra::axo
