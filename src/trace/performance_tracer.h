// The Paraver trace writer: records per execution unit which instruction ran when, and writes
// the records as a Paraver trace (name.trace.prv) with its names file (name.trace.row).
// Header-only and free of main-library symbols: the simulator plug-ins compile it over their own
// instruction, unit and unit-kind types.
#pragma once

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

// The names a tracer writes for its nodes (modules) and CPUs (units). By default the module's
// and the unit's own stream printers, found by argument-dependent lookup; an instantiation whose
// types print differently defines its own performance_tracer_labels<Unit, Module> next to them
// (as trace/instr_tracer.h does for the compiler's units).
template <typename UnitT, typename ModuleT>
struct performance_tracer_labels {
  static std::string NodeName(ModuleT module) {
    std::ostringstream os;
    os << module;
    return os.str();
  }
  static std::string CpuName(const UnitT& unit) {
    std::ostringstream os;
    os << unit;
    return os.str();
  }
};

// The calendar time a dump is stamped with; the local time by default.
using performance_tracer_clock = std::function<std::tm()>;

inline std::tm PerformanceTracerLocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// Opens `path` for writing (truncating); a file that cannot be opened is reported and left out,
// the trace being a debug aid that must not stop its caller.
inline std::ofstream OpenTraceFile(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  if (!out) LOG(WARNING) << "Couldn't open " << path.string() << " for writing";
  return out;
}

// "day/month/year" of the century, without zero fill: 5/3/27.
inline void WriteTraceDate(std::ostream& os, const std::tm& t) {
  os << t.tm_mday << "/" << (t.tm_mon + 1) << "/" << (t.tm_year % 100);
}

// Resource model: modules are nodes, units their CPUs. Process model: applications chosen by the
// caller, each one task with one thread per unit.
template <typename InstrIdT, typename UnitT, typename ModuleT>
class performance_tracer {
 public:
  struct Trace {
    int app;
    int start;
    int end;
    int data_latency;  // kept for the callers, never written
    int state;
  };

  explicit performance_tracer(std::string name,
                              performance_tracer_clock clock = PerformanceTracerLocalTime)
      : name_(std::move(name)), clock_(std::move(clock)) {}

  // Forgets every record, unit and module; the name and the highest application stay.
  void Reset() { traces_.clear(); }

  void AddUnit(ModuleT module, UnitT unit) { traces_[module][unit]; }

  void RecordStart(ModuleT module, UnitT unit, InstrIdT id, int start, int state, int app) {
    max_app_ = std::max(max_app_, app);
    traces_[module][unit].emplace_back(std::move(id), Trace{app, start, start, start, state});
  }

  // RecordStart, RecordEnd and RecordDataLatency of one instruction in one call: the unit's
  // records are found once.
  void Record(ModuleT module, UnitT unit, InstrIdT id, int start, int end, int data_latency,
              int state, int app) {
    max_app_ = std::max(max_app_, app);
    traces_[module][unit].emplace_back(std::move(id), Trace{app, start, end, data_latency, state});
  }

  // Completes the unit's latest record, whichever instruction it belongs to; a unit without a
  // record is left alone.
  void RecordEnd(ModuleT module, UnitT unit, InstrIdT /*id*/, int end) {
    Trace* last = LastRecord(module, unit);
    if (last == nullptr) return;
    last->end = end;
    last->data_latency = end;
  }

  void RecordDataLatency(ModuleT module, UnitT unit, InstrIdT /*id*/, int time) {
    Trace* last = LastRecord(module, unit);
    if (last == nullptr) return;
    last->data_latency = time;
  }

  // Writes dir/name.trace.prv and dir/name.trace.row; `end_time` is the trace's duration.
  void Dump(const std::filesystem::path& dir, int end_time) const {
    std::ofstream prv = OpenTraceFile(dir / (name_ + ".trace.prv"));
    std::ofstream row = OpenTraceFile(dir / (name_ + ".trace.row"));
    const std::tm now = clock_();

    using Labels = performance_tracer_labels<UnitT, ModuleT>;
    // Modules by node name; modules sharing a name keep their value order.
    std::vector<std::pair<std::string, const UnitMap*>> modules;
    for (const auto& entry : traces_)
      modules.emplace_back(Labels::NodeName(entry.first), &entry.second);
    std::stable_sort(modules.begin(), modules.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::size_t cpus = 0;
    for (const auto& module : modules) cpus += module.second->size();

    prv << "#Paraver (";
    WriteTraceDate(prv, now);
    prv << " at 12:00):" << end_time << ":" << modules.size() << "(";
    for (std::size_t i = 0; i < modules.size(); ++i) {
      if (i > 0) prv << ",";
      prv << modules[i].second->size();
    }
    prv << "):" << (max_app_ + 1);
    for (int app = 0; app <= max_app_; ++app) prv << ":1(" << cpus << ":1)";
    prv << "\n";

    row << "LEVEL CPU     SIZE " << cpus << "\n";
    std::size_t cpu = 0;
    for (const auto& module : modules) {
      for (const auto& [unit, records] : *module.second) {
        ++cpu;
        row << Labels::CpuName(unit) << "\n";
        for (const auto& record : records) {
          const Trace& t = record.second;
          prv << "1:" << cpu << ":" << (t.app + 1) << ":1:" << cpu << ":" << t.start << ":" << t.end
              << ":" << t.state << "\n";
        }
      }
    }
    row << "\n";
    row << "LEVEL NODE     SIZE " << modules.size() << "\n";
    for (const auto& module : modules) row << module.first << "\n";
  }

 private:
  using UnitMap = std::map<UnitT, std::vector<std::pair<InstrIdT, Trace>>>;

  Trace* LastRecord(ModuleT module, const UnitT& unit) {
    auto m = traces_.find(module);
    if (m == traces_.end()) return nullptr;
    auto u = m->second.find(unit);
    if (u == m->second.end() || u->second.empty()) return nullptr;
    return &u->second.back().second;
  }

  int max_app_ = 0;
  std::string name_;
  std::map<ModuleT, UnitMap> traces_;
  performance_tracer_clock clock_;
};
