// One member list per IP instruction record: NYRA_AXO_RECORD names the record's members once,
// in declaration order, and gives the libnop structure (those members, then `decs` and `incs`),
// the defaulted equality, the record's name, the member names and a tie of the members.
// NYRA_AXO_PRINTED names the members of the printed form where it differs from the declaration
// order. A plug-in's printer and label writers read these lists, so serialisation and text never
// keep separate hand-written field lists.
#pragma once

#include <string_view>
#include <tuple>

#include <nop/structure.h>

// Inside a record struct, after its members: NYRA_AXO_RECORD(Type, members but decs and incs).
#define NYRA_AXO_RECORD(Type, ...)                               \
  NOP_STRUCTURE(Type, __VA_ARGS__, decs, incs);                  \
  static constexpr std::string_view kName = #Type;               \
  static constexpr std::string_view kMemberNames = #__VA_ARGS__; \
  auto Members() const { return std::tie(__VA_ARGS__); }         \
  auto Members() { return std::tie(__VA_ARGS__); }               \
  friend bool operator==(const Type&, const Type&) = default

// The printed members, in printed order, where they are not every member in declaration order.
#define NYRA_AXO_PRINTED(...)                                     \
  static constexpr std::string_view kPrintedNames = #__VA_ARGS__; \
  auto Printed() const { return std::tie(__VA_ARGS__); }
