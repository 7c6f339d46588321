// The writer and the reader of solution checkpoint files.
#include "virtual/scheduling/serialize_solution.h"

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <nop/serializer.h>
#include <nop/structure.h>
#include <nop/utility/stream_writer.h>
#include <nop/value.h>

#include "base/nop_utils.h"
#include "base/user_error.h"

namespace nyra::compile::buffer {

NopBufferVariant toNop(const BufferVariant& buffer) {
  return std::visit([](const auto& held) { return NopBufferVariant(held); }, buffer);
}

BufferVariant toStd(const NopBufferVariant& buffer) {
  if (buffer.empty()) return DBuf{};
  BufferVariant result;
  buffer.Visit([&result](const auto& held) {
    if constexpr (!std::is_same_v<std::decay_t<decltype(held)>, nop::EmptyVariant>) {
      result = held;
    }
  });
  return result;
}

}  // namespace nyra::compile::buffer

namespace nyra::compile::schedule {

NopScheduleId toNop(const ScheduleId& id) {
  return std::visit([](const auto& held) { return NopScheduleId(held); }, id);
}

ScheduleId toStd(const NopScheduleId& id) {
  if (id.empty()) return instructions::InstrId{0};
  ScheduleId result;
  id.Visit([&result](const auto& held) {
    if constexpr (!std::is_same_v<std::decay_t<decltype(held)>, nop::EmptyVariant>) {
      result = held;
    }
  });
  return result;
}

namespace {

using buffer::NopBufferVariant;
using instructions::InstrId;
using instructions::InterconnectType;

// The conditions that the two unit-map failures name.
constexpr char kSerializeCheck[] = "non_conv_unit_of.serialize(UnitToInstrSerializer(), &w)";
constexpr char kUnserializeCheck[] =
    "solution.non_conv_unit_of.unserialize(UnitToInstrSerializer(), &w)";

// An id inside an id list. A std::vector<uint64_t> would go out as one binary blob; the format
// has an array of unsigned integers.
struct NopId {
  uint64_t value = 0;
  NOP_VALUE(NopId, value);
};

struct NopUnit {
  Module type = Module::LOAD_WEIGHT;
  int32_t id = 0;
  NOP_STRUCTURE(NopUnit, type, id);
};

struct NopInterconnectGroup {
  uint64_t id = 0;
  InterconnectType type = InterconnectType::None;
  std::vector<InstrId> convs;
  NOP_STRUCTURE(NopInterconnectGroup, id, type, convs);
};

struct NopInstance {
  NopBufferVariant id;
  uint64_t dup = 0;
  NOP_STRUCTURE(NopInstance, id, dup);
};

struct NopSpan {
  int64_t start = 0;
  int64_t end = 0;
  bool temporary = false;
  NOP_STRUCTURE(NopSpan, start, end, temporary);
};

// Section 1.
struct SolutionHead {
  std::map<uint64_t, NopUnit> super_conv_unit_of;
  std::map<uint64_t, std::vector<InstrId>> super_conv_order;
  std::vector<InstrId> load_store_order;
  std::map<uint64_t, int32_t> spread_super_convs;
  std::map<InstrId, uint64_t> interconnect_group_of;
  std::map<uint64_t, NopInterconnectGroup> interconnect_groups;
  NOP_STRUCTURE(SolutionHead, super_conv_unit_of, super_conv_order, load_store_order,
                spread_super_convs, interconnect_group_of, interconnect_groups);
};

// Sections 3 to 8.
using NopBanks = std::vector<std::pair<NopInstance, Solution::Bank>>;
using NopComputeOrder = std::vector<NopScheduleId>;
using NopDuplicates = std::vector<std::pair<NopBufferVariant, std::vector<NopId>>>;
using NopInstrIds = std::vector<InstrId>;
using NopConflicts = std::vector<std::tuple<InstrId, NopInstance, NopSpan>>;
using NopBufferGroups = std::vector<std::pair<NopBufferVariant, std::vector<NopId>>>;

using UnitMap = DenseHashMap<InstrId, Unit>;
using UnitEntry = UnitMap::value_type;
using FileSerializer = nop::Serializer<nop::StreamWriter<std::ofstream>>;
using BytesDeserializer = nop::Deserializer<BoundedBufferReader>;

NopUnit ToNopUnit(const Unit& unit) { return {unit.type, unit.index}; }
Unit ToUnit(const NopUnit& unit) { return {unit.type, unit.id}; }

NopInstance ToNopInstance(const Instance& instance) {
  return {buffer::toNop(instance.id), instance.dup};
}
Instance ToInstance(const NopInstance& instance) {
  return {buffer::toStd(instance.id), instance.dup};
}

template <typename Set>
std::vector<NopId> ToNopIds(const Set& ids) {
  std::vector<NopId> result;
  result.reserve(ids.size());
  for (const uint64_t id : ids) result.push_back({id});
  return result;
}

// The bytes of sparsehash's table stream (magic, counts, bitmaps), each as a libnop signed 8-bit
// integer. Every byte counts as written: a failed write shows in the stream, which the writer
// tests after the section.
class WriterWrapper {
 public:
  explicit WriterWrapper(FileSerializer& out) : out_(out) {}

