// The service's start-up sequence: the ordered background tasks and periodic jobs, each started
// through the service core that owns them.
#pragma once

#include "daemon/service/client/core.h"
#include "daemon/service/client/service/session_hooks.h"
#include "daemon/service/session/channel.h"
#include "daemon/service/session/messages.h"

namespace brim::client {

// Logs the flavour, then runs appInit().
void StartClientService(ServiceCore& core);

// Starts the background tasks and periodic jobs in their fixed order and returns at once.
void appInit(ServiceCore& core);

// What the control API's ClientService starts in other packages (adapter set-up, the UI process
// waiter, browser records to the gateway through the core's messages), through the core's
// spawner, on the core's engines.
service::ClientServiceHooks ClientHooks(ServiceCore& core);

// What the gateway's frames set off beyond the system's state: the tunnel's stop and the first
// check after a policy, a task through `spawn` waiting on the real clock.
session::MessageHooks MgmMessageHooks(const tasks::Spawner& spawn, tunnel::Supervisor& supervisor,
                                      baseline::Engine& baseline);

// What the service core starts the management channel with: the core's DNS steering clean-up
// when reconnection gives up, and the gateway's frames handed to the core's messages.
session::ChannelEnvironment MgmChannelEnvironment(ServiceCore& core);

// The control API's calls on the management channel, bound to the core's members.
service::SessionHooks ControlSessionHooks(session::Channel& channel, session::Messages& messages,
                                          platform::CurlLibrary& curl);

}  // namespace brim::client
