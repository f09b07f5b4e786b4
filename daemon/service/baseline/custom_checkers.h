// Built-in checkers chosen by rule-id prefix, and the one-click repair.
#pragma once

#include "daemon/model/model.h"

namespace brim::baseline {

bool FileHashChecker(const model::Item& item);  // "05..."
bool ProcessChecker(const model::Item& item);   // "04..."; "04002..." is a black list
bool SoftwareChecker(const model::Item& item);  // "03..."; "03002..." is a black list

// Runs the repair script of the item's rule for this system, when the item failed and offers a
// repair. Reports nothing: the caller checks the item again.
void DoOneClickRepair(const model::Item& item);

}  // namespace brim::baseline
