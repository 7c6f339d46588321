// The writers of the IP, VerilatorSimulator, Simulator and Empty artifacts: compiled functions
// are encoded through the translator plug-in of the architecture, one encoder per compiled
// subgraph, and written with the artifact writers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/ccfg.h"
#include "virtual/code/func_low.h"

namespace nyra {
class TranslatorLib;
}  // namespace nyra

namespace nyra::compile {

// The IP or VerilatorSimulator artifact (or, for an Empty-target compile that produced code,
// the same layout led by Empty): the configured target, the two Verilator values for
// VerilatorSimulator, batch_cutting_factor, `arch`, the functions with one IP image per
// compiled subgraph (EncodeIp, sub-function numbers counted from 0 in every function) and the
// quantisation map of the external areas, where the first sub-function listing an area wins
// (inputs before outputs). An `arch` that gives no architecture throws
// std::runtime_error; an encoder's exception leaves with no artifact.
std::vector<std::uint8_t> ToIP(const std::string& arch,
                               const std::map<std::string, FuncLow>& functions, const CCfg& cfg);

// The Simulator artifact, led by Simulator also for a SimulatorBf16 compile: sim_freq_mhz,
// batch_cutting_factor, `arch` and the functions with the per-unit records of EncodeSim for
// every compiled subgraph.
std::vector<std::uint8_t> ToSim(const std::string& arch,
                                const std::map<std::string, FuncLow>& functions, const CCfg& cfg);
// The same artifact from functions the call consumes: each sub-function's code is freed once it
// is encoded, so the compile's peak is not the code and its records together.
std::vector<std::uint8_t> ToSim(const std::string& arch, std::map<std::string, FuncLow>&& functions,
                                const CCfg& cfg);

// The Simulator artifact of a compile whose sub-functions are encoded one by one as their
// tasks finish, so that no sub-function's code waits for the others: Add encodes a record and
// keeps only its bytes (callers may add from several threads; encodes run one at a time), and
// Write gives the bytes ToSim gives for the same functions. `functions` holds the parameters
// and identities, and per function the indices of the records that were added; each added
// record is written under its function in ascending index, and a record named by `functions`
// but never added is an internal fault. The translator plug-in is opened by the first Add.
class SimArtifactWriter {
 public:
  SimArtifactWriter(std::string arch, const CCfg& cfg);
  ~SimArtifactWriter();
  SimArtifactWriter(const SimArtifactWriter&) = delete;
  SimArtifactWriter& operator=(const SimArtifactWriter&) = delete;

  void Add(const std::string& function, const SubFuncLow& sub);
  std::vector<std::uint8_t> Write(const std::map<std::string, FuncLow>& functions);

 private:
  std::string arch_;
  std::int32_t sim_freq_mhz_ = 0;
  std::int32_t batch_cutting_factor_ = 0;
  std::mutex mutex_;
  std::unique_ptr<TranslatorLib> translator_lib_;
  // Per function, per sub-function index, its serialised record.
  std::map<std::string, std::map<std::int32_t, std::vector<std::uint8_t>>> encoded_;
};

// The Empty artifact: the first identity of the first function in name order. A map without
// functions, or a first function without identities, throws std::invalid_argument.
std::vector<std::uint8_t> ToEmpty(const std::map<std::string, FuncLow>& functions);

}  // namespace nyra::compile
