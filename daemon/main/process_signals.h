// Stop requests (SIGTERM/SIGINT on the Linux host) are taken by the service dispatcher alone:
// they must be held back in every task, including those started before the dispatcher runs.
#pragma once

namespace brim::main {

void HoldStopSignals();

}  // namespace brim::main
