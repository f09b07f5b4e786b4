/*
 * Runs each check on a private copy and writes the outcome back by position. A full run walks one
 * snapshot in order, so index i means the same entry only while the shared list is unchanged,
 * which the store step tests before it writes.
 */
#include "daemon/service/baseline/items.h"

#include "daemon/service/baseline/engine.h"
#include "daemon/service/state/state.h"

namespace brim::baseline {
namespace {

// Result is left out on purpose: the check has just changed it in the copy, so comparing it would
// make an item differ from its own entry.
bool sameItem(const model::Item& a, const model::Item& b) {
  return a.RuleId == b.RuleId && a.Name == b.Name && a.Param == b.Param && a.Repair == b.Repair &&
         a.Group == b.Group && a.Subgroup == b.Subgroup && a.Description == b.Description &&
         a.Os == b.Os && a.RepairLink == b.RepairLink;
}

}  // namespace

std::vector<model::Item> SnapshotItems() { return state::BaselineItems.Get(); }

bool StoreItemResult(size_t index, const model::Item& checked) {
  return state::BaselineItems.Update([&](std::vector<model::Item>& items) {
    if (index >= items.size() || !sameItem(items[index], checked)) return false;
    items[index].Result = checked.Result;
    return true;
  });
}

model::Item CheckListItem(size_t index, model::Item item, const CheckOptions& options) {
  DoBaselineItemCheck(item, options);
  // A check cut short by the owner's stop found out nothing: the former result stays.
  if (!options.stop.stop_requested()) StoreItemResult(index, item);
  return item;
}

void CheckAllBaselineItems(const CheckOptions& options) {
  auto items = SnapshotItems();
  for (size_t i = 0; i < items.size() && !options.stop.stop_requested(); ++i) {
    CheckListItem(i, items[i], options);
  }
}

}  // namespace brim::baseline
