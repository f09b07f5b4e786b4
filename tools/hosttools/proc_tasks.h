// The host's running processes as the task tools list them.
#pragma once

#include <string>
#include <vector>

#include "tools/hosttools/task_table.h"

namespace brim::hosttools {

// The emulated machine a process belongs to: the BRIM_HOST_ROOT of its environment (the
// NUL-separated text of /proc/PID/environ), empty when it has none.
std::string HostRootOf(const std::string& environ_text);

// Every process under `proc_root` ("/proc") that belongs to the machine of `host_root`, by
// process id, named as ImageName says. Several emulated machines share this host, and the task
// tools of one must never list or end the processes of another.
std::vector<TaskEntry> ListTasks(const std::string& host_root,
                                 const std::string& proc_root = "/proc");

// This process's own machine.
std::string OwnHostRoot();

// Whether `pid` has ended (gone or a zombie).
bool HasEnded(int pid, const std::string& proc_root = "/proc");

}  // namespace brim::hosttools
