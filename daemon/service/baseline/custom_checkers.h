// Built-in checkers chosen by rule-id prefix, and the one-click repair.
#pragma once

#include "daemon/model/model.h"
#include "daemon/service/baseline/checker/checker.h"
#include "daemon/service/baseline/engine.h"

namespace brim::baseline {

// "05...". The file is read under the options' stop and script time limit.
bool FileHashChecker(const model::Item& item, const CheckOptions& options = {});
bool ProcessChecker(const model::Item& item);  // "04..."; "04002..." is a black list
// "03..."; "03002..." is a black list. The software query is ended when it outlives the
// options' script time limit or their stop is requested.
bool SoftwareChecker(const model::Item& item, const CheckOptions& options = {});

// Runs the repair script of the item's rule for this system, when the item failed and offers a
// repair, matching its OS tokens and limiting the script as `options` say. Reports nothing: the
// caller checks the item again.
void DoOneClickRepair(const model::Item& item, const CheckOptions& options = {});

}  // namespace brim::baseline
