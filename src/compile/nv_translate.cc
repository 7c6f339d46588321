// Translation of compiled functions into artifacts. Each call opens the architecture's
// translator plug-in once; every encoder lives for one subgraph and is destroyed before the
// plug-in is closed, also when an encoder throws.
#include "compile/nv_translate.h"

#include <glog/logging.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "artifact/artifact.h"
#include "artifact/translated_function.h"
#include "ip_translate/ip_translate_api.h"

namespace nyra::compile {
namespace {

// Enters the quantisation of every external area not yet in `qtz_map` and returns the
// areas as the IP artifact stores them.
std::vector<axo::IoArea> IpAreas(const std::string& function_name, const std::vector<IoArea>& areas,
                                 execute::QtzMap& qtz_map) {
  std::vector<axo::IoArea> result;
  result.reserve(areas.size());
  for (const IoArea& area : areas) {
    // try_emplace leaves an existing entry alone, so the order of the calls decides: when
    // sub-functions 0 and 1 both list index 5, the quantisation from sub-function 0 stays.
    // Internal areas skip the map but still reach the returned list.
    if (!area.is_internal) qtz_map.try_emplace({function_name, area.idx}, area.qtz_info);
    result.push_back(ToAxoIoArea(area));
  }
  return result;
}

}  // namespace

std::vector<std::uint8_t> ToIP(const std::string& arch,
                               const std::map<std::string, FuncLow>& functions, const CCfg& cfg) {
  IpArtifactHeader header;
  header.target = cfg.target;
  // For other targets the two simulator fields keep the header's defaults.
  if (header.target == ExecutionTarget::VerilatorSimulator) {
    header.verilator_sim_arch = cfg.verilator_sim_arch;
    header.sim_freq_mhz = cfg.sim_freq_mhz;
  }
  header.batch_cutting_factor = cfg.batch_cutting_factor;
  header.arch = arch;

  TranslatorLib translator_lib(GetTranslatorLibVersion(arch));
  std::map<std::string, axo::Function> ip_functions;
  execute::QtzMap qtz_map;
  for (const auto& [name, function] : functions) {
    // The entry is made before the sub-function loop, so a function without sub-functions still
    // reaches the artifact with its parameters and identities.
    axo::Function& ip_function = ip_functions[name];
    ip_function.params = function.params;
    int number = 0;  // sub-function number, from 0 in every function
    for (const SubFuncLow& sub : function.subfunctions) {
      axo::Function::SubFunction ip_sub;
      ip_sub.inputs = IpAreas(name, sub.io.inputs, qtz_map);
      ip_sub.outputs = IpAreas(name, sub.io.outputs, qtz_map);
      {
        std::unique_ptr<TranslatorEncoder> encoder = translator_lib.CreateTranslator(arch);
        const bool dump_instr_label = cfg.dump_instr_label;
        const std::string dump_instr_path = cfg.dump_instr_path;
        ip_sub.code = encoder->EncodeIp(arch, sub.program, sub.buffers, sub.units, number, name,
                                        dump_instr_label, dump_instr_path);
      }
      ip_sub.spill_size = sub.spill_size;
      ip_function.subfunctions.push_back(std::move(ip_sub));
      // Counts positions in the list and does not look at sub.index, which SimArtifactWriter uses
      // as its key.
      ++number;
    }
    ip_function.identities.insert(ip_function.identities.end(), function.identities.begin(),
                                  function.identities.end());
  }
  return WriteIpArtifact(header, ip_functions, qtz_map);
}

namespace {

// Writes each sub-function into the artifact as soon as it is encoded and frees its records;
// with a `Functions` that is not const, also the sub-function's code, placements and units.
template <typename Functions>
std::vector<std::uint8_t> WriteSim(const std::string& arch, Functions& functions, const CCfg& cfg) {
  TranslatorLib translator_lib(GetTranslatorLibVersion(arch));
  // The stream is told the number of functions here and the number of sub-functions in
  // BeginFunction, before any of them is encoded, so the loops below must deliver exactly those
  // counts.
  SimArtifactStream stream(cfg.sim_freq_mhz, cfg.batch_cutting_factor, arch, functions.size());
  for (auto& [name, function] : functions) {
    stream.BeginFunction(name, function.subfunctions.size());
    for (auto& sub : function.subfunctions) {
      SimulatorFunctionSerDes::SubFunction sim_sub;
      sim_sub.io = sub.io;
      sim_sub.spill_size = sub.spill_size;
      {
        std::unique_ptr<TranslatorEncoder> encoder = translator_lib.CreateTranslator(arch);
        sim_sub.instructions = encoder->EncodeSim(arch, sub.program, sub.buffers, sub.units);
      }
      // Swapping with an empty temporary releases the storage at the end of each statement, where
      // clear() could keep a vector's capacity. It must come after EncodeSim, which reads all
      // three members, and it comes before AddSubFunction so that the code is gone when the stream
      // grows by this record.
      if constexpr (!std::is_const_v<Functions>) {
        decltype(sub.program)().swap(sub.program);
        decltype(sub.buffers)().swap(sub.buffers);
        decltype(sub.units)().swap(sub.units);
      }
      stream.AddSubFunction(sim_sub);
    }
    stream.EndFunction(function.params, function.identities);
  }
  return stream.Take();
}

}  // namespace

std::vector<std::uint8_t> ToSim(const std::string& arch,
                                const std::map<std::string, FuncLow>& functions, const CCfg& cfg) {
  // `Functions` is deduced as a const map here, so the freeing branch is compiled out and the
  // caller's functions stay intact.
  return WriteSim(arch, functions, cfg);
}

std::vector<std::uint8_t> ToSim(const std::string& arch, std::map<std::string, FuncLow>&& functions,
                                const CCfg& cfg) {
  // Taking the map into a local lets WriteSim deduce a type that is not const, and destroys what
  // is left of the functions on return or on a throw.
  std::map<std::string, FuncLow> owned = std::move(functions);
  return WriteSim(arch, owned, cfg);
}

SimArtifactWriter::SimArtifactWriter(std::string arch, const CCfg& cfg)
    : arch_(std::move(arch)),
      sim_freq_mhz_(cfg.sim_freq_mhz),
      batch_cutting_factor_(cfg.batch_cutting_factor) {}

// Defined here because the header only declares TranslatorLib, and the unique_ptr needs the
// complete type to delete it.
SimArtifactWriter::~SimArtifactWriter() = default;

void SimArtifactWriter::Add(const std::string& function, const SubFuncLow& sub) {
  // Held through the whole encode, since the plug-in handle and `encoded_` are shared by the
  // calling threads.
  const std::lock_guard<std::mutex> lock(mutex_);
  // If opening throws, the pointer stays null and the next Add tries again.
  if (!translator_lib_) {
    translator_lib_ = std::make_unique<TranslatorLib>(GetTranslatorLibVersion(arch_));
  }
  SimulatorFunctionSerDes::SubFunction sim_sub;
  sim_sub.io = sub.io;
  sim_sub.spill_size = sub.spill_size;
  {
    std::unique_ptr<TranslatorEncoder> encoder = translator_lib_->CreateTranslator(arch_);
    sim_sub.instructions = encoder->EncodeSim(arch_, sub.program, sub.buffers, sub.units);
  }
  // Keyed by sub.index because tasks may finish in any order. Only the serialised bytes outlive
  // the call; an encoder that throws leaves no entry behind.
  const bool added =
      encoded_[function].emplace(sub.index, SimArtifactStream::SubFunctionBytes(sim_sub)).second;
  // A failed CHECK ends the process; it does not throw.
  CHECK(added) << "sub-function " << sub.index << " of " << function << " added twice";
}

std::vector<std::uint8_t> SimArtifactWriter::Write(
    const std::map<std::string, FuncLow>& functions) {
  const std::lock_guard<std::mutex> lock(mutex_);
  SimArtifactStream stream(sim_freq_mhz_, batch_cutting_factor_, arch_, functions.size());
  for (const auto& [name, function] : functions) {
    stream.BeginFunction(name, function.subfunctions.size());
    // Creates an empty map for a function that had no Add, which is fine as long as the function
    // lists no sub-functions.
    std::map<std::int32_t, std::vector<std::uint8_t>>& encoded = encoded_[name];
    // The list in `functions` sets the order, not the Add calls: records added as 2, 0, 1 and
    // listed as 0, 1, 2 are written as 0, 1, 2.
    for (const SubFuncLow& sub : function.subfunctions) {
      const auto found = encoded.find(sub.index);
      CHECK(found != encoded.end())
          << "sub-function " << sub.index << " of " << name << " was never encoded";
      stream.AddSubFunctionBytes(std::move(found->second));
      // Dropping the entry keeps the writer from holding bytes already handed to the stream. It
      // also means that an index listed twice in one function fails the CHECK above.
      encoded.erase(found);
    }
    stream.EndFunction(function.params, function.identities);
  }
  // Records that `functions` did not name are discarded here, so a later Write needs its
  // sub-functions added again.
  encoded_.clear();
  return stream.Take();
}

std::vector<std::uint8_t> ToEmpty(const std::map<std::string, FuncLow>& functions) {
  if (functions.empty()) {
    throw std::invalid_argument(
        "The Empty artifact needs a compiled function with an identity, but no function was "
        "compiled");
  }
  // The map is sorted by name, so of functions "b" and "a" the identity comes from "a", whatever
  // the order of insertion. The check for an empty map has to come first, as begin() could not be
  // dereferenced otherwise.
  const auto& [name, function] = *functions.begin();
  if (function.identities.empty()) {
    throw std::invalid_argument("The Empty artifact needs an identity, but function '" + name +
                                "' has none");
  }
  return WriteEmptyArtifact(function.identities.front());
}

}  // namespace nyra::compile
