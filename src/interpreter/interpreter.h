// The host interpreter: runs one internal graph on the CPU, node by node in graph order, over
// buffers it allocates once. Four kinds share the data and the run loop and differ in the binder
// that gives each node its operator: float32, quantized (generic integer semantics or the
// first-generation chip's exact arithmetic) and bf16. The binders read one table of node kinds,
// interpreter_binding_table.h.
//
// Operators keep raw pointers into the interpreter (buffers, graph copy, Arch, CCfg), so an
// interpreter is created on the heap, bound once and never copied or moved. One interpreter
// serves one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <glog/logging.h>
#include <nop/types/variant.h>

#include "config/arch.h"
#include "config/ccfg.h"
#include "interpreter/interpreter_binding_table.h"
#include "interpreter/interpreter_op.h"
#include "interpreter/interpreter_tensor_access.h"
#include "io/nyra_data_mover.h"
#include "ir/graph.h"
#include "ir/node_variant.h"
#include "ir/tensor.h"

namespace nyra::quantizer {
class ObserverImplBase;
}  // namespace nyra::quantizer

namespace nyra::execute::interpreter {

class Conv2dImpl;

using nyra::interpreter::InterpreterBufferInfo;
using nyra::interpreter::InterpreterNodeList;

// Which quantized binder the quantized kind uses.
enum class CompatibilityMode : std::uint32_t {
  NONE = 0,    // generic integer semantics
  ORVIK1 = 1,  // the first-generation chip's exact arithmetic
};

using OpImplMap = std::map<std::string, std::unique_ptr<InterpreterOpImpl>>;

class Interpreter {
 public:
  // Copies the graph, the architecture and the configuration, allocates a zero-filled buffer for
  // every node's output and creates the data movers of the graph inputs and outputs. Binds no
  // operator. A quantised input must be UInt8 or Int8 (std::runtime_error naming it otherwise).
  Interpreter(const ir::InternalGraph& graph, const std::string& name, const Arch& arch,
              const compile::CCfg& ccfg);
  virtual ~Interpreter();

  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // A zero-filled buffer of `count` elements of `type` for tensor `id`, replacing any earlier one.
  void AllocateOutput(const std::string& id, std::size_t count, ir::DataType type);

  // Runs the graph once. `ptrs` holds the caller's input buffers, one per Var node in node
  // order, then the output buffers, one per tensor of the OutputNode in its order. Rank-4
  // caller buffers are NHWC, the interpreter's buffers NCHW. Quantised inputs and outputs hold
  // floats in the caller's buffers.
  void Run(const std::vector<void*>& ptrs);
  void ImportInputData(const ir::Tensor& var_tensor, void* ptr);
  void ExportOutputData(const std::vector<ir::Tensor>& output_tensors,
                        const std::vector<void*>& ptrs);

  // Gives every node of the graph but the Var and OutputNode nodes an operator from Binder; the
  // first operator bound under an id stays. Instantiated for the four binders.
  template <class Binder>
  void BindOperators();

  // The buffer of the tensor a bound operator produces; empty for any other id (graph inputs
  // included). A tensor kept channels-last (see F32Interpreter::KeepActivationsChannelsLast)
  // is given as an NCHW copy of its values at the time of the call. A tensor that a
  // convolution's primitive computes without writing it (see F32Interpreter::FuseConvolutions)
  // is computed from the last run's operands at the first call after that run, by the nodes
  // of its chain alone.
  std::optional<InterpreterBufferInfo> GetInterpreterBuffer(const std::string& id) const;
  // (tensor id, short operator name) of every node but inputs, the output and observers, in
  // tensor-id order.
  InterpreterNodeList GetInterpreterNodeList() const;

  // Duration of the last run in microseconds: the sum of the per-node times and the export.
  std::uint64_t total_time_us() const { return total_time_us_; }
  const std::string& name() const { return name_; }
  const ir::InternalGraph& graph() const { return graph_; }
  const OpImplMap& op_impls() const { return op_impls_; }

  // Every tensor's buffer by id; the operators copy their addresses out of it when bound.
  BufferMap outputs;

