// The dependency graph of one code with instructions and buffers as vertices: data flows from a
// producer into the buffer it writes and from the buffer into its readers, and direct
// instruction edges carry the instruction-level dependencies. Clients fold buffers or chosen
// instructions away, group the instructions of a super convolution into a sub-graph, and ask for
// successors, direct dependencies, a topological order or everything reachable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <variant>
#include <vector>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/subgraph.hpp>
#include <sparsehash/dense_hash_map>

#include "virtual/buffers.h"
#include "virtual/code.h"
#include "virtual/instr_id.h"

namespace nyra::compile::schedule {

class InstructionGraph {
 public:
  using InstrId = instructions::InstrId;
  using Code = instructions::CodeEmitter<instructions::InstructionVariant>;
  using DependencyTable = google::dense_hash_map<InstrId, std::set<InstrId>>;

  struct VertexP {
    // An instruction (alternative 0) or a buffer (alternative 1).
    std::variant<InstrId, buffer::BufferVariant> tag;
    // Folded away by MergeEdgesOf or MergeBuffersIntoEdges; such a vertex keeps no edges.
    bool merged = false;
  };

  // Out-edges are sets, so an edge is never added twice; self-loops are possible. Vertices are
  // numbered in creation order.
  using Graph =
      boost::subgraph<boost::adjacency_list<boost::setS, boost::vecS, boost::bidirectionalS,
                                            VertexP, boost::property<boost::edge_index_t, int>,
                                            boost::no_property, boost::listS>>;
  using Vertex = Graph::vertex_descriptor;

  // One vertex per instruction of the code in program order, each followed by the vertices of
  // its sources (edges buffer -> instruction) and destinations (instruction -> buffer) met for
  // the first time; then an edge p -> c for every predecessor p of c. `skip_loads` leaves out
  // LoadWeight and LoadTile, `skip_stores` StoreTile, MatMulStoreTile and MatMulStoreWeight; the
  // buffers they write or read stay. The successor table is not used. A predecessor entry of an
  // instruction that has no vertex and was not left out throws std::out_of_range ("map::at").
  InstructionGraph(const Code& code, const DependencyTable& predecessors,
                   const DependencyTable& successors, bool skip_loads, bool skip_stores);

  // A compact copy: merged vertices and vertices without edges are dropped (vertices are
  // renumbered, instructions by id, then buffers by buffer); no super-convolution sub-graphs and
  // no closure are copied. There is no move of its own: a moved graph is copied this way.
  InstructionGraph(const InstructionGraph& other);
  InstructionGraph& operator=(const InstructionGraph&) = delete;

  // Vertices of the whole graph, merged and buffer vertices included.
  size_t NumNodes() const;
  size_t NumEdges() const;

  // A new, empty sub-graph for the super convolution; a repeated id points at the newest one.
  void AddSuperConv(uint64_t super_conv);
  // Adds the instruction's vertex, with the edges to the sub-graph's other vertices, to the
  // super convolution's sub-graph. An unknown super convolution or instruction throws
  // std::out_of_range ("map::at").
  void AddToSuperConv(uint64_t super_conv, InstrId id);
  // The sub-graph of a super convolution; std::out_of_range ("map::at") for an unknown one.
  const Graph& SuperConvGraph(uint64_t super_conv) const;

  // Adds a -> b (nothing when it exists). Unknown ids throw std::out_of_range ("map::at") and
  // leave the graph unchanged.
  void AddEdge(InstrId a, InstrId b);
  // Connects every vertex with an edge into the instruction to every vertex it has an edge to,
  // then removes the instruction's edges and marks it merged; it keeps its vertex. Unknown ids
  // throw as above.
  void MergeEdgesOf(InstrId id);
  // The same for every buffer, in buffer order: writers connect to readers directly.
  void MergeBuffersIntoEdges();

  // The instructions reached from the instruction directly or through one buffer; it may
  // contain the instruction itself. A buffer with an edge to another buffer is a fatal check.
  std::set<InstrId> SuccessorsOf(InstrId id) const;
  // The instructions with a direct edge into the instruction, the instruction itself excluded.
  std::set<InstrId> DependenciesOf(InstrId id) const;

  // The transitive closure of the graph as it is now (a path of at least one edge from u to v
  // gives u -> v); later changes are not followed. A repeated call starts from scratch.
  void calculateTransitiveClosure();
  // Every instruction reachable from the instruction, by the closure. Throws std::runtime_error
  // when the closure was not computed for this vertex, std::out_of_range ("map::at") for an
  // unknown id.
  std::set<InstrId> dependants(InstrId id) const;
  std::set<InstrId> Dependants(InstrId id) const { return dependants(id); }
  // Whether b is among the dependants of a.
  bool TransitiveDependency(InstrId a, InstrId b) const;

  // Every instruction vertex, merged ones included, each after every vertex reachable from it
  // (depth-first finishing order, roots by vertex number): consumers before producers. A cycle,
  // a self-loop included, throws boost::not_a_dag.
  std::vector<InstrId> TopologicalSort() const;
  // The reverse: producers before consumers.
  std::vector<InstrId> ReverseTopologicalSort() const;

  // Graphviz text of the whole graph: instructions as boxes, buffers as ellipses, merged vertices
  // dashed.
  void WriteDot(std::ostream& os) const;

 private:
  Vertex AddVertex(const VertexP& property);
  // The buffer's vertex, created on first use.
  Vertex BufferVertex(const buffer::BufferVariant& buffer);
  // Adds u -> v to the graph and every sub-graph holding both, unless it exists.
  void Connect(Vertex u, Vertex v);
  // Connects every source of an edge into v to every target of an edge out of v, then removes
  // every edge of v (from the sub-graphs too) and marks v merged.
  void MergeVertex(Vertex v);

  Graph g_;
  std::map<InstrId, Vertex> instr_vertex_;
  std::map<buffer::BufferVariant, Vertex> buffer_vertex_;
  std::map<uint64_t, Graph*> super_conv_graph_;
  // Vertex i of the closure is vertex i of g_.
  boost::adjacency_list<> closure_;
};

}  // namespace nyra::compile::schedule