  size_t Write(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) (void)out_.Write(static_cast<int8_t>(bytes[i]));
    return length;
  }

  FileSerializer& out() { return out_; }

 private:
  FileSerializer& out_;
};

// The reading side of WriterWrapper over the bytes of the whole file. sparsehash sizes its
// table as soon as it has the bucket count, so that count (framing bytes 5 to 12) is refused
// unless it is a power of two whose bitmap bytes the rest of the file can hold; the element
// count (bytes 13 to 20) must be smaller than the bucket count and not exceed the bytes left.
class ReaderWrapper {
 public:
  explicit ReaderWrapper(BytesDeserializer& in) : in_(in) {}

  size_t Read(void* data, size_t length) {
    auto* bytes = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
      int8_t value = 0;
      if (!in_.Read(&value)) return i;
      bytes[i] = static_cast<uint8_t>(value);
      if (!Accept(bytes[i])) return i;
    }
    return length;
  }

  BytesDeserializer& in() { return in_; }

 private:
  static constexpr size_t kMagicBytes = 4;
  static constexpr size_t kCountBytes = 8;
  static constexpr size_t kHeaderBytes = kMagicBytes + 2 * kCountBytes;

  bool Accept(uint8_t byte) {
    if (header_read_ == kHeaderBytes) return true;  // a bitmap byte
    header_[header_read_++] = byte;
    if (header_read_ == kMagicBytes + kCountBytes) {
      buckets_ = BigEndian(kMagicBytes);
      const bool power_of_two = buckets_ != 0 && (buckets_ & (buckets_ - 1)) == 0;
      return power_of_two && (buckets_ - 1) / 8 + 1 <= Left();
    }
    if (header_read_ == kHeaderBytes) {
      const uint64_t elements = BigEndian(kMagicBytes + kCountBytes);
      return elements < buckets_ && elements <= Left();
    }
    return true;
  }

  uint64_t BigEndian(size_t offset) const {
    uint64_t value = 0;
    for (size_t i = 0; i < kCountBytes; ++i) value = (value << 8) | header_[offset + i];
    return value;
  }

  size_t Left() const { return in_.reader().remaining(); }

  BytesDeserializer& in_;
  uint8_t header_[kHeaderBytes] = {};
  size_t header_read_ = 0;
  uint64_t buckets_ = 0;
};

// One unit-map entry in libnop encoding: the InstrId, then the Unit.
struct UnitToInstrSerializer {
  bool operator()(WriterWrapper* w, const UnitEntry& entry) const {
    return w->out().Write(entry.first) && w->out().Write(ToNopUnit(entry.second));
  }

  bool operator()(ReaderWrapper* r, UnitEntry* entry) const {
    InstrId id;
    NopUnit unit;
    if (!r->in().Read(&id) || !r->in().Read(&unit)) return false;
    const_cast<InstrId&>(entry->first) = id;
    entry->second = ToUnit(unit);
    return true;
  }
};

