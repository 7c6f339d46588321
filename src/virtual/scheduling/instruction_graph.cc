// Building, folding and querying the instruction graph of a code.
#include "virtual/scheduling/instruction_graph.h"

#include <glog/logging.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>

#include <boost/graph/topological_sort.hpp>
#include <boost/graph/transitive_closure.hpp>

#include "virtual/instruction_queries.h"

namespace nyra::compile::schedule {
namespace {

using instructions::InstructionVariant;

bool LeftOut(const InstructionVariant& instr, bool skip_loads, bool skip_stores) {
  if (skip_loads && (std::holds_alternative<instructions::LoadWeight>(instr) ||
                     std::holds_alternative<instructions::LoadTile>(instr))) {
    return true;
  }
  return skip_stores && (std::holds_alternative<instructions::StoreTile>(instr) ||
                         std::holds_alternative<instructions::MatMulStoreTile>(instr) ||
                         std::holds_alternative<instructions::MatMulStoreWeight>(instr));
}

bool IsInstruction(const InstructionGraph::VertexP& p) {
  return std::holds_alternative<instructions::InstrId>(p.tag);
}

}  // namespace

InstructionGraph::InstructionGraph(const Code& code, const DependencyTable& predecessors,
                                   const DependencyTable& /*successors*/, bool skip_loads,
                                   bool skip_stores) {
  // Remembers the skipped ids so that the second loop can tell a deliberately skipped instruction,
  // which it passes over, from an unknown one, on which at() throws.
  std::set<InstrId> left_out;
  for (InstrId id : code.program_order) {
    const InstructionVariant& instr = code.instructions.at(id).first;
    if (LeftOut(instr, skip_loads, skip_stores)) {
      left_out.insert(id);
      continue;
    }
    const Vertex v = AddVertex(VertexP{id, false});
    instr_vertex_.emplace(id, v);
    instructions::ForEachSource(
        instr, [this, v](const buffer::BufferVariant& b) { Connect(BufferVertex(b), v); });
    instructions::ForEachDestination(
        instr, [this, v](const buffer::BufferVariant& b) { Connect(v, BufferVertex(b)); });
  }

  // Runs after all instruction vertices exist, since the table comes in hash order and an entry
  // may name any instruction of the code. An edge needs both ends: a predecessor that was left out
  // is dropped, and its own predecessors are not connected in its place.
  for (const auto& entry : predecessors) {
    if (left_out.contains(entry.first)) continue;
    const Vertex consumer = instr_vertex_.at(entry.first);
    for (InstrId p : entry.second) {
      if (left_out.contains(p)) continue;
      Connect(instr_vertex_.at(p), consumer);
    }
  }
}

InstructionGraph::InstructionGraph(const InstructionGraph& other) {
  // A vertex whose only edge is a self-loop has a nonzero degree and is kept.
  const auto kept = [&other](Vertex v) {
    return !other.g_[v].merged &&
           (boost::out_degree(v, other.g_) > 0 || boost::in_degree(v, other.g_) > 0);
  };
  // Vertex of `other` -> vertex of this graph, for the kept ones.
  std::map<Vertex, Vertex> renumbered;
  // Kept vertices of `other` in their new numbering order. Edges are copied in a second pass over
  // this list, because an edge may lead to a vertex that gets its new number later.
  std::vector<Vertex> order;
  for (const auto& entry : other.instr_vertex_) {
    if (!kept(entry.second)) continue;
    const Vertex v = AddVertex(VertexP{entry.first, false});
    instr_vertex_.emplace(entry.first, v);
    renumbered.emplace(entry.second, v);
    order.push_back(entry.second);
  }
  for (const auto& entry : other.buffer_vertex_) {
    if (!kept(entry.second)) continue;
    const Vertex v = AddVertex(VertexP{entry.first, false});
    buffer_vertex_.emplace(entry.first, v);
    renumbered.emplace(entry.second, v);
    order.push_back(entry.second);
  }
  for (Vertex u : order) {
    for (auto [it, end] = boost::out_edges(u, other.g_); it != end; ++it) {
      const Vertex t = boost::target(*it, other.g_);
      // A merged vertex has no entry in `renumbered`, so an edge that AddEdge gave it after the
      // merge has to be skipped before the lookup. An unmerged target has this edge coming in,
      // hence was kept, and at() finds it.
      if (other.g_[t].merged) continue;
      Connect(renumbered.at(u), renumbered.at(t));
    }
  }
}

size_t InstructionGraph::NumNodes() const { return boost::num_vertices(g_); }

size_t InstructionGraph::NumEdges() const { return boost::num_edges(g_); }

void InstructionGraph::AddSuperConv(uint64_t super_conv) {
  // The parent graph owns the child and keeps it at a fixed address, so the stored pointer stays
  // valid as more sub-graphs are created. With a repeated id the earlier child remains part of g_
  // and still receives edges, but can no longer be reached by id.
  super_conv_graph_[super_conv] = &g_.create_subgraph();
}

void InstructionGraph::AddToSuperConv(uint64_t super_conv, InstrId id) {
  Graph& child = *super_conv_graph_.at(super_conv);
  const Vertex v = instr_vertex_.at(id);
  // find_vertex takes the descriptor of g_ and tells whether the child already holds it. Without
  // this return, adding an instruction twice would give the child two local vertices for one
  // vertex of g_.
  if (child.find_vertex(v).second) return;
  boost::add_vertex(v, child);
}

const InstructionGraph::Graph& InstructionGraph::SuperConvGraph(uint64_t super_conv) const {
  // The child numbers its vertices itself, in the order they were added; callers need
  // local_to_global to get back to descriptors of the whole graph.
  return *super_conv_graph_.at(super_conv);
}

void InstructionGraph::AddEdge(InstrId a, InstrId b) {
  const Vertex u = instr_vertex_.at(a);
  const Vertex v = instr_vertex_.at(b);
  Connect(u, v);
}

void InstructionGraph::MergeEdgesOf(InstrId id) { MergeVertex(instr_vertex_.at(id)); }

void InstructionGraph::MergeBuffersIntoEdges() {
  // Merging changes edges and the merged flag but not buffer_vertex_, so the iteration stays
  // valid. With writer 3 and readers 5 and 6, a buffer leaves the edges 3 -> 5 and 3 -> 6. A
  // buffer without a writer simply loses its edges, and its readers gain none.
  for (const auto& entry : buffer_vertex_) MergeVertex(entry.second);
}

std::set<InstructionGraph::InstrId> InstructionGraph::SuccessorsOf(InstrId id) const {
  std::set<InstrId> result;
  const Vertex v = instr_vertex_.at(id);
  for (auto [it, end] = boost::out_edges(v, g_); it != end; ++it) {
    const Vertex t = boost::target(*it, g_);
    if (IsInstruction(g_[t])) {
      result.insert(std::get<InstrId>(g_[t].tag));
      continue;
    }
    // The target is a buffer, so its readers count as successors. An instruction that both writes
    // and reads the buffer finds itself here, and it is left in the result.
    for (auto [bit, bend] = boost::out_edges(t, g_); bit != bend; ++bit) {
      const Vertex reader = boost::target(*bit, g_);
      if (!IsInstruction(g_[reader])) {
        LOG(FATAL) << "Check failed: std::holds_alternative<ir::InstrId>(g_[it->m_target].tag) ";
      }
      result.insert(std::get<InstrId>(g_[reader].tag));
    }
  }
  return result;
}

// Unlike SuccessorsOf, this does not look through buffers: a writer that is linked to the
// instruction only by an unmerged buffer is not reported. After MergeBuffersIntoEdges the link is
// a direct edge and the writer appears.
std::set<InstructionGraph::InstrId> InstructionGraph::DependenciesOf(InstrId id) const {
  std::set<InstrId> result;
  const Vertex v = instr_vertex_.at(id);
  for (auto [it, end] = boost::in_edges(v, g_); it != end; ++it) {
    const Vertex s = boost::source(*it, g_);
    if (IsInstruction(g_[s])) result.insert(std::get<InstrId>(g_[s].tag));
  }
  result.erase(id);
  return result;
}

void InstructionGraph::calculateTransitiveClosure() {
  // transitive_closure appends its vertices to the graph it is given, so leftovers of an earlier
  // call would shift the numbering that dependants relies on.
  closure_.clear();
  const size_t n = boost::num_vertices(g_);
  if (n == 0) return;
  // The closure of the plain edge structure: vertex i of g_ becomes vertex i of the closure.
  boost::adjacency_list<> plain(n);
  for (auto [it, end] = boost::edges(g_); it != end; ++it) {
    boost::add_edge(boost::source(*it, g_), boost::target(*it, g_), plain);
  }
  boost::transitive_closure(plain, closure_);
}

std::set<InstructionGraph::InstrId> InstructionGraph::dependants(InstrId id) const {
  const Vertex v = instr_vertex_.at(id);
  // Vertices are created only while the graph is constructed, so this catches a closure that was
  // not computed, also on a copy, which starts without one. It does not notice edges added or
  // merged since the computation; the answer then describes the older graph.
  if (v >= boost::num_vertices(closure_)) {
    throw std::runtime_error(
        "InstructionGraph: the transitive closure was not computed for instruction " +
        instructions::to_string(id));
  }
  std::set<InstrId> result;
  for (auto [it, end] = boost::out_edges(v, closure_); it != end; ++it) {
    const Vertex t = boost::target(*it, closure_);
    if (IsInstruction(g_[t])) result.insert(std::get<InstrId>(g_[t].tag));
  }
  return result;
}

bool InstructionGraph::TransitiveDependency(InstrId a, InstrId b) const {
  // Builds the whole dependants set for a single answer, so a caller with many questions about the
  // same a does better to keep that set. For a equal to b the result is true when a lies on a
  // cycle.
  return dependants(a).contains(b);
}

std::vector<InstructionGraph::InstrId> InstructionGraph::TopologicalSort() const {
  std::vector<Vertex> finished;
  finished.reserve(boost::num_vertices(g_));
  // The sort emits a vertex once everything reachable from it has been emitted. Buffers take part
  // because they carry order between instructions, and are filtered out afterwards: 3 -> buffer ->
  // 5 finishes as 5, buffer, 3 and yields 5, 3.
  boost::topological_sort(g_, std::back_inserter(finished));
  std::vector<InstrId> result;
  for (Vertex v : finished) {
    if (IsInstruction(g_[v])) result.push_back(std::get<InstrId>(g_[v].tag));
  }
  return result;
}

std::vector<InstructionGraph::InstrId> InstructionGraph::ReverseTopologicalSort() const {
  std::vector<InstrId> result = TopologicalSort();
  std::reverse(result.begin(), result.end());
  return result;
}

void InstructionGraph::WriteDot(std::ostream& os) const {
  using buffer::operator<<;
  os << "digraph InstructionGraph {\n";
  for (auto [it, end] = boost::vertices(g_); it != end; ++it) {
    const VertexP& p = g_[*it];
    os << "  v" << *it << " [label=\"";
    if (IsInstruction(p)) {
      os << std::get<InstrId>(p.tag) << "\", shape=box";
    } else {
      os << std::get<buffer::BufferVariant>(p.tag) << "\", shape=ellipse";
    }
    if (p.merged) os << ", style=dashed";
    os << "];\n";
  }
  for (auto [it, end] = boost::edges(g_); it != end; ++it) {
    os << "  v" << boost::source(*it, g_) << " -> v" << boost::target(*it, g_) << ";\n";
  }
  os << "}\n";
}

InstructionGraph::Vertex InstructionGraph::AddVertex(const VertexP& property) {
  const Vertex v = boost::add_vertex(g_);
  g_[v] = property;
  return v;
}

InstructionGraph::Vertex InstructionGraph::BufferVertex(const buffer::BufferVariant& buffer) {
  // Looked up by value, so instructions that name equal buffers share one vertex; this is what
  // links a writer to its readers.
  const auto found = buffer_vertex_.find(buffer);
  if (found != buffer_vertex_.end()) return found->second;
  const Vertex v = AddVertex(VertexP{buffer, false});
  buffer_vertex_.emplace(buffer, v);
  return v;
}

void InstructionGraph::Connect(Vertex u, Vertex v) {
  // Stops a repeated edge here, which leaves the existing edge and its index property untouched in
  // g_ and its sub-graphs.
  if (boost::edge(u, v, g_).second) return;
  boost::add_edge(u, v, g_);
}

// The neighbours are copied first, because adding and removing edges changes the very lists being
// walked. Every source meets every target, so 2 sources and 3 targets give up to 6 edges. A vertex
// that is both source and target gets a self-loop: folding a buffer that instruction 5 reads and
// writes leaves 5 -> 5, and the topological sorts throw on it.
void InstructionGraph::MergeVertex(Vertex v) {
  std::vector<Vertex> sources;
  std::vector<Vertex> targets;
  for (auto [it, end] = boost::in_edges(v, g_); it != end; ++it) {
    sources.push_back(boost::source(*it, g_));
  }
  for (auto [it, end] = boost::out_edges(v, g_); it != end; ++it) {
    targets.push_back(boost::target(*it, g_));
  }
  for (Vertex s : sources) {
    for (Vertex t : targets) Connect(s, t);
  }
  // A self-loop of v puts v on both lists; every edge added above that touches v already
  // existed.
  for (Vertex t : targets) boost::remove_edge(v, t, g_);
  for (Vertex s : sources) boost::remove_edge(s, v, g_);
  // The vertex is flagged rather than removed: removal would renumber the later vertices and break
  // the descriptors held in the two vertex maps, the sub-graphs and the closure.
  g_[v].merged = true;
}

}  // namespace nyra::compile::schedule
