// The schedule chart: the SVG primitives in page pixels and chart coordinates, and the drawing
// of the grid, group boxes, instructions, links, live ranges and labels.
#include "trace/schedule_dumper.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <variant>

#include "virtual/instruction_queries.h"
#include "virtual/scheduling/unit_model.h"

namespace nyra::compile::schedule {
namespace {

using Color = svg::Color;
using Stroke = svg::Stroke;

// Draws a schedule in chart coordinates, where a column is 4096 units wide and y counts cycles.
// The drawing methods look up an instruction's unit, column and span and hand chart coordinates to
// SVG_dumper, whose scaled primitives turn them into pixels and add shapes to the shared document.
// SVG paints later shapes over earlier ones, so the order of calls decides what stays visible.
// Instructions and links carry instruction ids as classes, which ties related shapes together on
// the page.
constexpr int kColumn = 4096;
// The left edges in unit_x_ are spaced by the kColumn of schedule_dumper.cc and the right edges
// use the one here, so the two must be equal.
constexpr int kHalfColumn = 2048;
// Pixels above cycle 0. The literal 100 in DrawGrid and the 100 subtracted for sy_ in
// LayOutColumns are the same band and have to change with it.
constexpr double kHeader = 100;

constexpr Color kAqua{0, 255, 255};
constexpr Color kBlack{0, 0, 0};
constexpr Color kBlue{0, 0, 255};
constexpr Color kBrown{165, 42, 42};
constexpr Color kCyan{0, 255, 255};
constexpr Color kFuchsia{255, 0, 255};
constexpr Color kGreen{0, 128, 0};
constexpr Color kLime{0, 255, 0};
constexpr Color kOrange{255, 165, 0};
constexpr Color kRed{255, 0, 0};
constexpr Color kSilver{192, 192, 192};
constexpr Color kYellow{255, 255, 0};

// Right halves of convolutions, by the low half of the id modulo 33.
constexpr std::array<Color, 33> kPalette = {{
    {255, 0, 0},   {97, 0, 0},     {176, 79, 79},   {255, 230, 230}, {97, 87, 87},
    {255, 204, 0}, {176, 157, 79}, {97, 86, 44},    {255, 250, 230}, {70, 176, 0},
    {39, 97, 0},   {0, 255, 102},  {79, 176, 118},  {44, 97, 65},    {158, 176, 165},
    {0, 204, 255}, {79, 157, 176}, {44, 86, 97},    {230, 250, 255}, {0, 0, 255},
    {0, 0, 176},   {0, 0, 97},     {115, 115, 255}, {44, 44, 97},    {230, 230, 255},
    {204, 0, 255}, {141, 0, 176},  {78, 0, 97},     {227, 115, 255}, {172, 158, 176},
    {255, 0, 102}, {97, 0, 39},    {255, 115, 171},
}};

// Interconnect-group outlines by InterconnectType: None, SharedData, SharedWeight, WideInput,
// WideKernel.
const std::vector<Color>& ic_type_col() {
  // The index is the group type, and DrawICGroup reads it with at(), so a type outside 0 to 4
  // throws.
  static const std::vector<Color> colors = {kBlack, kCyan, kFuchsia, kRed, kBlue};
  return colors;
}

const char* HeaderPrefix(Module module) {
  switch (module) {
    case Module::LOAD_TILE:
      return "LD";
    case Module::CONVOLUTION:
      return "C";
    case Module::DW_CONVOLUTION:
      return "D";
    case Module::ACTIVATION:
      return "A";
    case Module::STORE_TILE:
      return "SD";
    case Module::LOAD_WEIGHT:
      return "LW";
    case Module::MERGE:
    case Module::PERMUTATOR:
      break;
  }
  return "";
}

// The palette entry of a convolution: its id's low half, sign-extended, as an unsigned number.
const Color& PaletteOf(instructions::InstrId id) {
  // Only the low half counts, so 1.0007 and 2.0007 share entry 7, as does 2.0040. The sign
  // extension matters from 0x80000000 up: 0xffffffff becomes 2^64 - 1 and picks entry 15, where
  // the plain 32-bit value would pick entry 3.
  const auto low = static_cast<int32_t>(static_cast<uint32_t>(id.value & 0xffffffff));
  return kPalette[static_cast<uint64_t>(static_cast<int64_t>(low)) % kPalette.size()];
}

}  // namespace

ScheduleDumper::SVG_dumper::SVG_dumper(std::string name)
    : doc_(1920, 15360), name_(std::move(name)) {}

void ScheduleDumper::SVG_dumper::DrawText(double x, double y, const std::string& text,
                                          const Color& color) {
  // The smaller scale sets the text size. With sx_ 0.052 and sy_ 15.26 it is about 26.7; with a
  // million cycles sy_ drops to about 0.015 and the size to about 7.8.
  doc_.AddText({x, y}, text, color, std::min(sx_, sy_) * 512);
}

void ScheduleDumper::SVG_dumper::DrawTextScaledX(int x, int y, const std::string& text,
                                                 const Color& color) {
  // y is already in pixels, so header text does not move with the length of the schedule.
  DrawText(static_cast<double>(x) * sx_, static_cast<double>(y), text, color);
}

void ScheduleDumper::SVG_dumper::DrawLine(double x1, double y1, double x2, double y2,
                                          const Stroke& stroke,
                                          const std::vector<std::string>& classes) {
  doc_.AddLine({x1, y1}, {x2, y2}, stroke, classes);
}

void ScheduleDumper::SVG_dumper::DrawLineScaled(int x1, int y1, int x2, int y2,
                                                const Stroke& stroke,
                                                const std::vector<std::string>& classes) {
  DrawLine(static_cast<double>(x1) * sx_, static_cast<double>(y1) * sy_ + kHeader,
           static_cast<double>(x2) * sx_, static_cast<double>(y2) * sy_ + kHeader, stroke, classes);
}

void ScheduleDumper::SVG_dumper::DrawRec(double x1, double y1, double x2, double y2,
                                         const Stroke& stroke, const Color& fill,
                                         const std::vector<std::string>& classes,
                                         const std::string& id) {
  // The corners go round the edge; in a crosswise order the outline would cut through itself.
  doc_.AddPolygon({{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}}, stroke, fill, classes, id);
}

void ScheduleDumper::SVG_dumper::DrawRecScaledX(int x1, int y1, int x2, int y2,
                                                const Stroke& stroke, const Color& fill) {
  DrawRec(static_cast<double>(x1) * sx_, static_cast<double>(y1), static_cast<double>(x2) * sx_,
          static_cast<double>(y2), stroke, fill, {}, "");
}

void ScheduleDumper::SVG_dumper::DrawRecScaled(int x1, int y1, int x2, int y2, const Stroke& stroke,
                                               const Color& fill,
                                               const std::vector<std::string>& classes,
                                               const std::string& id) {
  DrawRec(static_cast<double>(x1) * sx_, static_cast<double>(y1) * sy_ + kHeader,
          static_cast<double>(x2) * sx_, static_cast<double>(y2) * sy_ + kHeader, stroke, fill,
          classes, id);
}

void ScheduleDumper::DrawGrid() {
  svg_->DrawRec(0, 0, svg_->size_.first, svg_->size_.second, Stroke{1, kBlack}, Color::None(), {},
                "");
  const auto header = [&](const Unit& unit) {
    // The units visited are those LayOutColumns gave a column, under the same filters; a unit
    // visited only here would make at() throw.
    const int x = unit_x_.at(unit);
    svg_->DrawRecScaledX(x, 0, x + kColumn, 100, Stroke{1, kBlack}, svg_->header_color_);
    svg_->DrawTextScaledX(x + kHalfColumn, 50, HeaderPrefix(unit.type) + std::to_string(unit.index),
                          kBlack);
    svg_->DrawRecScaledX(x, 100, x + kColumn, static_cast<int>(svg_->size_.second),
                         Stroke{1, kBlack}, Color::None());
  };
  ForEachUnit(arch_, Module::LOAD_TILE, header);
  ForEachUnit(arch_, Module::ACTIVATION, [&](const Unit& act) {
    ForEachUnit(arch_, Module::CONVOLUTION, [&](const Unit& conv) {
      if (ConvBelongsTo(arch_, conv, act)) header(conv);
    });
    ForEachUnit(arch_, Module::DW_CONVOLUTION, [&](const Unit& dw) {
      if (ConvBelongsTo(arch_, dw, act)) header(dw);
    });
    header(act);
  });
  ForEachUnit(arch_, Module::STORE_TILE, header);
  ForEachUnit(arch_, Module::LOAD_WEIGHT, header);
}

// The box runs from the leftmost to the rightmost member and covers the columns in between:
// members at 8192 and 16384 give 8192 to 20480. Its time range is taken from the first member
// alone.
void ScheduleDumper::DrawICGroup(const std::vector<InstrId>& ids, int type) {
  if (ids.empty()) return;
  int x1 = std::numeric_limits<int>::max();
  int x2 = std::numeric_limits<int>::min();
  for (InstrId id : ids) {
    const int x = unit_x_.at(units_.at(id));
    x1 = std::min(x1, x);
    x2 = std::max(x2, x + kColumn);
  }
  const Span& span = spans_.at(ids.at(0));
  svg_->DrawRecScaled(x1, static_cast<int>(span.start), x2, static_cast<int>(span.end),
                      Stroke{2, ic_type_col().at(type)}, Color{255, 200, 200}, {}, "");
}

// Spans the columns as DrawICGroup does, but the time range covers all members: spans 10 to 40 and
// 25 to 60 give 10 to 60.
void ScheduleDumper::DrawSuperConv(const std::vector<InstrId>& ids, bool outlined) {
  if (ids.empty()) return;
  int x1 = std::numeric_limits<int>::max();
  int x2 = std::numeric_limits<int>::min();
  int64_t start = std::numeric_limits<int64_t>::max();
  int64_t end = std::numeric_limits<int64_t>::min();
  for (InstrId id : ids) {
    const int x = unit_x_.at(units_.at(id));
    x1 = std::min(x1, x);
    x2 = std::max(x2, x + kColumn);
    const Span& span = spans_.at(id);
    start = std::min(start, span.start);
    end = std::max(end, span.end);
  }
  const Stroke stroke = outlined ? Stroke{3, kGreen} : Stroke{2, kLime};
  // Outlined groups have no fill, so the boxes drawn before them show through; the others cover
  // what lies beneath.
  const Color fill = outlined ? Color::None() : Color{207, 232, 223};
  svg_->DrawRecScaled(x1, static_cast<int>(start), x2, static_cast<int>(end), stroke, fill, {}, "");
}

// The pointer aims into unit_x_, which is filled only during construction, so it stays valid. An
// id missing from units_ throws; null is just for a known unit without a column.
const int* ScheduleDumper::ColumnOf(InstrId id) const {
  auto it = unit_x_.find(units_.at(id));
  return it == unit_x_.end() ? nullptr : &it->second;
}

void ScheduleDumper::DrawInstr(InstrId id) {
  const instructions::InstructionVariant& instr = code_.instructions.at(id).first;
  // Leaves before the units_ and spans_ lookups, so a merge needs no entry there.
  if (std::holds_alternative<instructions::MergeSubTiles>(instr)) return;
  const Unit unit = units_.at(id);
  const Span& span = spans_.at(id);
  const int* column = ColumnOf(id);
  if (column == nullptr) return;  // a unit without a column (PERMUTATOR)
  const int x = *column;

  std::vector<std::string> classes{schedule::to_string(id)};
  // The neighbours' ids are classes too, so looking up one id finds the instruction and those
  // directly linked to it. 2.0007 with the single neighbour 2.0009 gets the classes 2.0007, 2.0009
  // and instr. at() needs an entry in both tables, even if its set is empty.
  for (InstrId s : successors_.at(id)) classes.push_back(schedule::to_string(s));
  for (InstrId p : predecessors_.at(id)) classes.push_back(schedule::to_string(p));
  classes.push_back("instr");
  const std::string text = schedule::to_string(id);
  const int start = static_cast<int>(span.start);
  const int end = static_cast<int>(span.end);
  const Stroke stroke{1, kBlack};

  if (std::holds_alternative<instructions::Convolution>(instr)) {
    svg_->DrawRecScaled(x, start, x + kHalfColumn, end, stroke, kOrange, classes, text);
    svg_->DrawRecScaled(x + kHalfColumn, start, x + kColumn, end, stroke, PaletteOf(id), classes,
                        text);
  } else if (std::holds_alternative<instructions::LoadWeight>(instr)) {
    svg_->DrawRecScaled(x, start, x + kColumn, end, stroke, kBlue, classes, text);
  } else if (instructions::ModuleType(instr) == Module::ACTIVATION) {
    svg_->DrawRecScaled(x, start, x + kColumn, end, stroke,
                        instructions::IsAct(instr) ? kAqua : kBrown, classes, text);
  } else {
    svg_->DrawRecScaled(x, start, x + kColumn, end, stroke, kSilver, classes, text);
  }

  // The trace has no other source: an instruction is recorded exactly when it is drawn, so the
  // early returns above keep it out of both.
  tracer_.RecordStart(unit.type, unit, id, start, instructions::GetBatchIndex(instr) + 3, 0);
  tracer_.RecordEnd(unit.type, unit, id, end);
}

void ScheduleDumper::DrawInstrId(InstrId id) {
  if (IsMerge(id)) return;
  const int* column = ColumnOf(id);
  const Span& span = spans_.at(id);
  if (column == nullptr) return;
  // Half the duration, at most 120 cycles, keeps the label inside short boxes and near the top of
  // long ones: a span of 100 to 140 puts it at cycle 120, one of 100 to 1100 at cycle 220.
  const int64_t offset = std::min<int64_t>((span.end - span.start) / 2, 120);
  const std::string label = std::to_string(span.start) + "/" + schedule::to_string(id);
  const int y = static_cast<int>(static_cast<double>(span.start + offset) * svg_->sy_ + kHeader);
  svg_->DrawTextScaledX(*column + kHalfColumn, y, label, kBlack);
}

void ScheduleDumper::DrawLink(InstrId from, InstrId to) {
  // Links touching an instruction that is not drawn are left out with it.
  if (IsMerge(from) || IsMerge(to)) return;
  // Comes after the merge test, since ColumnOf throws for an id without a unit.
  const int* from_column = ColumnOf(from);
  const int* to_column = ColumnOf(to);
  if (from_column == nullptr || to_column == nullptr) return;
  const int y1 = static_cast<int>(spans_.at(from).end);
  const int y2 = static_cast<int>(spans_.at(to).start);
  int xf = *from_column;
  int xt = *to_column;
  // Joins the facing edges: from column 4096 to column 12288 the line runs from 8192 to 12288. In
  // the other direction, or within one column, it starts at the source's left edge and ends at the
  // target's right edge.
  if (xf < xt) {
    xf += kColumn;
  } else {
    xt += kColumn;
  }
  const instructions::InstructionVariant& instr = code_.instructions.at(from).first;
  Color color = kRed;
  if (std::holds_alternative<instructions::LoadWeight>(instr)) {
    color = kBlue;
  } else if (std::holds_alternative<instructions::Convolution>(instr) ||
             std::holds_alternative<instructions::DWConvolution>(instr)) {
    color = kOrange;
  }
  // The page's style gives link zero opacity, so the line is present but unseen until that style
  // changes; the two ids let it be found from either end.
  svg_->DrawLineScaled(xf, y1, xt, y2, Stroke{1, color},
                       {schedule::to_string(from), schedule::to_string(to), "link"});
}

void ScheduleDumper::DrawLiveRange(XBuf buffer, Span span) {
  const Memory memory = buffer::BufType(buffer);
  // Spill buffers live in DDR, which has no area on the chart.
  if (memory == Memory::DDR_MEM) return;
  const int start = static_cast<int>(span.start);
  const int end = static_cast<int>(span.end);

  if (memory == Memory::ACC_MEM) {
    const PhysicalBuffer& p = allocation_->at(buffer);
    int x1 = 0;
    auto acc = acc_x_.find(p.offset);
    // An offset at the start of a region can be found directly; others are shifted down to the act
    // unit's index: with 12 region bits, 5000 gives 1. Either way the box starts at the column's
    // left edge, whatever the offset within the region.
    if (acc != acc_x_.end()) {
      x1 = acc->second;
    } else {
      // The column of the act unit whose accumulator region holds the offset.
      const int region_bits = Log2Ceil(arch_.acc_mem_size_per_act);
      auto act = unit_x_.find(Unit{Module::ACTIVATION, p.offset >> region_bits});
      if (p.offset < 0 || act == unit_x_.end()) return;
      x1 = act->second;
    }
    svg_->DrawRecScaled(x1, start, x1 + 4 * p.size, end, Stroke{1, kOrange}, kYellow, {}, "");
    return;
  }

  auto placed = allocation_->find(buffer);
  if (placed == allocation_->end()) {
    // Unplaced: a 30-cycle marker across the page at the start of its life.
    svg_->DrawRecScaled(0, start, static_cast<int>(3840 / svg_->sx_), start + 30, Stroke{1, kRed},
                        kBlack, {}, "");
    return;
  }
  const PhysicalBuffer& p = placed->second;
  Color fill = solution_violations_->count(buffer) != 0 ? kRed : kYellow;
  // Each placed buffer that gets here needs an entry, though its list may be empty: the size test
  // guards the access to the first element.
  const std::vector<InstrId>& producers = producers_->at(buffer);
  if (producers.size() == 1 &&
      std::holds_alternative<instructions::LoadTile>(code_.instructions.at(producers[0]).first)) {
    fill = kGreen;
  }
  // One chart unit per unit of offset: offset 1024 and size 512 in DATA give 1024 to 1536.
  // memory_x_ holds only DATA and WEIGHT, so a placement in another memory throws.
  const int x1 = memory_x_.at(p.mem) + p.offset;
  svg_->DrawRecScaled(x1, start, x1 + p.size, end, Stroke{1, kOrange}, fill, {}, "");
}

}  // namespace nyra::compile::schedule
