// The Windows service host: hands the process to the service dispatcher, whose start function
// runs the start-up sequence and whose stop function ends the tunnel before the process exits.
#pragma once

#include <functional>

namespace brim::service {

// What the start task serves after start-up (the control API server); set before StartService.
void SetServeFunction(std::function<void()> serve);

// Logs "Starting windows client service ." and runs createWindowsService().
void StartService();

// Interactive session: returns at once. Otherwise runs the dispatcher until the service stops.
// An unknown session type ends the process with a fatal entry.
void createWindowsService();

void startServer();
void stopServer();

}  // namespace brim::service
