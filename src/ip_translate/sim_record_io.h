// The byte form of the plug-ins' simulator records, the same in every generation: a record is
// exactly what libnop writes for its structure (no length, version or padding of its own), and
// is read back with the bounded reader. Also the translated lists as SimRecords, and the
// decoding of one record into the simulator's form.
#pragma once

#include <glog/logging.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nop/serializer.h>
#include <nop/utility/stream_writer.h>

#include "base/nop_utils.h"
#include "base/user_error.h"
#include "ip_translate/translator_encoder.h"

namespace nyra::sim::record_io {

// The bytes libnop writes for `record` into a fresh stream; a libnop error is an internal fault
// (fatal, "Error serializing").
// The serializer reserves the record's exact size before it writes.
template <typename Record>
std::vector<uint8_t> WriteRecord(const Record& record) {
  nop::Serializer<VectorWriter> serializer;
  CHECK(!serializer.Write(record).has_error()) << "Error serializing";
  return std::move(serializer.writer().bytes());
}

// The lists of IP units in ascending order (units without instructions have no entry), each
// element in list order turned into its record's bytes by `bytes_of` and appended to the list of
// the IP unit's compiler unit, `to_compiler_unit(ip_unit)`, whose size is reserved first. Each
// list is freed once gathered, so the translated form and its records are never both held whole.
template <typename IpUnit, typename Element, typename ToCompilerUnit, typename BytesOfElement>
compile::TranslatorEncoder::SimRecords GatherByUnit(std::map<IpUnit, std::vector<Element>> lists,
                                                    ToCompilerUnit to_compiler_unit,
                                                    BytesOfElement bytes_of) {
  std::map<compile::Unit, std::size_t> counts;
  for (const auto& [unit, list] : lists) {
    if (!list.empty()) counts[to_compiler_unit(unit)] += list.size();
  }
  compile::TranslatorEncoder::SimRecords result;
  for (const auto& [unit, count] : counts) result[unit].reserve(count);
  for (auto& [unit, list] : lists) {
    if (list.empty()) continue;
    std::vector<std::vector<uint8_t>>& records = result.at(to_compiler_unit(unit));
    for (Element& element : list) records.push_back(bytes_of(element));
    std::vector<Element>().swap(list);
  }
  return result;
}

// The records of translated lists, each written by WriteRecord, gathered by GatherByUnit.
template <typename IpUnit, typename Record, typename ToCompilerUnit>
compile::TranslatorEncoder::SimRecords WriteRecords(std::map<IpUnit, std::vector<Record>> lists,
                                                    ToCompilerUnit to_compiler_unit) {
  return GatherByUnit(std::move(lists), to_compiler_unit,
                      [](const Record& record) { return WriteRecord(record); });
}

// A record of structure `R` held as the bytes WriteRecord writes for it: a translation into it
// serialises every record as it is made, so a sub-function's records never exist in their
// in-memory form all at once.
template <typename R>
struct RecordBytes {
  using Record = R;
  std::vector<uint8_t> bytes;
};

template <typename T>
struct IsRecordBytes : std::false_type {};
template <typename R>
struct IsRecordBytes<RecordBytes<R>> : std::true_type {};

inline std::vector<uint8_t>& BytesOf(std::vector<uint8_t>& bytes) { return bytes; }
template <typename R>
std::vector<uint8_t>& BytesOf(RecordBytes<R>& record) {
  return record.bytes;
}

// Records already written per IP unit (byte vectors or RecordBytes), gathered under their
// compiler units as WriteRecords gathers them.
template <typename IpUnit, typename Element, typename ToCompilerUnit>
compile::TranslatorEncoder::SimRecords GatherRecords(std::map<IpUnit, std::vector<Element>> lists,
                                                     ToCompilerUnit to_compiler_unit) {
  return GatherByUnit(std::move(lists), to_compiler_unit,
                      [](Element& element) { return std::move(BytesOf(element)); });
}

// Reads `record` from `bytes`; bytes after its end are ignored. Records come from artifact
// bytes: the bounded reader refuses lengths beyond the record before anything is allocated,
// and a record that ends early reads as libnop's stream readers report it. Returns libnop's
// message for a record it cannot read, nothing otherwise.
template <typename Record>
std::optional<std::string> ReadRecord(const std::vector<uint8_t>& bytes, Record& record) {
  nop::Deserializer<BoundedBufferReader> deserializer(bytes.data(), bytes.size());
  const nop::Status<void> status = deserializer.Read(&record);
  if (status.has_error()) return NopErrorText(AsEarlyEndOfStream(status.error()));
  return std::nullopt;
}

// Moves the alternative of the serialised variant `wire` into the in-memory variant `out` of
// the same kinds, placed by type; false when `wire` is empty.
template <typename Wire, typename Variant>
bool TakeAlternative(Wire& wire, Variant& out) {
  bool taken = false;
  wire.Visit([&](auto&& alternative) {
    using X = std::decay_t<decltype(alternative)>;
    if constexpr (!std::is_same_v<X, nop::EmptyVariant>) {
      out.template emplace<X>(std::move(alternative));
      taken = true;
    }
  });
  return taken;
}

// How DecodeRecord refuses a record, as std::runtime_error: CheckFailure names the check that
// failed ("Check failed: <condition> <message>"), MessageFailure gives the message alone.
struct CheckFailure {
  [[noreturn]] static void Fail(std::string_view condition, const std::string& message) {
    FailCheck(condition, message);
  }
};
struct MessageFailure {
  [[noreturn]] static void Fail(std::string_view, const std::string& message) {
    throw std::runtime_error(message);
  }
};

// One record read into the simulator's form `Sim` (its `instruction` and `location`) through
// the record structure `Record` (its serialised `instruction` and `location`). A record libnop
// cannot read is refused with the condition "!status.has_error()" and "Error deserializing: "
// and libnop's message; one holding the empty variant with "false" and "Found empty variant".
template <typename Sim, typename Record, typename Failure = CheckFailure>
Sim DecodeRecord(const std::vector<uint8_t>& bytes) {
  Record decoded;
  if (const std::optional<std::string> error = ReadRecord(bytes, decoded)) {
    Failure::Fail("!status.has_error()", "Error deserializing: " + *error);
  }
  Sim result;
  if (!TakeAlternative(decoded.instruction, result.instruction)) {
    Failure::Fail("false", "Found empty variant");
  }
  result.location = std::move(decoded.location);
  return result;
}

}  // namespace nyra::sim::record_io
