// The buffer liveness trace: when each copy of a buffer is live in which bank of which memory,
// written as a Paraver trace (name.trace.prv, name.trace.row). Copies are CPUs and threads,
// banks are tasks, memories are nodes, so Paraver shows one row per copy grouped by bank.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "trace/performance_tracer.h"
#include "virtual/memory.h"

namespace nyra::compile {

// The trace's memory names: "DATA_M", "WEIGHT_M", "CODE_M", "ACC_M", "DDR_DATA_M", and "???" for
// a value outside the enum. (The sync printer of virtual/memory.h writes other names.)
std::ostream& operator<<(std::ostream& os, Memory m);

}  // namespace nyra::compile

// InstanceT has `id` (printable) and `dup` (an unsigned number) and is ordered; LocationT is a
// tuple (memory, bank); ModuleT prints its node name. The fourth argument carries no behaviour.
template <typename InstanceT, typename LocationT, typename ModuleT, bool kUnused>
class performance_tracer_live {
 public:
  struct Trace {
    int app;
    int start;
    int end;
    int data_latency;  // kept for the callers, never written
  };
  using StateOf = std::optional<std::function<std::size_t(InstanceT)>>;

  explicit performance_tracer_live(std::string name,
                                   performance_tracer_clock clock = PerformanceTracerLocalTime)
      : name_(std::move(name)), clock_(std::move(clock)) {}

  // Forgets every record, location and module; the name and the highest application stay.
  void Reset() { traces_.clear(); }

  void AddUnit(ModuleT module, LocationT location) { traces_[module][location]; }

  // Opens (or reopens, replacing the interval) the copy's record at the location.
  void RecordStart(ModuleT module, LocationT location, InstanceT instance, int start, int app) {
    max_app_ = std::max(max_app_, app);
    traces_[module][location][instance] = Trace{app, start, start, 0};
  }

  void RecordEnd(ModuleT module, LocationT location, InstanceT instance, int end) {
    Trace& t = traces_[module][location][instance];
    t.end = end;
    t.data_latency = end;
  }

  void RecordDataLatency(ModuleT module, LocationT location, InstanceT instance, int time) {
    traces_[module][location][instance].data_latency = time;
  }

  // Writes dir/name.trace.prv and dir/name.trace.row; `state_of` gives each copy's state value.
  // Throws std::bad_optional_access (no function) or std::bad_function_call (an empty one)
  // before any file is touched when there is a copy to write.
  void Dump(const std::filesystem::path& dir, int end_time, StateOf state_of) const {
    std::vector<std::pair<std::string, const LocationMap*>> modules;
    for (const auto& entry : traces_) {
      modules.emplace_back(Label(entry.first), &entry.second);
    }
    std::stable_sort(modules.begin(), modules.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    // Numbering in traversal order: modules by label, locations, then copies.
    std::map<LocationT, int> locationMap;
    std::vector<const InstanceMap*> tasks;  // by task number - 1
    std::vector<int> task_node;
    std::vector<std::size_t> node_cpus;
    for (std::size_t node = 0; node < modules.size(); ++node) {
      std::size_t cpus = 0;
      for (const auto& [location, instances] : *modules[node].second) {
        tasks.push_back(&instances);
        task_node.push_back(static_cast<int>(node + 1));
        locationMap[location] = static_cast<int>(tasks.size());
        cpus += instances.size();
      }
      node_cpus.push_back(cpus);
    }
    std::size_t total_cpus = 0;
    for (std::size_t c : node_cpus) total_cpus += c;
    if (total_cpus > 0) {
      const std::function<std::size_t(InstanceT)>& fn = state_of.value();
      if (!fn) throw std::bad_function_call();
    }

    std::ofstream prv = OpenTraceFile(dir / (name_ + ".trace.prv"));
    std::ofstream row = OpenTraceFile(dir / (name_ + ".trace.row"));
    const std::tm now = clock_();

    prv << "#Paraver (";
    WriteTraceDate(prv, now);
    prv << " at " << now.tm_hour << ":" << now.tm_min << "):" << end_time << ":" << modules.size()
        << "(";
    for (std::size_t i = 0; i < node_cpus.size(); ++i) {
      if (i > 0) prv << ",";
      prv << node_cpus[i];
    }
    prv << "):" << (max_app_ + 1);
    for (int app = 0; app <= max_app_; ++app) {
      prv << ":" << tasks.size() << "(";
      for (std::size_t task = 0; task < tasks.size(); ++task) {
        if (task > 0) prv << ",";
        prv << tasks[task]->size() << ":" << task_node[task];
      }
      prv << ")";
    }
    prv << "\n";

    row << "LEVEL CPU     SIZE " << total_cpus << "\n";
    std::size_t cpu = 0;
    for (std::size_t task = 0; task < tasks.size(); ++task) {
      int thread = 0;
      for (const auto& [instance, t] : *tasks[task]) {
        ++cpu;
        ++thread;
        row << instance.id << "|" << instance.dup << "\n";
        prv << "1:" << cpu << ":" << (t.app + 1) << ":" << (task + 1) << ":" << thread << ":"
            << t.start << ":" << t.end << ":" << (*state_of)(instance) << "\n";
      }
    }

    row << "\n";
    row << "LEVEL NODE     SIZE " << modules.size() << "\n";
    for (const auto& module : modules) row << module.first << "\n";

    row << "\n";
    row << "LEVEL TASK     SIZE " << tasks.size() << "\n";
    int i = 0;
    for (const auto& module : modules) {
      for (const auto& entry : *module.second) {
        const LocationT& location = entry.first;
        CHECK(++i == locationMap.at(location));
        row << "G" << std::get<0>(location) << std::get<1>(location) << "\n";
      }
    }
  }

 private:
  using InstanceMap = std::map<InstanceT, Trace>;
  using LocationMap = std::map<LocationT, InstanceMap>;

  static std::string Label(ModuleT module) {
    std::ostringstream os;
    os << module;
    return os.str();
  }

  int max_app_ = 0;
  std::string name_;
  std::map<ModuleT, LocationMap> traces_;
  performance_tracer_clock clock_;
};
