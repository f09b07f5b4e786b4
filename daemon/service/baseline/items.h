// Checks over the shared baseline item list. Each check runs on a copy of its item, without the
// list's lock, and writes only the Result back under the lock, so a script never blocks readers
// of the list and no write races. Runs over the same list are not serialised: a full check and
// a repair may proceed side by side, and an item's Result is that of the check that ended last.
#pragma once

#include <cstddef>
#include <vector>

#include "daemon/model/model.h"
#include "daemon/service/baseline/engine.h"

namespace brim::baseline {

// The list as it stands now.
std::vector<model::Item> SnapshotItems();

// Writes `checked.Result` into entry `index` of the shared list if that entry is still the item
// that was checked (the list may have been replaced meanwhile). True when written.
bool StoreItemResult(size_t index, const model::Item& checked);

// Checks entry `index` of the shared list (a copy of `item`, taken by the caller) with
// `options` and stores the result, unless the options' stop was requested meanwhile; returns
// the checked copy.
model::Item CheckListItem(size_t index, model::Item item, const CheckOptions& options = {});

// Checks every item of the list as it stands now, in order, with `options`, storing each result
// (the first check after a new policy arrives); the options' stop ends the script running and
// the rest.
void CheckAllBaselineItems(const CheckOptions& options);

}  // namespace brim::baseline
