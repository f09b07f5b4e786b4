#include "daemon/main/process_signals.h"

namespace brim::main {

// The service control manager talks to the dispatcher directly; nothing to hold back.
void HoldStopSignals() {}

}  // namespace brim::main