// Whether a table that sparsehash read back can be used: as many entries as its count says
// (an entry under the empty key InstrId 0 reads as an empty bucket), an empty bucket left so
// that every probe ends, and every entry in the bucket its key's probe leads to (a table
// whose entries sit elsewhere, or hold one key twice, would answer lookups wrongly). The buckets
// are walked through sparsehash's own iterators: the map's serve a map whose count is zero as
// empty, and so would not see entries in a table whose count says none.
bool IsSoundTable(const UnitMap& map) {
  const UnitMap::Base& table = map;
  size_t entries = 0;
  for (auto it = table.begin(); it != table.end(); ++it) ++entries;
  if (entries != table.size() || entries >= table.bucket_count()) return false;
  for (auto it = table.begin(); it != table.end(); ++it) {
    const auto found = table.find(it->first);
    if (found == table.end() || &found->second != &it->second) return false;
  }
  return true;
}

[[noreturn]] void ThrowWriteError(const std::string& path) {
  throw std::runtime_error("Cannot write the solution checkpoint '" + path + "'");
}

// A name beside `path` that no other writer of this process or of another one picks.
std::string TemporaryPathFor(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter);
}

void WriteSections(const Solution& solution, FileSerializer& out, const std::string& path) {
  const auto check = [&](const nop::Status<void>& status) {
    if (!status || !out.writer().stream().good()) ThrowWriteError(path);
  };

  SolutionHead head;
  for (const auto& [id, unit] : solution.super_conv_unit_of) {
    head.super_conv_unit_of.emplace(id, ToNopUnit(unit));
  }
  head.super_conv_order = {solution.super_conv_order.begin(), solution.super_conv_order.end()};
  head.load_store_order = solution.load_store_order;
  head.spread_super_convs = {solution.spread_super_convs.begin(),
                             solution.spread_super_convs.end()};
  head.interconnect_group_of = {solution.interconnect_group_of.begin(),
                                solution.interconnect_group_of.end()};
  for (const auto& [id, group] : solution.interconnect_groups) {
    head.interconnect_groups.emplace(id, NopInterconnectGroup{group.id, group.type, group.convs});
  }
  check(out.Write(head));

  // sparsehash writes a table in bucket order; a fresh copy makes that order depend only on the
  // entries and the source's order, not on the erasures and growth the source went through.
  UnitMap copy(solution.non_conv_unit_of);
  WriterWrapper w(out);
  if (!copy.serialize(UnitToInstrSerializer(), &w)) FailCheck(kSerializeCheck, path);
  check({});

  NopBanks banks;
  for (const auto& [instance, bank] : solution.bank_of) {
    banks.emplace_back(ToNopInstance(instance), bank);
  }
  check(out.Write(banks));

  NopComputeOrder compute_order;
  for (const ScheduleId& id : solution.compute_order) compute_order.push_back(toNop(id));
  check(out.Write(compute_order));

  NopDuplicates duplicates;
  for (const auto& [buf, ids] : solution.duplicates) {
    duplicates.emplace_back(buffer::toNop(buf), ToNopIds(ids));
  }
  check(out.Write(duplicates));

  check(out.Write(toVec(solution.spread_follower_convs)));

  NopConflicts conflicts;
  for (const auto& [key, span] : solution.conflicting_bufs) {
    conflicts.emplace_back(std::get<0>(key), ToNopInstance(std::get<1>(key)),
                           NopSpan{span.start, span.end, span.temporary});
  }
  check(out.Write(conflicts));

  NopBufferGroups groups;
  for (const auto& [buf, ids] : solution.buffer_interconnect_groups) {
    groups.emplace_back(buffer::toNop(buf), ToNopIds(ids));
  }
  check(out.Write(groups));
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Section 1, read as libnop reads a structure: one prefix byte, then the member count, then the
// members until one fails. What was read stays.
void ReadHead(BytesDeserializer& in, Solution& solution) {
  SolutionHead head;
  (void)in.Read(&head);
  for (const auto& [id, unit] : head.super_conv_unit_of) {
    solution.super_conv_unit_of.emplace(id, ToUnit(unit));
  }
  solution.super_conv_order = {head.super_conv_order.begin(), head.super_conv_order.end()};
  solution.load_store_order = std::move(head.load_store_order);
  solution.spread_super_convs = {head.spread_super_convs.begin(), head.spread_super_convs.end()};
  solution.interconnect_group_of = {head.interconnect_group_of.begin(),
                                    head.interconnect_group_of.end()};
  for (auto& [id, group] : head.interconnect_groups) {
    solution.interconnect_groups.emplace(
        id, InterconnectConvGroup{group.id, group.type, std::move(group.convs)});
  }
}

void ReadUnitMap(BytesDeserializer& in, Solution& solution, const std::string& path) {
  solution.non_conv_unit_of.clear();
  ReaderWrapper w(in);
  if (!solution.non_conv_unit_of.unserialize(UnitToInstrSerializer(), &w) ||
      !IsSoundTable(solution.non_conv_unit_of)) {
    FailCheck(kUnserializeCheck, path);
  }
}

// Sections 3 to 8: each read into its libnop container, which keeps the elements before the
// first one that does not decode, then converted. Map entries keep the first value of a key.
void ReadTail(BytesDeserializer& in, Solution& solution) {
  NopBanks banks;
  (void)in.Read(&banks);
  for (const auto& [instance, bank] : banks) {
    solution.bank_of.emplace(ToInstance(instance), bank);
  }

  NopComputeOrder compute_order;
  (void)in.Read(&compute_order);
  for (const NopScheduleId& id : compute_order) solution.compute_order.push_back(toStd(id));

  NopDuplicates duplicates;
  (void)in.Read(&duplicates);
  for (const auto& [buf, ids] : duplicates) {
    std::vector<IdGen<Instance>::Id> dups;
    dups.reserve(ids.size());
    for (const NopId& id : ids) dups.push_back(id.value);
    solution.duplicates.emplace(buffer::toStd(buf), std::move(dups));
  }

  NopInstrIds followers;
  (void)in.Read(&followers);
  solution.spread_follower_convs = toSet(followers);

  NopConflicts conflicts;
  (void)in.Read(&conflicts);
  for (const auto& [id, instance, span] : conflicts) {
    // A span that ends before it starts is no span: the part ends there, as at an element
    // that does not decode.
    if (span.start > span.end) break;
    solution.conflicting_bufs.emplace(std::make_tuple(id, ToInstance(instance)),
                                      Span(span.start, span.end, span.temporary));
  }

  NopBufferGroups groups;
  (void)in.Read(&groups);
  for (const auto& [buf, ids] : groups) {
    std::set<IdGen<InterconnectConvGroup>::Id> set;
    for (const NopId& id : ids) set.insert(id.value);
    solution.buffer_interconnect_groups.emplace(buffer::toStd(buf), std::move(set));
  }
}

}  // namespace

void SaveSolution(const Solution& solution, const std::string& path) {
  const std::string temporary = TemporaryPathFor(path);
  std::error_code ignored;
  try {
    FileSerializer out(temporary, std::ios::binary | std::ios::trunc);
    if (!out.writer().stream().is_open()) ThrowWriteError(path);
    WriteSections(solution, out, path);
    out.writer().stream().close();
    if (out.writer().stream().fail()) ThrowWriteError(path);
  } catch (...) {
    std::filesystem::remove(temporary, ignored);
    throw;
  }
  std::error_code renamed;
  std::filesystem::rename(temporary, path, renamed);
  if (renamed) {
    std::filesystem::remove(temporary, ignored);
    throw std::runtime_error("Cannot write the solution checkpoint '" + path +
                             "': " + renamed.message());
  }
}

Solution LoadSolution(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  BytesDeserializer in(bytes.data(), bytes.size());
  Solution solution;
  ReadHead(in, solution);
  ReadUnitMap(in, solution, path);
  ReadTail(in, solution);
  return solution;
}

}  // namespace nyra::compile::schedule
