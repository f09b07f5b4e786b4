// The service's start-up sequence: the ordered background tasks and periodic jobs, each started
// through the service core that owns them.
#pragma once

#include "daemon/service/client/core.h"
#include "daemon/service/session/channel.h"

namespace brim::client {

// Logs the flavour, then runs appInit().
void StartClientService(ServiceCore& core);

// Starts the background tasks and periodic jobs in their fixed order and returns at once.
void appInit(ServiceCore& core);

// What the control API's ClientService starts in other packages (adapter set-up, the UI process
// waiter, browser records), through `spawn`.
service::ClientServiceHooks ClientHooks(const tasks::Spawner& spawn);

// What the service core starts the management channel with: the real clock, the DNS steering
// clean-up when reconnection gives up, and what the gateway's frames set off (tasks through
// `spawn`).
session::ChannelEnvironment MgmChannelEnvironment(const tasks::Spawner& spawn);

}  // namespace brim::client