 protected:
  // An interpreter without graph, buffers or operators.
  Interpreter(const Arch& arch, const compile::CCfg& ccfg);

  struct FreeBuffer {
    void operator()(void* buffer) const { std::free(buffer); }
  };
  // Zero-filled bytes starting on a cache line, as oneDNN's vector kernels read and write fastest.
  using OwnedBuffer = std::unique_ptr<void, FreeBuffer>;

  // A tensor computed inside a convolution chain's primitive: the convolution and the nodes
  // after it up to the tensor's own, which compute it alone.
  struct InChainTensor {
    Conv2dImpl* conv = nullptr;
    std::vector<InterpreterOpImpl*> after;
    // A result routed through scratch: the convolution with its whole chain into its own
    // buffers (Conv2dImpl::EvaluateOwn), `after` empty.
    bool routed = false;
  };
  // Computes the in-chain tensor `id` from the last run's operands, once per run, after its
  // convolution's source where that is one too; nothing for other tensors.
  void ComputeInChain(const std::string& id) const;
  // A buffer of at least `bytes` (64-byte aligned, zeroed).
  static OwnedBuffer AllocateZeroed(std::size_t bytes);
  // What Run does for one node (all but the last, in node order).
  struct RunStep {
    enum class Action {
      kImport,    // a graph input
      kEvaluate,  // the node's operator
      kInChain,   // nothing: a convolution chain computes the node
      kChain,     // the convolution of a chain that ends at this node
    };
    Action action = Action::kEvaluate;
    int kind = 0;
    const ir::Tensor* var = nullptr;  // kImport
    InterpreterOpImpl* op = nullptr;  // null for a node without an operator
    std::vector<int> chain_kinds;  // kChain: the kinds of the chain's nodes after the convolution
    // kChain with observers inside: the nodes that compute the tensors they observe.
    const InChainTensor* observed = nullptr;
  };
  void PrepareSteps();

  // Declaration order fixes destruction order: the operators go before the buffers they use.
  std::map<std::string, OwnedBuffer> owned_buffers_;
  std::vector<OwnedBuffer> scratch_buffers_;  // of F32Interpreter::RouteThroughScratch
  OpImplMap op_impls_;
  std::map<std::string, std::unique_ptr<NyraInputDataMover>> input_data_mover_;
  std::map<std::string, std::unique_ptr<NyraOutputDataMover>> output_data_mover_;
  std::uint64_t total_time_us_ = 0;
  // Tensors whose buffers hold NHWC order, and the NCHW copies handed to the host.
  std::set<std::string> channels_last_;
  mutable std::map<std::string, OwnedBuffer> nchw_copies_;
  std::vector<RunStep> steps_;
  bool steps_ready_ = false;
  // Chains set by F32Interpreter::FuseConvolutions: the node that ends each chain, with its
  // convolution's id, the ids of the chains' other nodes, and the tensors they do not write.
  struct ChainEnd {
    std::string conv;
    std::vector<int> kinds;  // of the chain's nodes after the convolution, observers left out
    // With observers inside the chain: the convolution and the chain's nodes before its last.
    std::optional<InChainTensor> observed;
  };
  std::map<std::string, ChainEnd> chain_ends_;
  std::set<std::string> in_chains_;
  std::map<std::string, InChainTensor> in_chain_tensors_;
  std::uint64_t run_count_ = 0;
  mutable std::map<std::string, std::uint64_t> in_chain_computed_;  // id -> run it was computed
  ir::InternalGraph graph_;
  std::string name_;
  Arch arch_;
  compile::CCfg ccfg_;
};

// The float32 kind: the Interpreter target and the quantizer's calibration.
class F32Interpreter : public Interpreter {
 public:
  class F32InterpreterOpBinder;

  F32Interpreter(const ir::InternalGraph& graph, const std::string& name, const Arch& arch,
                 const compile::CCfg& ccfg);
  ~F32Interpreter() override;

