// Compiler driver: the internal compile pipeline and its per-subgraph tasks.
#include "compile/nv_compile_pipeline.h"

#include <glog/logging.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/user_error.h"
#include "compile/compile_inputs.h"
#include "compile/compile_pools.h"
#include "compile/compile_steps.h"
#include "compile/sigint_guard.h"
#include "ir/relations.h"
#include "virtual/bf16/brain_float_block_layout_padding.h"
#include "virtual/bf16/wide_pool_stages.h"
#include "virtual/code/pass_lower.h"
#include "virtual/code/pass_sync.h"
#include "virtual/code/subgraph_passes.h"
#include "virtual/graph/cut_graph.h"
#include "virtual/graph/cut_graph_legacy.h"
#include "virtual/graph/cut_graph_topological.h"
#include "virtual/graph/graph_cut_optimize.h"
#include "virtual/graph/parallel_subgraphs.h"
#include "virtual/parameter/pass_compute_parameters.h"
#include "virtual/scheduling/memory_refusal.h"
#include "virtual/scheduling/pass_schedule_2.h"
#include "virtual/scheduling/progress_bars.h"

namespace nyra::compile {
namespace {

using VirtualCode = instructions::CodeEmitter<instructions::InstructionVariant>;
using FunctionRecords = std::map<std::string, FuncLow>;

// What one subgraph task starts from.
struct SubFuncHigh {
  VirtualCode code;
  SubGraphIoArea io;
  int io_size = 0;  // bytes all I/O areas of the function take in external memory
};

using WorkItem = std::tuple<std::string, int, SubFuncHigh>;

// Gives the pages that freed blocks leave to the system. The scheduler's search threads free
// their working state in their own heaps, which the allocator keeps otherwise; the lowering and
// the sync pass that follow allocate in the task's heap, so without this the subgraph's peak
// holds the search's freed state as well.
void ReturnFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// Of a record handed to the sink, what the parameter placement still reads: the weight loads
// of wide-kernel columns (PassUpdateSubkernelParams), at the addresses the task gave them.
std::vector<sync::SyncInstruction> WideKernelLoads(const SubFuncLow& record) {
  std::vector<sync::SyncInstruction> loads;
  for (const sync::SyncInstruction& instruction : record.program) {
    const auto* load = std::get_if<instructions::LoadWeight>(&instruction.instruction);
    if (load != nullptr && load->wkm_idx != 0) loads.push_back(instruction);
  }
  return loads;
}

// Gives each wide-kernel column's weight load the address PassUpdateSubkernelParams gives it:
// the columns of one kernel lie one after the other, kernel-height blocks of channels x
// channels bytes each. An address past the 32-bit range stays as it is; the placement refuses
// it before any artifact is written.
void PlaceWideKernelLoads(SubFuncLow& record, const Arch& arch) {
  const int64_t block = int64_t{arch.channels} * arch.channels;
  for (sync::SyncInstruction& instruction : record.program) {
    auto* load = std::get_if<instructions::LoadWeight>(&instruction.instruction);
    if (load == nullptr || load->wkm_idx == 0) continue;
    const int64_t dst = load->buff_addr + (int64_t{load->wkm_idx} - 1) * load->wkm_height * block;
    if (dst < 0 || dst > std::numeric_limits<int32_t>::max()) continue;
    load->buff_addr = static_cast<int32_t>(dst);
  }
}

// Schedules, allocates, places spills, lowers and synchronises one merged subgraph, and adds
// its record to the function's entry of `result`. The item's code is taken over by the task and
// handed on to the scheduler, which frees it once it has made its own copy.
void CompileSubgraphTask(WorkItem& item, const CCfg& cfg, const Arch& arch,
                         schedule::ProgressBars& bars, thread_pool& search_pool,
                         std::atomic<bool>& abort, const SubFunctionSink& sink,
                         std::mutex& result_mutex, FunctionRecords& result) {
  SubFuncHigh work = std::move(std::get<2>(item));
  const int index = std::get<1>(item);
  const std::string& function = std::get<0>(item);

  const int debug_sub_idx = cfg.scheduler_config.debug_sub_idx;
  if (debug_sub_idx != std::numeric_limits<int>::max() && debug_sub_idx != index) return;

  SplitWideKernels(work.code, arch, cfg);
  const std::string name = function + "_sub_" + std::to_string(index);
  schedule::ScheduleResult scheduled = ScheduleAllocate2(
      arch, cfg.scheduler_config, std::move(work.code), name, bars, search_pool, early_exit, abort);
  ReturnFreedMemory();
  const SpillAreaAllocation spills = AllocateSpillAreas(work.io_size, arch, scheduled.code, name);
  auto [lowered_units, lowered] = PassLower(scheduled.code, spills.offsets, scheduled.units, arch);
  // The scheduled code and its units are done with once lowered; the lowered code once
  // synchronised.
  scheduled.code = decltype(scheduled.code)();
  decltype(scheduled.units)().swap(scheduled.units);
  ReturnFreedMemory();
  std::vector<sync::SyncInstruction> program =
      sync::PassSyncCode(arch, lowered, scheduled.buffers, lowered_units);
  lowered = decltype(lowered)();

  SubFuncLow record;
  record.index = index;
  record.program = std::move(program);
  record.buffers = std::move(scheduled.buffers);
  record.io = std::move(work.io);
  record.spill_size = spills.size;
  record.units = std::move(lowered_units);
  if (sink) {
    // The parameter placement moves the wide-kernel loads once every task has ended, after the
    // sink has encoded them: the encoded record carries the addresses it will give them.
    const std::vector<sync::SyncInstruction> kept = WideKernelLoads(record);
    PlaceWideKernelLoads(record, arch);
    sink(function, record);
    record.program = kept;
    decltype(record.buffers)().swap(record.buffers);
    decltype(record.units)().swap(record.units);
  }
  const std::lock_guard<std::mutex> lock(result_mutex);
  InsertSubFunction(result.at(function), std::move(record));
}

// Waits for every task in submission order. The first std::exception asks the running
// schedulers to stop; once all tasks have ended it is rethrown as std::runtime_error with its
// message, or as itself where it is a memory refusal, which the driver may answer by compiling
// fewer images at a time. Anything else is rethrown unchanged, also only after all tasks have
// ended.
void WaitForTasks(std::vector<std::future<bool>>& futures, std::atomic<bool>& abort) {
  std::optional<std::string> failure;
  std::exception_ptr foreign;
  for (std::future<bool>& future : futures) {
    try {
      future.get();
    } catch (const schedule::MemoryRefusal&) {
      if (!failure && !foreign) {
        abort = true;
        foreign = std::current_exception();
      }
    } catch (const std::exception& error) {
      if (!failure && !foreign) {
        abort = true;
        failure = error.what();
      }
    } catch (...) {
      if (!failure && !foreign) foreign = std::current_exception();
    }
  }
  if (foreign) std::rethrow_exception(foreign);
  if (failure) throw std::runtime_error(*failure);
}

// Each subgraph of the bf16 road runs one chunk of `factor` images, as on the integer road: a
// tensor one subgraph hands to another is laid out, and read back, at the chunk's batch, as
// the caller's inputs and outputs are. The graph keeps its name counter and quantisation map,
// so the bf16 passes name what they add as they do for an uncut batch.
ir::InternalModule LimitBf16Batch(const ir::InternalModule& mod, int factor) {
  ir::InternalModule limited = PassLimitBatchDimension(mod, static_cast<std::int64_t>(factor));
  for (auto& [name, graph] : limited.functions) {
    const ir::InternalGraph& before = mod.functions.at(name);
    graph.name_counter = before.name_counter;
    graph.quantization_params = before.quantization_params;
  }
  return limited;
}

}  // namespace

std::vector<ir::InternalGraph> SubgraphCutting(const ir::InternalGraph& graph,
                                               const std::string& /*name*/, const Arch& arch,
                                               const CCfg& cfg, const SubgraphCompiler& compiler) {
  if (IsNonConvGraph(graph)) return {graph};
  const CuttingType type = cfg.cutting_type;
  switch (type) {
    case CuttingType::Topological:
      return PassOptimiseSubgraphCutting(PassCutGraphTopological(graph, arch, cfg),
                                         graph.GetOutputs(), compiler,
                                         static_cast<std::string>(cfg.manual_sg_merge_map));
    case CuttingType::CutAndMerge:
      return PassOptimiseSubgraphCutting(PassCutGraph(graph, arch, cfg), graph.GetOutputs(),
                                         compiler,
                                         static_cast<std::string>(cfg.manual_sg_merge_map));
    case CuttingType::Legacy:
      return PassCutGraphLegacy(graph, arch, cfg);
  }
  std::ostringstream printed;
  printed << type;
  LOG(FATAL) << "Check failed: false unsupported cutting type: " << printed.str();
  return {};
}

std::map<std::string, FuncLow> InternalCompile(const ir::Module& host, const InputOrderMap& order,
                                               ir::InternalModule& mod, const Arch& arch,
                                               const CCfg& cfg, const SubFunctionSink& sink) {
  if (mod.functions.size() != 1) {
    FailCheck("mod.functions.size() == 1", "Received multiple functions per mod.");
  }
  const std::string name = mod.functions.begin()->first;
  const ir::QuantizationParamMap qmap = GetQuantizationInfo(host);
  Validate(arch, cfg);
  // Before the graph's compile, which the pools only start after.
  CheckCompilerWorkers(cfg.compiler_workers);

  ParameterContainer param_container;
  const ExecutionTarget target = cfg.target;
  if (IsBf16Target(target)) {
    // RunNyraPassesForIpBF16, with the global means over planes larger than a tile staged
    // before the padding, as the chip-exact interpreter stages them.
    mod = LimitBf16Batch(mod, cfg.batch_cutting_factor);
    const bool matmul_graph = IsMatMulGraph(mod);
    mod = RunNyraPassesForIntBF16(RunNyraPassesForBf16Cast(mod), order);
    mod = PassStageWidePoolsBf16(mod, arch, cfg);
    // Refused where the chip-exact interpreter refuses them, before the padding: a window no
    // tile holds would first have its weights padded to the units' channels (a mean of one
    // channel over a 764 x 764 plane takes 9 GB so).
    RefuseNodesOffTheBf16Units(mod);
    RefuseWindowsOverTheTileLimits(mod, arch, cfg);
    mod = RunSteps(mod, IpBf16TailSteps(matmul_graph, arch));
    // What the padding passes but no bf16 code generator takes is refused here, named, as the
    // chip-exact interpreter refuses it.
    RefuseNodesOffTheBf16Units(mod);
    // The bf16 graph's parameters, packed once its passes are done.
    param_container = PassComputeParameters(mod, arch, cfg);
    LOG(INFO) << "Finished passes for IP BF16";
  } else {
    mod = RunSteps(
        mod,
        IntegerSteps(IntegerRoad::Compile,
                     {.arch = &arch, .order = &order, .cfg = &cfg, .params = &param_container}));
  }
  PassReportCompressedWeights(param_container, arch);

  const int batch_cutting_factor = cfg.batch_cutting_factor;
  const ir::Graph limited_graph = PassLimitBatchDimension(
      host.functions.at(name), static_cast<std::int64_t>(batch_cutting_factor));
  CHECK(param_container.parameters.contains(name));
  const NodeParameterMap& function_params = param_container.parameters.at(name);

  const ir::InternalGraph& graph = mod.functions.at(name);
  SubgraphCompiler compiler{arch, cfg, &limited_graph, Relations(graph), &function_params};
  const std::vector<ir::InternalGraph> subgraphs =
      SubgraphCutting(graph, name, arch, cfg, compiler);

  std::map<int, std::pair<int, int>> param_ranges;
  std::vector<VirtualCode> codes;
  int emission_index = 0;
  std::int32_t instruction_total = 0;
  for (const ir::InternalGraph& subgraph : subgraphs) {
    if (IsEmptySubgraph(subgraph)) continue;
    param_ranges[emission_index] = FindParamOffsets(emission_index, subgraph, function_params);
    VirtualCode code = compiler.CompileSubgraph(subgraphs, subgraph);
    instruction_total += static_cast<std::int32_t>(code.program_order.size());
    codes.push_back(std::move(code));
    ++emission_index;
  }

  std::vector<Identity> identities;
  const IoAreaAllocation io = AssignIoAreas(limited_graph, subgraphs, arch, identities, qmap);
  std::vector<MergedSubgraph> fusions =
      PassMergeParallelSubgraphs(subgraphs, codes, io, param_ranges, arch, cfg);
  // The merge has copied every stream; each merged code moves on to its task.
  std::vector<VirtualCode>().swap(codes);

  std::vector<WorkItem> work;
  work.reserve(fusions.size());
  for (std::size_t i = 0; i < fusions.size(); ++i) {
    work.emplace_back(
        name, static_cast<int>(i),
        SubFuncHigh{std::move(fusions[i].code), std::move(fusions[i].io_area), io.total_size});
  }
  std::vector<MergedSubgraph>().swap(fusions);
  LOG(INFO) << "Graph '" << name << "' compiled successfully. Generated " << work.size()
            << " subgraph(s) and " << instruction_total << " instructions.";

  FunctionRecords result;
  result.emplace(name, FuncLow{{}, {}, identities});

  schedule::ProgressBars bars;
  const bool hide_completed = cfg.scheduler_config.progress_bars_hide_when_completed;
  bars.dynamic_progress.SetHideBarWhenComplete(hide_completed);
  std::atomic<bool> abort{false};
  std::mutex result_mutex;
  {
    const unsigned workers = cfg.compiler_workers;
    // The subgraph pool is destroyed first, so no task still submits to the search pool.
    CompilePools pools(workers);
    std::vector<std::future<bool>> futures;
    LOG(INFO) << "Scheduling starts, which involves multiple optimization iterations and may "
                 "take a long time. "
              << "You can early exit the optimization process by pressing Ctrl+C.";
    const SigintGuard sigint;
    // Each task takes its item's code; the items outlive the tasks, which are waited for below.
    for (WorkItem& item : work) {
      futures.push_back(pools.subgraphs.submit([&item, &cfg, &arch, &bars, &pools, &abort, &sink,
                                                &result_mutex, &result] {
        CompileSubgraphTask(item, cfg, arch, bars, pools.search, abort, sink, result_mutex, result);
      }));
    }
    WaitForTasks(futures, abort);
    LOG(INFO) << "Scheduling stage finished.";
  }
  PassUpdateSubkernelParams(param_container, result, arch, cfg);
  return result;
}

}  // namespace nyra::compile
