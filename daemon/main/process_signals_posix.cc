/*
 * Blocks SIGTERM and SIGINT in the calling thread; threads created afterwards inherit that mask.
 */
#include <signal.h>

#include "daemon/main/process_signals.h"

namespace brim::main {

void HoldStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace brim::main
