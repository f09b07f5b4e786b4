// The service's start-up sequence: the ordered background tasks and periodic jobs, then the
// control API server on the start task.
#pragma once

#include <functional>

namespace brim::client {

// Logs the flavour, runs appInit() and then `serve` (the control API server), which does not
// return while the server runs.
void StartClientService(const std::function<void()>& serve);

// Starts the background tasks and periodic jobs in their fixed order and returns at once.
void appInit();

}  // namespace brim::client
