// Greedy reduction: the first simpler network that still fails the same way is taken, and the
// steps are drawn again from it, until no step keeps the failure or the budget is spent.
#include "generated/shrinker.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace nyra::netgen {
namespace {

// Candidates are built by editing a copy of a recipe, and a copy is offered only if it has
// outputs, passes the shape check and differs in text from its source. The reduction loop runs the
// offered candidates in order, adopts the first with the same failure class, and draws fresh steps
// from it. Values are numbered across the helpers: 0 is the network input and node i produces
// value i + 1, so taking out a node means renumbering its readers and the outputs. The shape check
// turns only std::invalid_argument into a rejection; other exceptions propagate.
bool Valid(const NetRecipe& recipe) {
  try {
    Shapes(recipe);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// `recipe` without the nodes that no output depends on.
NetRecipe Pruned(const NetRecipe& recipe) {
  std::vector<bool> live(recipe.nodes.size() + 1, false);
  for (int o : recipe.outputs) live[o] = true;
  // One backward pass is enough because a node reads only values numbered below its own, so its
  // readers have already marked it when it is reached.
  for (std::size_t i = recipe.nodes.size(); i-- > 0;) {
    if (!live[i + 1]) continue;
    for (int v : recipe.nodes[i].in) live[v] = true;
  }
  std::vector<int> index(recipe.nodes.size() + 1, 0);
  NetRecipe out = recipe;
  out.nodes.clear();
  for (std::size_t i = 0; i < recipe.nodes.size(); ++i) {
    if (!live[i + 1]) continue;
    Node n = recipe.nodes[i];
    // Operands come earlier, so their new numbers are already in index; entry 0 stays 0, which
    // keeps the network input in place.
    for (int& v : n.in) v = index[v];
    out.nodes.push_back(n);
    index[i + 1] = static_cast<int>(out.nodes.size());
  }
  for (int& o : out.outputs) o = index[o];
  return out;
}

// `recipe` without node `i`: its readers read its first operand instead.
NetRecipe WithoutNode(const NetRecipe& recipe, std::size_t i) {
  // The node must have at least one operand. Taking out value 2, whose first operand is 1, turns
  // readers of 2 into readers of 1 and readers of 3 into readers of 2.
  NetRecipe out = recipe;
  const int removed = static_cast<int>(i) + 1;
  const int replacement = recipe.nodes[i].in.front();
  const auto remap = [&](int v) {
    if (v == removed) return replacement;
    return v > removed ? v - 1 : v;
  };
  out.nodes.erase(out.nodes.begin() + static_cast<std::ptrdiff_t>(i));
  for (Node& n : out.nodes) {
    for (int& v : n.in) v = remap(v);
  }
  std::vector<int> outputs;
  for (int v : recipe.outputs) {
    const int r = remap(v);
    // An output that falls back to the network input is dropped, as is a duplicate. The list may
    // end up empty; ShrinkSteps then discards the candidate.
    if (r >= 1 && std::find(outputs.begin(), outputs.end(), r) == outputs.end()) {
      outputs.push_back(r);
    }
  }
  out.outputs = outputs;
  return Pruned(out);
}

// Smaller values of one extent or count: 1, half, one less.
std::vector<std::int32_t> Smaller(std::int32_t v) {
  std::vector<std::int32_t> values;
  // For 8 this gives 1, 4, 7; for 3 it gives 1, 2, since the half repeats the 1; for 1 it gives
  // nothing.
  for (std::int32_t s : {1, v / 2, v - 1}) {
    if (s >= 1 && s < v && std::find(values.begin(), values.end(), s) == values.end()) {
      values.push_back(s);
    }
  }
  return values;
}

}  // namespace

std::vector<NetRecipe> ShrinkSteps(const NetRecipe& recipe) {
  std::vector<NetRecipe> steps;
  const std::string text = ToText(recipe);
  const auto add = [&](const NetRecipe& s) {
    if (!s.outputs.empty() && Valid(s) && ToText(s) != text) steps.push_back(s);
  };
  for (std::size_t i = recipe.nodes.size(); i-- > 0;) add(WithoutNode(recipe, i));
  if (recipe.outputs.size() > 1) {
    for (std::size_t o = 0; o < recipe.outputs.size(); ++o) {
      NetRecipe s = recipe;
      s.outputs.erase(s.outputs.begin() + static_cast<std::ptrdiff_t>(o));
      add(Pruned(s));
    }
  }
  for (std::size_t d = 0; d < recipe.input.size(); ++d) {
    for (std::int32_t v : Smaller(recipe.input[d])) {
      NetRecipe s = recipe;
      s.input[d] = v;
      // A depthwise layer keeps its groups equal to its channels.
      for (Node& n : s.nodes) {
        // Only convolutions reading the network input directly are adjusted; other nodes stay as
        // they are, and Shapes decides whether the result still fits.
        if (n.op == Op::kConv && n.groups == recipe.input[1] && d == 1 && n.in[0] == 0) {
          n.groups = v;
          n.out_c = v;
        }
      }
      add(s);
    }
  }
  for (std::size_t i = 0; i < recipe.nodes.size(); ++i) {
    const Node& n = recipe.nodes[i];
    const auto with = [&](auto change) {
      NetRecipe s = recipe;
      change(s.nodes[i]);
      add(s);
    };
    for (std::int32_t c : Smaller(n.out_c)) {
      with([&](Node& m) {
        m.out_c = c;
        // Rounds down to a multiple of the groups, but not below one per group: with 4 groups, 7
        // becomes 4, and 3 becomes 4 rather than 0.
        if (m.groups > 1) m.out_c = std::max(m.groups, c / m.groups * m.groups);
      });
    }
    if (n.groups > 1) with([](Node& m) { m.groups = 1; });
    if (n.stride > 1) with([](Node& m) { m.stride = 1; });
    if (n.dilation > 1)
      with([](Node& m) {
        m.dilation = 1;
        // Padding that suited the dilated kernel is capped at half the plain one: k 3 with pad 2
        // gets pad 1.
        m.pad = std::min(m.pad, m.k / 2);
      });
    if (n.k > 1) {
      with([](Node& m) {
        m.k = 1;
        m.pad = 0;
      });
      if (n.k > 3)
        with([](Node& m) {
          m.k = 3;
          m.pad = std::min(m.pad, 1);
        });
    }
    if (n.pad > 0) with([](Node& m) { m.pad = 0; });
    if (n.kw > 0) with([](Node& m) { m.kw = 0; });
    if (n.sw > 0) with([](Node& m) { m.sw = 0; });
    if (n.pb >= 0 || n.pl >= 0 || n.pr >= 0) {
      // A negative value marks a side as unset, so this step clears the per-side padding, while
      // the next one forces all padding to zero.
      with([](Node& m) { m.pb = m.pl = m.pr = -1; });
      with([](Node& m) { m.pad = m.pb = m.pl = m.pr = 0; });
    }
    if (n.factor != 2) with([](Node& m) { m.factor = 2; });
    if (n.resample != Resample::kNearest) with([](Node& m) { m.resample = Resample::kNearest; });
    if (n.act != Act::kNone) with([](Node& m) { m.act = Act::kNone; });
    if (n.heads > 1) with([](Node& m) { m.heads = 1; });
    if (n.mask) with([](Node& m) { m.mask = false; });
    if (n.ceil) with([](Node& m) { m.ceil = false; });
    if (n.trained) with([](Node& m) { m.trained = false; });
    if (n.in.size() > 2) {
      // At least two operands remain.
      with([](Node& m) { m.in.pop_back(); });
    }
  }
  return steps;
}

ShrinkResult Shrink(const NetRecipe& failing, const Verdict& verdict, const CandidateRun& run,
                    int budget) {
  ShrinkResult result{failing, 0, 0};
  // Keyed by text, so a network reached again by another route costs no budget.
  std::set<std::string> seen{ToText(failing)};
  bool progress = true;
  while (progress && result.tried < budget) {
    progress = false;
    for (const NetRecipe& candidate : ShrinkSteps(result.recipe)) {
      if (result.tried >= budget) break;
      if (!seen.insert(ToText(candidate)).second) continue;
      ++result.tried;
      const Verdict v = run(candidate);
      // A candidate that fails in another class is rejected too, so the reduction cannot drift to
      // a different failure.
      if (v.kind != Verdict::Kind::kFail || v.failure_class != verdict.failure_class) continue;
      result.recipe = candidate;
      ++result.kept;
      progress = true;
      // The remaining candidates derive from the replaced recipe, so they are abandoned. A full
      // pass that keeps nothing leaves progress false and ends the loop.
      break;
    }
  }
  return result;
}

}  // namespace nyra::netgen
