// Debug output of one finished schedule for the people who tune the scheduler: an HTML page with
// a stacked SVG chart (one column per unit, time running down), a memory-bank dialog and a
// script, plus the schedule's Paraver trace. No compile path builds one; a caller that wants a
// dump constructs it from a finished schedule and calls Dump.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/arch.h"
#include "trace/instr_tracer.h"
#include "trace/svg_document.h"
#include "virtual/buffers.h"
#include "virtual/code.h"
#include "virtual/instr_id.h"
#include "virtual/memory.h"
#include "virtual/scheduling/span.h"
#include "virtual/units.h"

namespace nyra::compile::schedule {

// The page's script, written into every page unchanged.
extern const std::string svg_dump_script;

// "high.low", the low half zero-padded to four digits (2.0007, 2.123456): the text of an
// instruction everywhere on the page. Unlike instructions::to_string, which does not pad; an
// unqualified call finds both, so callers write schedule::to_string.
std::string to_string(instructions::InstrId id);

// Every input but the name is borrowed: the caller keeps them alive and unchanged until Dump
// returns. Call order: construct, optionally WithBufferMapping and WithAllocation, then Dump.
// Lookups of missing entries throw std::out_of_range out of Dump, leaving the page incomplete.
class ScheduleDumper {
 public:
  using InstrId = instructions::InstrId;
  using XBuf = buffer::XBuf;
  using Code = instructions::CodeEmitter<instructions::InstructionVariant>;
  using DependencyTable = std::unordered_map<InstrId, std::set<InstrId>>;
  using SuperConvList = std::vector<std::pair<std::vector<InstrId>, bool>>;
  using ICGroupList = std::vector<std::pair<int, const std::vector<InstrId>*>>;
  using BankTable = std::map<InstrId, int>;

  // The SVG document of the layer being drawn, the page size and the chart's scale factors.
  class SVG_dumper {
   public:
    using Stroke = svg::Stroke;
    using Color = svg::Color;

    explicit SVG_dumper(std::string name);

    // Primitives in page pixels, or with x in chart units (ScaledX) or both coordinates in
    // chart units and cycles (Scaled: cycle c lies at c * sy_ + 100 pixels).
    void DrawText(double x, double y, const std::string& text, const Color& color);
    void DrawTextScaledX(int x, int y, const std::string& text, const Color& color);
    void DrawLine(double x1, double y1, double x2, double y2, const Stroke& stroke,
                  const std::vector<std::string>& classes);
    void DrawLineScaled(int x1, int y1, int x2, int y2, const Stroke& stroke,
                        const std::vector<std::string>& classes);
    void DrawRec(double x1, double y1, double x2, double y2, const Stroke& stroke,
                 const Color& fill, const std::vector<std::string>& classes, const std::string& id);
    void DrawRecScaledX(int x1, int y1, int x2, int y2, const Stroke& stroke, const Color& fill);
    void DrawRecScaled(int x1, int y1, int x2, int y2, const Stroke& stroke, const Color& fill,
                       const std::vector<std::string>& classes, const std::string& id);

    std::pair<double, double> size_{1920, 15360};
    svg::Document doc_;
    std::string name_;
    double sx_ = 1;  // chart units to pixels
    double sy_ = 1;  // cycles to pixels
    Color header_color_{129, 161, 193};
  };

  // `clock` stamps the trace (the local time unless a test fixes it).
  ScheduleDumper(const std::string& name, const Arch& arch, const Code& code,
                 const DependencyTable& successors, const DependencyTable& predecessors,
                 const SuperConvList& super_convs, const ICGroupList& ic_groups,
                 const std::unordered_map<InstrId, Span>& spans,
                 const std::map<InstrId, Unit>& units,
                 performance_tracer_clock clock = PerformanceTracerLocalTime);
  ScheduleDumper(const ScheduleDumper&) = delete;
  ScheduleDumper& operator=(const ScheduleDumper&) = delete;
  ~ScheduleDumper();

  // Banks per instruction: weight read, weight written, data read, data written, accumulator
  // read, accumulator updated.
  void WithBufferMapping(const BankTable& rw, const BankTable& ww, const BankTable& rd,
                         const BankTable& wd, const BankTable& ra, const BankTable& ua);
  void WithAllocation(const std::map<XBuf, Span>& live_ranges,
                      const std::map<XBuf, PhysicalBuffer>& allocation,
                      const std::set<XBuf>& violations,
                      const std::map<XBuf, std::vector<InstrId>>& producers,
                      const std::map<XBuf, std::vector<InstrId>>& consumers);

  // Writes name.html, then the trace (stem: the name's last component + ".schedule") into the
  // name's directory. A page that cannot be opened is reported and nothing is written.
  void Dump();
  void DumpBanksDialog(std::ostream& os) const;
  void DumpInstrBanks(std::ostream& os) const;
  // Empties the tracer, so that every Dump writes each record once.
  void InitTracer();

  // The chart (see the column layout in the constructor).
  void DrawGrid();
  void DrawICGroup(const std::vector<InstrId>& ids, int type);
  void DrawSuperConv(const std::vector<InstrId>& ids, bool outlined);
  void DrawInstr(InstrId id);
  void DrawLink(InstrId from, InstrId to);
  void DrawLiveRange(XBuf buffer, Span span);
  void DrawInstrId(InstrId id);

  std::string name_;
  std::unique_ptr<SVG_dumper> svg_;
  const Arch& arch_;
  const Code& code_;
  const DependencyTable& successors_;
  const DependencyTable& predecessors_;
  const SuperConvList& super_convs_;
  const ICGroupList& ic_groups_;
  const std::unordered_map<InstrId, Span>& spans_;
  const std::map<InstrId, Unit>& units_;
  const BankTable* rw_banks_ = nullptr;
  const BankTable* ww_banks_ = nullptr;
  const BankTable* rd_banks_ = nullptr;
  const BankTable* wd_banks_ = nullptr;
  const BankTable* ra_banks_ = nullptr;
  const BankTable* ua_banks_ = nullptr;
  const std::map<XBuf, Span>* live_ranges_ = nullptr;
  const std::map<XBuf, PhysicalBuffer>* allocation_ = nullptr;
  const std::set<XBuf>* solution_violations_ = nullptr;
  const std::map<XBuf, std::vector<InstrId>>* producers_ = nullptr;
  const std::map<XBuf, std::vector<InstrId>>* consumers_ = nullptr;
  // Column tables, in chart units: the live-range areas of DATA and WEIGHT memory, the column
  // of the act unit owning each accumulator region (by region start), and each unit's column.
  std::map<Memory, int> memory_x_;
  std::map<int, int> acc_x_;
  std::map<Unit, int> unit_x_;
  InstrTracer tracer_;

 private:
  void LayOutColumns();
  // Writes the document as layer n and empties it.
  void WriteLayer(std::ostream& os, int n, bool interactive, bool hidden);
  // The column of a unit, or null for a unit without one (PERMUTATOR, MERGE).
  const int* ColumnOf(InstrId id) const;
  // Whether the instruction is a MergeSubTiles (never drawn).
  bool IsMerge(InstrId id) const;
  int64_t EndTime() const;
};

}  // namespace nyra::compile::schedule
