// Test helpers for the instruction formats: a hand-written description of a format's fields
// (name, width and element count in a given architecture, and how to put a value into the
// record member behind it), checked against the unit encoder's layout, encoding and printer,
// and used to build the largest and random in-range records.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/encoding/field_table.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/flag_order.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/unit_encoder.h"

namespace nyra::axo::testing {

inline uint32_t Ones(uint32_t width) {
  return width >= 32 ? ~uint32_t{0} : (uint32_t{1} << width) - 1;
}

template <typename R>
struct FieldProbe {
  std::string_view name;
  uint32_t width = 0;  // bits per element
  uint32_t repeat = 1;
  // Puts v into the member behind the field (null for the opcode and fields kept 0): scalars
  // take v, lists v in every slot, flag maps v != 0 for every semaphore.
  std::function<void(R&, uint32_t)> fill;
  // Gives the member a random value that the format keeps exactly (null: none).
  std::function<void(R&, std::mt19937&)> randomize;
};

// A field that holds the member as is.
template <typename R>
FieldProbe<R> Probe(std::string_view name, uint32_t width, std::function<void(R&, uint32_t)> fill) {
  return {name, width, 1, fill,
          [fill, width](R& r, std::mt19937& g) { fill(r, g() & Ones(width)); }};
}
// A field whose 0 stands for a default: random values avoid it.
template <typename R>
FieldProbe<R> NonZeroProbe(std::string_view name, uint32_t width,
                           std::function<void(R&, uint32_t)> fill) {
  return {name, width, 1, fill, [fill, width](R& r, std::mt19937& g) {
            const uint32_t v = g() & Ones(width);
            fill(r, v == 0 ? 1 : v);
          }};
}
// The opcode, or a field kept 0; `randomize` may pick between a format's opcodes.
template <typename R>
FieldProbe<R> Fixed(std::string_view name, uint32_t width,
                    std::function<void(R&, std::mt19937&)> randomize = nullptr) {
  return {name, width, 1, nullptr, randomize};
}
// The entry count of a list: all ones for an empty list.
template <typename R>
FieldProbe<R> CountProbe(std::string_view name, uint32_t width,
                         std::function<void(R&, AddressList)> set_list) {
  return {name, width, 1, [set_list](R& r, uint32_t) { set_list(r, {}); }, nullptr};
}
// A list field; random lists hold 1 to `repeat` sorted entries.
template <typename R>
FieldProbe<R> ListProbe(std::string_view name, uint32_t width, uint32_t repeat,
                        std::function<void(R&, AddressList)> set_list) {
  return {name, width, repeat,
          [set_list, repeat](R& r, uint32_t v) { set_list(r, AddressList(repeat, v)); },
          [set_list, repeat, width](R& r, std::mt19937& g) {
            AddressList list(1 + g() % repeat);
            for (uint32_t& a : list) a = g() & Ones(width);
            std::sort(list.begin(), list.end());
            set_list(r, list);
          }};
}
// The `decs` or `incs` field.
template <typename R>
FieldProbe<R> FlagProbe(std::string_view name, const std::vector<Sema>& order, SemaMap R::*member) {
  return {name, static_cast<uint32_t>(order.size()), 1,
          [order, member](R& r, uint32_t v) {
            r.*member = {};
            for (const Sema& s : order) (r.*member)[s] = v != 0;
          },
          [order, member](R& r, std::mt19937& g) {
            r.*member = {};
            for (const Sema& s : order) (r.*member)[s] = (g() & 1) != 0;
          }};
}

inline SemaMap AllFlags(const std::vector<Sema>& order, bool value) {
  SemaMap map;
  for (const Sema& s : order) map[s] = value;
  return map;
}

inline InstructionBits SetOnes(InstructionBits bits, uint32_t start, uint32_t count) {
  for (uint32_t b = start; b < start + count; ++b) bits.Write(b, 1, 1);
  return bits;
}

inline InstructionBits FromWords(const std::vector<uint32_t>& words) {
  InstructionBits bits;
  for (std::size_t i = 0; i < words.size() && i < bits.words.size(); ++i) bits.words[i] = words[i];
  return bits;
}

inline std::string Hex(const std::vector<uint32_t>& words) {
  std::ostringstream os;
  os << std::hex;
  for (uint32_t w : words) os << "0x" << w << " ";
  return os.str();
}
inline std::string Hex(const InstructionBits& bits) {
  return Hex(std::vector<uint32_t>(bits.words.begin(), bits.words.end()));
}

template <typename E>
LayoutInfo FindLayout(const E& encoder, std::string_view name) {
  for (const LayoutInfo& info : encoder.Layouts()) {
    if (info.name == name) return info;
  }
  ADD_FAILURE() << "no layout " << name;
  return {};
}

// The record with every member of the probes at its field's largest value.
template <typename R>
R Maximum(R record, const std::vector<FieldProbe<R>>& probes) {
  for (const FieldProbe<R>& p : probes) {
    if (p.fill) p.fill(record, Ones(p.width));
  }
  return record;
}

template <typename R>
R Random(R record, const std::vector<FieldProbe<R>>& probes, std::mt19937& g) {
  for (const FieldProbe<R>& p : probes) {
    if (p.randomize) p.randomize(record, g);
  }
  return record;
}

// Field k lies right after field k - 1 with the probe's name and width; a value of all ones
// beyond the field's width in the probe's member sets exactly the field's bits of `base`'s
// encoding (the rest of the value is dropped, no neighbour changes); the printer names every
// field.
template <typename R, typename E>
void ExpectFields(const E& encoder, std::string_view format, const R& base,
                  const std::vector<FieldProbe<R>>& probes) {
  const LayoutInfo info = FindLayout(encoder, format);
  ASSERT_EQ(info.fields.size(), probes.size()) << format;
  const InstructionBits base_bits = encoder.Encode(base);
  std::ostringstream printed;
  encoder.PrintFields(printed, base_bits);
  EXPECT_EQ(printed.str().rfind(std::string(format) + "(", 0), 0u) << printed.str();

  uint32_t start = 0;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const FieldProbe<R>& p = probes[i];
    const Desc& d = info.fields[i].second;
    EXPECT_EQ(info.fields[i].first, p.name) << format << " field " << i;
    EXPECT_EQ(d.start, start) << format << "." << p.name;
    EXPECT_EQ(d.width, p.width) << format << "." << p.name;
    EXPECT_EQ(d.repeat, p.repeat) << format << "." << p.name;
    EXPECT_NE(printed.str().find(std::string(p.name) + "="), std::string::npos)
        << format << "." << p.name << " in " << printed.str();
    if (p.fill) {
      R r = base;
      p.fill(r, ~uint32_t{0});
      EXPECT_EQ(Hex(encoder.Encode(r)), Hex(SetOnes(base_bits, start, p.width * p.repeat)))
          << format << "." << p.name;
    }
    start += p.width * p.repeat;
  }
  EXPECT_EQ(info.size, start) << format;
}

// decode(encode(r)) == r for seeded random records of the probes' ranges.
template <typename V, typename R, typename E>
void ExpectRoundTrips(const E& encoder, const R& base, const std::vector<FieldProbe<R>>& probes,
                      uint32_t seed) {
  std::mt19937 g(seed);
  for (int i = 0; i < 200; ++i) {
    const R r = Random(base, probes, g);
    const V decoded = encoder.template Decode<V>(encoder.Encode(r));
    ASSERT_TRUE(std::holds_alternative<R>(decoded)) << r;
    ASSERT_EQ(std::get<R>(decoded), r) << "got " << std::get<R>(decoded);
  }
}

}  // namespace nyra::axo::testing
