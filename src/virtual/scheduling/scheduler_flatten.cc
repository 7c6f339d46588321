// Flattening a solution: every group entry of the compute order becomes the convolutions and
// acts of its super convolutions, each with a unit of its own.
#include <glog/logging.h>

#include <set>
#include <utility>
#include <variant>

#include "virtual/scheduling/scheduler.h"
#include "virtual/scheduling/unit_model.h"

namespace nyra::compile::schedule {

Solution Scheduler::FlattenSolution(Solution solution) const {
  const std::vector<ScheduleId> order = std::move(solution.compute_order);
  solution.compute_order.clear();
  std::set<IdGen<SuperConv>::Id> written;
  for (const ScheduleId& id : order) {
    if (const InstrId* instr = std::get_if<InstrId>(&id)) {
      solution.compute_order.push_back(*instr);
      continue;
    }
    CHECK(std::holds_alternative<SuperGroupId>(id));
    for (IdGen<SuperConv>::Id s : super_conv_groups_.at(std::get<SuperGroupId>(id)).super_convs) {
      if (!written.insert(s).second) continue;
      const SuperConv& super_conv = super_conv_.at(s);
      const Unit conv_unit = solution.super_conv_unit_of.at(s);
      for (InstrId conv : solution.super_conv_order.at(s)) {
        solution.compute_order.push_back(conv);
        solution.non_conv_unit_of[conv] = conv_unit;
      }
      const Unit act_unit = ActUnitOf(arch_, super_conv.type, conv_unit);
      for (InstrId act : super_conv.acts) {
        solution.compute_order.push_back(act);
        solution.non_conv_unit_of[act] = act_unit;
      }
    }
  }
  return solution;
}

}  // namespace nyra::compile::schedule
