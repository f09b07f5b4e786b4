// The Windows service host: hands the process to the service dispatcher, whose start function
// starts the service core and whose stop function makes the stop request and ends the tunnel;
// main then stops the core and the process exits.
#pragma once

#include "daemon/service/client/core.h"

namespace brim::service {

// Logs "Starting windows client service ." and runs createWindowsService().
void StartService(client::ServiceCore& core);

// Interactive session: returns at once. Otherwise runs the dispatcher until the service stops.
// An unknown session type ends the process with a fatal entry.
void createWindowsService(client::ServiceCore& core);

void startServer(client::ServiceCore& core);
void stopServer(client::ServiceCore& core);

}  // namespace brim::service