  // Lets the rank-4 activations that only convolution-network operators write and read stay
  // in channels-last order between them (interpreter/channels_last.h), which saves oneDNN's
  // reorders around every convolution; every result keeps its bits. Call after binding and
  // before the first run. Those tensors' entries in `outputs` then hold NHWC order;
  // GetInterpreterBuffer still gives NCHW. Graph outputs and anything an observer reads are
  // not affected; a graph input that only such operators read is imported from the caller's
  // NHWC buffer as it stands.
  void KeepActivationsChannelsLast();

  // Lets every float32 convolution run the bias addition, ReLU, clips and residual addition that
  // follow it inside its own oneDNN primitive where the graph allows it (FindConvChains in
  // interpreter/conv_fusion.h): the chain is computed when its last node's turn comes, and only
  // that node's tensor is written. The results are those of the nodes one by one within float32
  // rounding; GetInterpreterBuffer still gives every tensor. In profiling mode the chain's time
  // is the convolution's, and its other nodes show 0 in rows of their own ("Bias (in
  // Conv2d)"). A convolution's (or chain's) result that only the next convolution reads, as its
  // source, is not written to its own buffer: the two go through one of a few scratch buffers
  // that the network's convolutions share, which the cache keeps, with the same primitives and
  // bits (RouteThroughScratch). GetInterpreterBuffer computes such a result again from its
  // convolution's operands; `route_through_scratch` false writes every result to its own buffer
  // (the road the routes must give the bits of). Call after binding and before the first run;
  // either order with KeepActivationsChannelsLast.
  void FuseConvolutions(bool route_through_scratch = true);

  // The bound operators that are quantizer observers, in tensor-id order. This and
  // QuantizerDebugDump are defined with the observers (quantizer/observer_impl_base.cc).
  std::vector<quantizer::ObserverImplBase*> GetAllObservers();
  // Writes every observer's dump record, in tensor-id order, into "qtzer_dump.json" in the
  // working directory.
  void QuantizerDebugDump() const;

 private:
  // The scratch routes of FuseConvolutions, after its chains are set.
  void RouteThroughScratch();
};

// The quantized kind (int8 and uint8 data).
class QtzInterpreter : public Interpreter {
 public:
  class QtzInterpreterOpBinder;
  class QtzInterpreterOrvik1OpBinder;

  QtzInterpreter(const ir::InternalGraph& graph, const std::string& name, const Arch& arch,
                 const compile::CCfg& ccfg);
  // An empty interpreter for single-operator evaluation.
  QtzInterpreter(const Arch& arch, const compile::CCfg& ccfg);
  ~QtzInterpreter() override;

  // Evaluates one node with the generic quantized binder and returns its output buffer. The node
  // is appended to the graph copy; its output buffer and operator are made on its first run and
  // reused afterwards. The node must outlive the interpreter's use: the operator refers to it.
  // Constants must run before the nodes that read them. Meant for an interpreter made by the
  // empty constructor: appending may move the nodes that graph-bound operators refer to.
  void* RunOnOperator(const ir::InternalNodeVariant& node);
};

// The bf16 kind of the second-generation IP; binds itself.
class Orvik2Interpreter : public Interpreter {
 public:
  class Orvik2InterpreterOpBinder;

  // Binds every node, then gives the bf16 convolutions their settings: an input-channel chunk
  // list for those fed by a Concatenate and the configuration's depthwise mode.
  Orvik2Interpreter(const ir::InternalGraph& graph, const std::string& name, const Arch& arch,
                    const compile::CCfg& ccfg);
  ~Orvik2Interpreter() override;
};

// ---- Binders ----
//
// A binder is a visitor over the internal node variant: applied to a node it returns a new
// operator of the class the binding table names for its kind, or throws std::runtime_error when
// the kind has none ("Could not find binding for IR operation " with the node struct's run-time
// type name and the binder's suffix).

// Holds what every operator is built from: the relations of the graph being bound, the shared
// buffer map, the Arch and the CCfg. Owns none of them.
class InterpreterOpBinderBase {
 public:
  InterpreterOpBinderBase(const compile::Relations& rel, BufferMap& buffers, const Arch& arch,
                          const compile::CCfg& ccfg)
      : rel_(rel), buffers_(buffers), arch_(arch), ccfg_(ccfg) {}
  virtual ~InterpreterOpBinderBase() = default;

