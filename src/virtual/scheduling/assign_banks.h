// Bank assignment by conflict colouring: buffers (or buffer instances) that are used together
// get different banks of their memory. Simplify-and-select as in register allocation: buffers
// are removed one by one, preferring one with fewer remaining neighbours than banks, and are
// coloured in reverse order with the smallest free bank. No randomness: the result depends only
// on the key order, the graph and the two bank parameters.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace nyra::compile::schedule {

// The conflict graph cannot be coloured with the banks at hand. `where`, when the caller knows
// it, follows the count: the subgraph and the node whose buffers did not fit.
class NotEnoughBanksError : public std::runtime_error {
 public:
  explicit NotEnoughBanksError(int banks, const std::string& where = "")
      : std::runtime_error("Not enough banks available with max. banks: " + std::to_string(banks) +
                           where) {}
};

// Colours every key of `conflicts` (symmetric, every neighbour itself a key, no key its own
// neighbour) with a bank in [0, banks) outside `excluded`, however many neighbours a key has:
// a buffer that many others use one at a time (a star) takes one bank and they the others.
// Throws NotEnoughBanksError only when a key finds no free bank; a neighbour that is not a key
// throws std::out_of_range.
template <typename T>
std::map<T, int> ColourConflicts(const std::map<T, std::set<T>>& conflicts, int banks,
                                 const std::set<int>& excluded) {
  // Compared as unsigned after sign extension: a negative count allows no bank.
  const uint64_t bank_count = static_cast<uint64_t>(static_cast<int64_t>(banks));

  // Simplify: every pass restarts at the lowest remaining key.
  std::map<T, std::set<T>> remaining = conflicts;
  std::vector<T> stack;
  stack.reserve(conflicts.size());
  while (!remaining.empty()) {
    auto pick = std::find_if(remaining.begin(), remaining.end(), [bank_count](const auto& entry) {
      return entry.second.size() < bank_count;
    });
    if (pick == remaining.end()) pick = remaining.begin();
    const T key = pick->first;
    for (const T& neighbour : pick->second) remaining.at(neighbour).erase(key);
    remaining.erase(pick);
    stack.push_back(key);
  }

  std::set<int> allowed;
  for (int b = 0; b < banks; ++b) {
    if (!excluded.contains(b)) allowed.insert(b);
  }

  std::map<T, int> result;
  for (const auto& entry : conflicts) result.emplace(entry.first, -1);

  // Select: neighbours not coloured yet hold -1, which is never an allowed bank.
  while (!stack.empty()) {
    const T key = stack.back();
    stack.pop_back();
    std::set<int> taken;
    for (const T& neighbour : conflicts.at(key)) taken.insert(result.at(neighbour));
    const auto free = std::find_if(allowed.begin(), allowed.end(),
                                   [&taken](int b) { return !taken.contains(b); });
    if (free == allowed.end()) throw NotEnoughBanksError(banks);
    result.at(key) = *free;
  }
  return result;
}

// As ColourConflicts, but first refuses a graph in which some key has more neighbours than
// there are banks, before any colouring.
template <typename T>
std::map<T, int> AssignBanks(const std::map<T, std::set<T>>& conflicts, int banks,
                             std::set<int> excluded) {
  // Compared as unsigned after sign extension, so a negative count passes here and fails in
  // the selection, where it allows no bank.
  const uint64_t bank_count = static_cast<uint64_t>(static_cast<int64_t>(banks));
  size_t degree = 0;
  for (const auto& entry : conflicts) degree = std::max(degree, entry.second.size());
  if (bank_count < degree) throw NotEnoughBanksError(banks);
  return ColourConflicts(conflicts, banks, excluded);
}

}  // namespace nyra::compile::schedule
