// Group encodings (MASK and INDEX) of compressed weights and their packing into
// weight-memory rows.
#include "sparse/weight_compress.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <ostream>

namespace nyra::sparse {
namespace {

// The block information byte keeps the depth in its low six bits; the top two bits
// name the method, so the aligned layout cannot describe deeper groups either.
constexpr std::size_t kMaxStoredDepth = 63;

void CheckChGroup(int ch_group) {
  CHECK(ch_group == 1 || ch_group == 2) << "Grouping can only be 1 or 2";
}

// Tests bytes, not element values, so a bf16 -0.0 (0x8000) makes a group non-zero and gets stored.
bool AllZero(const SubKernelGroup& group) {
  return std::all_of(group.lanes.begin(), group.lanes.end(), [](const std::vector<int8_t>& lane) {
    return std::all_of(lane.begin(), lane.end(), [](int8_t b) { return b == 0; });
  });
}

// One non-zero element of an INDEX list: position, lane set and its bytes.
struct IndexEntry {
  int position = 0;
  int lane_set = 0;
  std::vector<int8_t> values;
};

// The raw pattern of a weight element, low byte first in the weight row.
uint8_t ElementBits(signed char w) { return static_cast<uint8_t>(w); }
// Unsigned patterns keep the byte shifts in CompressWeights free of sign bits.
uint16_t ElementBits(brain_float::bf16 w) { return w.Raw(); }

// Six low bits hold the position and the top two the lane set modulo 4: lane set 5, position 3
// gives 323 % 256 = 67, the same as lane set 1. With eight int8 lanes the buffer an entry sits in
// tells the two halves apart.
int8_t IndexByte(const IndexEntry& entry) {
  return static_cast<int8_t>((entry.lane_set * 64 + (entry.position & 63)) % 256);
}

}  // namespace

// lanes is declared first and so initialised first; it has to be built from the parameters,
// because depth and num_lanes are not set yet.
SubKernelGroup::SubKernelGroup(int group_depth, int lane_count)
    : lanes(lane_count, std::vector<int8_t>(group_depth, 0)),
      depth(group_depth),
      num_lanes(lane_count) {}

// Handles each lane (int8) or lane pair (bf16) in blocks of 8 * ch_group positions, writing the
// mask and then the marked bytes. An int8 block 0 5 0 0 7 0 0 0 gives mask 0x12 and the stream 12
// 05 07. Positions behind the last whole block are not encoded, so depth has to be a multiple of
// the block length.
MaskCompressResult SubKernelGroup::CompressMask(int ch_group) const {
  CheckChGroup(ch_group);
  std::vector<std::vector<int8_t>> streams(num_lanes);
  const int bits = 8 * ch_group;
  const int blocks = depth / bits;
  // The general path would give the same result, one zero mask byte per block and lane: 64
  // positions take 8 rows for int8 and 4 for bf16.
  if (AllZero(*this)) {
    for (auto& stream : streams) stream.assign(blocks, 0);
    return MaskCompressResult(num_lanes, std::move(streams));
  }
  for (int q = 0; q < num_lanes / ch_group; ++q) {
    const int first = q * ch_group;
    for (int b = 0; b < blocks; ++b) {
      const int p0 = b * bits;
      uint32_t mask = 0;
      for (int i = 0; i < bits; ++i) {
        for (int t = 0; t < ch_group; ++t) {
          if (lanes.at(first + t).at(p0 + i) != 0) mask |= uint32_t{1} << i;
        }
      }
      // A bf16 block has a 16-bit mask, whose low byte goes to the first lane of the pair and high
      // byte to the second. Both lanes therefore grow by equal amounts.
      for (int t = 0; t < ch_group; ++t) {
        streams[first + t].push_back(static_cast<int8_t>((mask >> (8 * t)) & 0xFF));
      }
      for (int i = 0; i < bits; ++i) {
        if ((mask & (uint32_t{1} << i)) == 0) continue;
        // Both bytes of a bf16 element are stored, even when one of them is zero.
        for (int t = 0; t < ch_group; ++t)
          streams[first + t].push_back(lanes.at(first + t).at(p0 + i));
      }
    }
  }
  // Lanes differ in length with their non-zero counts, but GetDepth reads only the first one and
  // At expects every lane to reach that depth, so the shorter ones are filled with zeros.
  std::size_t longest = 0;
  for (const auto& stream : streams) longest = std::max(longest, stream.size());
  for (auto& stream : streams) stream.resize(longest, 0);
  return MaskCompressResult(num_lanes, std::move(streams));
}

// Collects the non-zero elements with their positions, fills the lists up to whole rows and deals
// them out over two buffers. An entry's place within its buffer says nothing about its origin; the
// index byte carries that.
IndexCompressResult SubKernelGroup::CompressIndex(int ch_group) const {
  CheckChGroup(ch_group);
  // One zero element per buffer is kept so that PadTo has something to repeat. With eight lanes
  // GetDepth rounds this down to 0 (4 / 8 for int8, 6 / 8 for bf16), so the unaligned layout
  // stores no rows for the group.
  if (AllZero(*this)) {
    return IndexCompressResult(
        num_lanes, std::vector<std::vector<int8_t>>(2, std::vector<int8_t>(ch_group + 1, 0)),
        ch_group);
  }
  const int half = num_lanes / 2;
  // int8 keeps one list per half of the lanes, bf16 one list for the whole group.
  std::vector<std::vector<IndexEntry>> lists(ch_group == 1 ? 2 : 1);
  for (int q = 0; q < num_lanes / ch_group; ++q) {
    for (int p = 0; p < depth; ++p) {
      IndexEntry entry{p, q, std::vector<int8_t>(ch_group)};
      bool any = false;
      for (int t = 0; t < ch_group; ++t) {
        entry.values[t] = lanes.at(q * ch_group + t).at(p);
        any = any || entry.values[t] != 0;
      }
      if (!any) continue;
      lists[ch_group == 1 && q >= half ? 1 : 0].push_back(std::move(entry));
    }
  }
  // Here rows counts entry steps per slice, not packed rows; a step takes an index byte and
  // ch_group value bytes. With eight int8 lanes, lists of 9 and 4 entries need ceil(9 / 4) = 3
  // steps, so group_depth is 6.
  int rows = 0;
  for (const auto& list : lists) {
    const float per_row = static_cast<float>(half * ch_group);
    rows = std::max(rows, static_cast<int>(std::ceil(static_cast<float>(list.size()) / per_row)));
  }
  const int group_depth = rows * (ch_group + 1);
  const std::size_t entries = static_cast<std::size_t>(rows) * ch_group * half;
  for (auto& list : lists) {
    // Spare slots repeat the last real entry, since a zero entry would name position 0 of lane set
    // 0 even where that holds a value. In an empty list that position really is zero. The filler
    // is a copy, so resizing the list cannot invalidate it.
    const IndexEntry filler =
        list.empty() ? IndexEntry{0, 0, std::vector<int8_t>(ch_group, 0)} : list.back();
    list.resize(entries, filler);
    CHECK(list.size() % ch_group == 0) << "idx_buffer.size() % ch_group == 0";
    for (const IndexEntry& entry : list)
      CHECK(entry.values.size() == static_cast<std::size_t>(ch_group))
          << "data_v.size() == ch_group";
  }

  std::vector<std::vector<int8_t>> buffers(
      2, std::vector<int8_t>(static_cast<std::size_t>(half) * group_depth, 0));
  // Entries run down one slice before the next begins: with rows = 3, slice 1 takes int8 entries
  // 3, 4 and 5 of each list.
  for (int t = 0; t < half; ++t) {
    const std::size_t slice = static_cast<std::size_t>(t) * group_depth;
    for (int k = 0; k < rows; ++k) {
      if (ch_group == 1) {
        for (int b = 0; b < 2; ++b) {
          const IndexEntry& entry = lists[b][t * rows + k];
          buffers[b][slice + 2 * k] = IndexByte(entry);
          buffers[b][slice + 2 * k + 1] = entry.values[0];
        }
        continue;
      }
      // A bf16 step stores two elements across both buffers: buffer 0 gets the index of e0 and
      // both low bytes, buffer 1 the index of e1 and both high bytes. For e0 = 0x3F80, 0x80 lands
      // in buffer 0 and 0x3F in buffer 1.
      const IndexEntry& e0 = lists[0][2 * (t * rows + k)];
      const IndexEntry& e1 = lists[0][2 * (t * rows + k) + 1];
      for (int b = 0; b < 2; ++b) {
        buffers[b][slice + 3 * k] = IndexByte(b == 0 ? e0 : e1);
        buffers[b][slice + 3 * k + 1] = e0.values[b];
        buffers[b][slice + 3 * k + 2] = e1.values[b];
      }
    }
  }
  return IndexCompressResult(num_lanes, std::move(buffers), ch_group);
}

std::size_t MaskCompressResult::GetDepth() const { return bufs.at(0).size(); }

// Validate keeps the depth below max_depth, so with 64 channels the top two bits of a valid
// group's byte stay clear, which sets it apart from INDEX.
std::size_t MaskCompressResult::ComputeBlockInformation() const { return GetDepth(); }

void MaskCompressResult::PadTo(std::size_t n) {
  for (auto& stream : bufs) stream.resize(n / num_lanes, 0);
}

uint8_t MaskCompressResult::At(std::size_t lane, std::size_t j) const {
  return static_cast<uint8_t>(bufs.at(lane).at(j));
}

// The upper bound is strict: with max_depth 64 a depth of 63 passes and 64 does not. The aligned
// layout also refuses depths 0 and 1.
bool MaskCompressResult::Validate(bool aligned, int max_depth) const {
  const std::size_t depth = GetDepth();
  if (aligned && depth <= 1) return false;
  return depth < static_cast<std::size_t>(max_depth);
}

std::size_t IndexCompressResult::GetDepth() const {
  return bufs.at(0).size() * bufs.size() / num_lanes;
}

// Sets all bits above the low six, so depth 6 gives the low byte 0xC6 and an empty group 0xC0.
std::size_t IndexCompressResult::ComputeBlockInformation() const {
  return GetDepth() | ~std::size_t{0x3F};
}

// Needs n to be no less than the bytes already covered, as the subtraction is unsigned. Growing
// the buffers makes At cut them into longer slices, which moves entries to other lanes; this does
// no harm because index bytes travel with their values and both buffers grow alike. Eight int8
// lanes going from depth 6 to 10 add 32 bytes, or 8 copies per buffer.
void IndexCompressResult::PadTo(std::size_t n) {
  const std::size_t pad_amount_bytes = n - GetDepth() * num_lanes;
  const std::size_t el_size = ch_group + 1;
  CHECK(pad_amount_bytes % (el_size * bufs.size()) == 0)
      << "pad_amount_bytes % (el_size * bufs.size()) == 0";
  std::vector<std::vector<int8_t>> elements;
  for (const auto& buf : bufs) elements.emplace_back(buf.end() - el_size, buf.end());
  // The last bf16 step holds two elements, and both are turned into the second one: its index
  // replaces the one in buffer 0 here, and the loop below copies its value bytes over those of the
  // first. For int8 neither step changes anything.
  if (ch_group >= 2 && bufs.size() > 1) {
    for (std::size_t b = 0; b + 1 < elements.size(); ++b) elements[b][0] = elements.back()[0];
  }
  for (auto& element : elements) {
    for (int i = 1; i < ch_group; ++i) element[i] = element[ch_group];
  }
  const std::size_t copies = pad_amount_bytes / (el_size * bufs.size());
  for (std::size_t b = 0; b < bufs.size(); ++b) {
    for (std::size_t c = 0; c < copies; ++c)
      bufs[b].insert(bufs[b].end(), elements[b].begin(), elements[b].end());
  }
}

// Undoes the dealing of CompressIndex. Of eight lanes, lane 5 reads buffer 1, slice 1 for int8,
// but buffer 1, slice 2 for bf16, where odd and even lanes are the two buffers.
uint8_t IndexCompressResult::At(std::size_t lane, std::size_t j) const {
  const std::size_t depth = GetDepth();
  if (j >= depth) return 0;
  const std::size_t half = num_lanes / 2;
  const std::vector<int8_t>& buf = ch_group == 2 ? bufs.at(lane & 1) : bufs.at(lane / half);
  const std::size_t slice = ch_group == 2 ? lane >> 1 : lane % half;
  return static_cast<uint8_t>(buf.at(slice * depth + j));
}

bool IndexCompressResult::Validate(bool aligned, int max_depth) const {
  const std::size_t depth = GetDepth();
  if (depth > static_cast<std::size_t>(max_depth)) return false;
  // A slice has to end on a whole entry, or the next one would not start with an index byte.
  if (depth % (ch_group + 1) != 0) return false;
  // The aligned layout stores its common depth in six bits: a deeper group would be
  // read back as a much shallower one.
  if (aligned) return depth <= kMaxStoredDepth;
  // With max_depth 64 a depth of 14 passes (42 + 20 = 62) and 15 fails (45 + 20 = 65), so a valid
  // depth stays well within the six stored bits.
  return static_cast<std::size_t>(max_depth) >= 3 * depth + std::max<std::size_t>(depth, 20);
}

std::ostream& operator<<(std::ostream& os, PackingType type) {
  switch (type) {
    case PackingType::ALIGNED:
      return os << "ALIGNED";
    case PackingType::UNALIGNED:
      return os << "UNALIGNED";
  }
  LOG(FATAL) << "Unknown PackingType";
}

std::ostream& operator<<(std::ostream& os, PackingMethod method) {
  switch (method) {
    case PackingMethod::MASK:
      return os << "MASK";
    case PackingMethod::INDEX:
      return os << "INDEX";
  }
  LOG(FATAL) << "Unknown PackingMethod";
}

std::vector<std::vector<int8_t>> WeightPackingResult::ToMatrix(int n) const {
  CHECK_GT(n, 0) << "A weight matrix needs at least one row";
  std::vector<std::vector<int8_t>> rows(n);
  const std::size_t count = static_cast<std::size_t>(n);
  // Less than one whole block gives n empty rows. An incomplete tail is dropped as well: 130 bytes
  // with n = 64 give two bytes per row and ignore the last two.
  if (packed.size() < count) return rows;
  for (std::size_t k = 0; k < packed.size() / count; ++k) {
    for (std::size_t i = 0; i < count; ++i) rows[i].push_back(packed.at(k * count + i));
  }
  return rows;
}

WeightCompressData::WeightCompressData(const Arch& arch, int num_subkernels, int element_bytes)
    : channels_(arch.channels),
      element_bytes_(element_bytes),
      num_subkernels_(num_subkernels),
      num_groups_(arch.weight_compress_groups),
      group_lanes_(arch.channels / arch.weight_compress_groups) {
  // A group's lane count comes from data_row_merge, while the packers read group_lanes_ lanes, so
  // both quotients have to agree.
  const SubKernelGroup zero(channels_, channels_ / arch.data_row_merge);
  subkernels_.assign(num_subkernels_, std::vector<SubKernelGroup>(num_groups_, zero));
}

// One divisor gives both group and lane, which takes as many lanes per group as there are groups.
// With 8 groups, column 19 goes to group 2, lane 3.
void WeightCompressData::SetByte(int subkernel, int row, int column, int8_t value) {
  const int subk_grp_idx = column / num_groups_;
  CHECK_LT(subk_grp_idx, num_groups_);
  subkernels_.at(subkernel).at(subk_grp_idx).lanes.at(column % num_groups_).at(row) = value;
}

PackedWeights WeightCompressData::CompressMask(bool aligned) const {
  return Pack(ForEachSubKernel_<std::unique_ptr<CompressResult>>([&](const SubKernelGroup& group) {
                return std::make_unique<MaskCompressResult>(group.CompressMask(element_bytes_));
              }),
              aligned);
}

PackedWeights WeightCompressData::CompressIndex(bool aligned) const {
  return Pack(ForEachSubKernel_<std::unique_ptr<CompressResult>>([&](const SubKernelGroup& group) {
                return std::make_unique<IndexCompressResult>(group.CompressIndex(element_bytes_));
              }),
              aligned);
}

// Takes the results by value because PackAligned pads them in place.
PackedWeights WeightCompressData::Pack(GroupResults results, bool aligned) const {
  return aligned ? PackAligned(results) : PackUnaligned(results);
}

// Brings all groups of all sub-kernels to the largest depth, then writes row j of every group side
// by side. With 64 channels, 3 sub-kernels and depth 10 this makes 30 rows or 1920 bytes. An
// invalid group only clears the flag; packing still finishes, so a forced search has a result to
// return.
PackedWeights WeightCompressData::PackAligned(GroupResults& results) const {
  PackedWeights out;
  std::size_t depth = 0;
  for (const auto& subkernel : results) {
    for (const auto& result : subkernel) {
      out.valid = out.valid && result->Validate(true, channels_);
      depth = std::max(depth, result->GetDepth());
    }
  }
  for (auto& subkernel : results) {
    for (auto& result : subkernel) result->PadTo(group_lanes_ * depth);
  }
  out.packed.reserve(static_cast<std::size_t>(num_groups_) * num_subkernels_ * group_lanes_ *
                     depth);
  for (const auto& subkernel : results) {
    for (std::size_t j = 0; j < depth; ++j) {
      for (const auto& result : subkernel) {
        for (int l = 0; l < group_lanes_; ++l)
          out.packed.push_back(static_cast<int8_t>(result->At(l, j)));
      }
    }
  }
  out.aligned_depth = static_cast<uint8_t>(depth & 0x3F);
  return out;
}

// Each group has its own stream, in which a sub-kernel starts right behind the previous one: if
// group 3 has depths 5 and 9, the second starts at row 5 whatever the other groups need.
PackedWeights WeightCompressData::PackUnaligned(GroupResults& results) const {
  PackedWeights out;
  std::vector<std::vector<int8_t>> streams(num_groups_);
  for (const auto& subkernel : results) {
    for (const auto& result : subkernel)
      out.valid = out.valid && result->Validate(false, channels_);
  }
  for (const auto& subkernel : results) {
    for (int g = 0; g < num_groups_; ++g) {
      // The block information of all groups goes into stream 0 ahead of group 0's rows, which
      // makes that stream longer by num_groups_ bytes per sub-kernel.
      if (g == 0) {
        for (const auto& result : subkernel) {
          streams[0].push_back(static_cast<int8_t>(result->ComputeBlockInformation() & 0xFF));
        }
      }
      const CompressResult& result = *subkernel.at(g);
      for (std::size_t j = 0; j < result.GetDepth(); ++j) {
        for (int l = 0; l < group_lanes_; ++l)
          streams[g].push_back(static_cast<int8_t>(result.At(l, j)));
      }
    }
  }
  // Streams end at different lengths, and the copy below reads the same range from each, so the
  // short ones are filled with zeros first.
  std::size_t longest = 0;
  for (const auto& stream : streams) longest = std::max(longest, stream.size());
  for (auto& stream : streams) stream.resize(longest, 0);
  const std::size_t lanes = static_cast<std::size_t>(group_lanes_);
  out.packed.reserve(longest / lanes * lanes * streams.size());
  for (std::size_t r = 0; r < longest / lanes; ++r) {
    for (const auto& stream : streams) {
      out.packed.insert(out.packed.end(), stream.begin() + r * lanes,
                        stream.begin() + (r + 1) * lanes);
    }
  }
  out.aligned_depth = 0;
  return out;
}

// Reads weights by sub-kernel, row and element, channels * channels bytes per sub-kernel: 4096
// int8 or 2048 bf16 elements for 64 channels. Too few elements make at() throw; surplus ones are
// not read.
template <typename T>
WeightPackingResult CompressWeights(int num_subkernels, const std::vector<T>& weights,
                                    PackingType type, PackingMethod method, const Arch& arch) {
  constexpr int kElementBytes = sizeof(T);
  WeightCompressData data(arch, num_subkernels, kElementBytes);
  const int channels = arch.channels;
  std::size_t x = 0;
  for (int s = 0; s < num_subkernels; ++s) {
    for (int r = 0; r < channels; ++r) {
      for (int k = 0; k < channels / kElementBytes; ++k) {
        const auto bits = ElementBits(weights.at(x++));
        static_assert(sizeof(bits) == sizeof(T));
        // Bytes of one element go to neighbouring columns, low byte first, as the encoders expect
        // of a lane pair: a bf16 0x3F80 at k = 5 puts 0x80 in column 10 and 0x3F in column 11.
        for (int j = 0; j < kElementBytes; ++j) {
          data.SetByte(s, r, k * kElementBytes + j, static_cast<int8_t>((bits >> (8 * j)) & 0xFF));
        }
      }
    }
  }
  const bool aligned = type == PackingType::ALIGNED;
  auto encode = [&]() -> PackedWeights {
    switch (method) {
      case PackingMethod::MASK:
        return data.CompressMask(aligned);
      case PackingMethod::INDEX:
        return data.CompressIndex(aligned);
    }
    LOG(FATAL) << "Unknown packing type and method combination";
  };
  PackedWeights packed = encode();
  WeightPackingResult result;
  result.packing_type = type;
  result.packing_method = method;
  // Has to be worked out before the move on the next line takes the bytes away.
  result.rows = packed.packed.size() / channels;
  result.packed = std::move(packed.packed);
  result.aligned_depth = packed.aligned_depth;
  result.valid = packed.valid;
  return result;
}

// The template body is visible only in this file, so another element type needs its own
// instantiation here and an ElementBits overload of the same width.
template WeightPackingResult CompressWeights<signed char>(int, const std::vector<signed char>&,
                                                          PackingType, PackingMethod, const Arch&);
template WeightPackingResult CompressWeights<brain_float::bf16>(
    int, const std::vector<brain_float::bf16>&, PackingType, PackingMethod, const Arch&);

}  // namespace nyra::sparse
