// What the plug-ins' instruction label writers share: the hexadecimal value form, the
// columns of a row (header word, value form, member), the header line, the two ways of writing
// a row's columns, and the columns of the records whose rows every generation writes alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <ios>
#include <ostream>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nyra::axo {

// Writes `value` as exactly 8 upper-case hexadecimal digits, zero-filled, without prefix. The
// stream's format flags are restored afterwards, its fill character is left at '0'.
struct Hex32Log {
  uint32_t value = 0;
};

inline std::ostream& operator<<(std::ostream& os, Hex32Log hex) {
  const std::ios_base::fmtflags flags = os.flags();
  os << std::hex << std::uppercase << std::setfill('0') << std::setw(8) << hex.value;
  os.flags(flags);
  return os;
}

namespace label {

// hex: Hex32Log; dec: unsigned decimal; bool: 0 or 1; int: signed decimal.
enum class Form { kHex, kDec, kBool, kInt };

template <typename R>
struct Column {
  std::string_view name;
  Form form;
  int64_t (*read)(const R&);
};

inline int64_t Value(uint32_t v) { return v; }
inline int64_t Value(int32_t v) { return v; }
inline int64_t Value(bool v) { return v ? 1 : 0; }
// Enumerations as their signed 32-bit value.
template <typename E, typename = std::enable_if_t<std::is_enum_v<E>>>
int64_t Value(E v) {
  return static_cast<int32_t>(v);
}
// A row shows the first destination only; an empty list throws std::out_of_range.
inline int64_t Value(const std::vector<uint32_t>& v) { return v.at(0); }

inline void WriteValue(std::ostream& os, Form form, int64_t v) {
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

// A stream that is open is left as it is. A closed one is opened on `path` (truncating it) and
// gets the header line: `header`, or "Instruction id" and the column names when it is empty.
// False when the stream cannot be opened.
template <typename R, std::size_t N>
bool OpenWithHeader(const std::filesystem::path& path, std::ofstream& stream,
                    const std::array<Column<R>, N>& columns, std::string_view header = {}) {
  if (stream.is_open()) return true;
  stream.open(path, std::ios::out | std::ios::trunc);
  if (!stream.is_open()) return false;
  if (header.empty()) {
    stream << "Instruction id";
    for (const Column<R>& c : columns) stream << ' ' << c.name;
  } else {
    stream << header;
  }
  stream << std::endl;
  return true;
}

// " value" per column, each value read just before it is written.
template <typename R, std::size_t N>
void WriteEachColumn(std::ostream& os, const R& record, const std::array<Column<R>, N>& columns) {
  for (const Column<R>& c : columns) {
    const int64_t value = c.read(record);
    os << ' ';
    WriteValue(os, c.form, value);
  }
}

// " value" per column, all values read before any is written: a read that throws leaves none
// of them written.
template <typename R, std::size_t N>
void WriteAllColumns(std::ostream& os, const R& record, const std::array<Column<R>, N>& columns) {
  std::array<int64_t, N> values{};
  for (std::size_t i = 0; i < N; ++i) values[i] = columns[i].read(record);
  for (std::size_t i = 0; i < N; ++i) {
    os << ' ';
    WriteValue(os, columns[i].form, values[i]);
  }
}

}  // namespace label
}  // namespace nyra::axo

// Inside a writer or column list whose record type is R: one column named after its member.
#define NYRA_LABEL_COLUMN(form, member)                                           \
  ::nyra::axo::label::Column<R> {                                                 \
#member, ::nyra::axo::label::Form::form,                                      \
        [](const R& r) -> int64_t { return ::nyra::axo::label::Value(r.member); } \
  }

namespace nyra::axo::label {

// The columns of the records whose rows the generations write alike, for each generation's
// record R of that kind.

template <typename R>
constexpr auto ConvolutionColumns() {
  return std::array{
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
}

template <typename R>
constexpr auto StoreTileColumns() {
  return std::array{
      NYRA_LABEL_COLUMN(kHex, local_addr),  NYRA_LABEL_COLUMN(kDec, ddr_offset),
      NYRA_LABEL_COLUMN(kDec, tile_height), NYRA_LABEL_COLUMN(kDec, tile_width),
      NYRA_LABEL_COLUMN(kDec, stride),
  };
}

template <typename R>
constexpr auto BiasAddSetupColumns() {
  return std::array{
      NYRA_LABEL_COLUMN(kBool, enable_flag),
      NYRA_LABEL_COLUMN(kHex, weight_addr),
  };
}

template <typename R>
constexpr auto ActivationSetupColumns() {
  return std::array{
      NYRA_LABEL_COLUMN(kHex, weight_addr),
      NYRA_LABEL_COLUMN(kDec, activation_type),
  };
}

template <typename R>
constexpr auto RequantizeSetupColumns() {
  return std::array{
      NYRA_LABEL_COLUMN(kDec, slot_selector),
      NYRA_LABEL_COLUMN(kHex, weight_addr),
      NYRA_LABEL_COLUMN(kHex, input_zero_point),
      NYRA_LABEL_COLUMN(kHex, output_zero_point),
  };
}

template <typename R>
constexpr auto ScaleSetupColumns() {
  return std::array{
      NYRA_LABEL_COLUMN(kHex, weight_addr),      NYRA_LABEL_COLUMN(kInt, dimension_selector),
      NYRA_LABEL_COLUMN(kInt, dimension_start),  NYRA_LABEL_COLUMN(kInt, dimension_size),
      NYRA_LABEL_COLUMN(kInt, dimension_offset),
  };
}

template <typename R>
constexpr auto RunScaleColumns() {
  return std::array{
      NYRA_LABEL_COLUMN(kHex, output_addr),  NYRA_LABEL_COLUMN(kDec, output_height),
      NYRA_LABEL_COLUMN(kDec, output_width), NYRA_LABEL_COLUMN(kHex, input_addr),
      NYRA_LABEL_COLUMN(kDec, input_stride), NYRA_LABEL_COLUMN(kBool, signed_input),
  };
}

template <typename R>
constexpr auto RunMaxPoolColumns() {
  return std::array{
      NYRA_LABEL_COLUMN(kHex, output_addr),   NYRA_LABEL_COLUMN(kDec, output_height),
      NYRA_LABEL_COLUMN(kDec, output_width),  NYRA_LABEL_COLUMN(kHex, input_addr),
      NYRA_LABEL_COLUMN(kDec, input_height),  NYRA_LABEL_COLUMN(kDec, input_width),
      NYRA_LABEL_COLUMN(kDec, input_stride),  NYRA_LABEL_COLUMN(kDec, top_pad),
      NYRA_LABEL_COLUMN(kDec, left_pad),      NYRA_LABEL_COLUMN(kDec, pool_height),
      NYRA_LABEL_COLUMN(kDec, pool_width),    NYRA_LABEL_COLUMN(kDec, x_stride),
      NYRA_LABEL_COLUMN(kDec, y_stride),      NYRA_LABEL_COLUMN(kDec, pad_value),
      NYRA_LABEL_COLUMN(kBool, signed_input),
  };
}

}  // namespace nyra::axo::label