 protected:
  template <binding::Column kColumn, class Node>
  std::unique_ptr<InterpreterOpImpl> Bind(const Node& node, std::string_view suffix) const {
    const binding::BindContext context{rel_, buffers_, arch_, ccfg_, suffix};
    return binding::Maker<binding::CellOf<Node, kColumn>>::Make(node, context);
  }
  [[noreturn]] static void EmptyVariant() {
    LOG(FATAL) << "Received empty variant";
    std::abort();
  }

  const compile::Relations& rel_;
  BufferMap& buffers_;
  const Arch& arch_;
  const compile::CCfg& ccfg_;
};

class F32Interpreter::F32InterpreterOpBinder : public InterpreterOpBinderBase {
 public:
  using InterpreterOpBinderBase::InterpreterOpBinderBase;
  static constexpr std::string_view kSuffix = " on float32 interpreter";

  template <class Node>
  std::unique_ptr<InterpreterOpImpl> operator()(const Node& node) const {
    return Bind<binding::kFloat32>(node, kSuffix);
  }
  std::unique_ptr<InterpreterOpImpl> operator()(const nop::EmptyVariant&) const { EmptyVariant(); }
};

class QtzInterpreter::QtzInterpreterOpBinder : public InterpreterOpBinderBase {
 public:
  using InterpreterOpBinderBase::InterpreterOpBinderBase;
  static constexpr std::string_view kSuffix = " on quantized interpreter";

  template <class Node>
  std::unique_ptr<InterpreterOpImpl> operator()(const Node& node) const {
    return Bind<binding::kQuantized>(node, kSuffix);
  }
  std::unique_ptr<InterpreterOpImpl> operator()(const nop::EmptyVariant&) const { EmptyVariant(); }
};

class QtzInterpreter::QtzInterpreterOrvik1OpBinder : public InterpreterOpBinderBase {
 public:
  using InterpreterOpBinderBase::InterpreterOpBinderBase;
  static constexpr std::string_view kSuffix = " on ORVIK1 quantized interpreter";

  template <class Node>
  std::unique_ptr<InterpreterOpImpl> operator()(const Node& node) const {
    return Bind<binding::kOrvik1>(node, kSuffix);
  }
  std::unique_ptr<InterpreterOpImpl> operator()(const nop::EmptyVariant&) const { EmptyVariant(); }
};

class Orvik2Interpreter::Orvik2InterpreterOpBinder : public InterpreterOpBinderBase {
 public:
  using InterpreterOpBinderBase::InterpreterOpBinderBase;
  static constexpr std::string_view kSuffix = " on BF16 interpreter";

  template <class Node>
  std::unique_ptr<InterpreterOpImpl> operator()(const Node& node) const {
    return Bind<binding::kBf16>(node, kSuffix);
  }
  std::unique_ptr<InterpreterOpImpl> operator()(const nop::EmptyVariant&) const { EmptyVariant(); }
};

// A bound interpreter: float32 for the Interpreter target whatever the architecture; otherwise
// bf16 when the architecture is of the second generation, else quantized with the binder of
// `mode` (another mode is fatal).
std::unique_ptr<Interpreter> CreateInterpreter(const ir::InternalGraph& graph,
                                               const std::string& name,
                                               compile::ExecutionTarget target,
                                               CompatibilityMode mode, const Arch& arch,
                                               const compile::CCfg& ccfg);

// Throws std::invalid_argument naming the first node of `graph` (in graph order) that the
// binder CreateInterpreter chooses for `target`, `mode` and `arch` has no operator for, and
// the target. Var and OutputNode nodes are not bound and always pass. `arch` may be null for
// the Interpreter target, whose binder does not depend on it.
void CheckBindable(const ir::InternalGraph& graph, compile::ExecutionTarget target,
                   CompatibilityMode mode, const Arch* arch);

}  // namespace nyra::execute::interpreter
