// The Windows task tools' command lines and texts, over a plain list of processes: `tasklist`
// (table or CSV, filtered by image name or process id) and `taskkill` (by image name or id).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace brim::hosttools {

struct TaskEntry {
  int pid = 0;
  std::string image_name;
  uint64_t memory_kb = 0;
};

// The name a process is listed under. comm is cut to 15 bytes by the kernel, so the first of the
// executable's file name, argv[0]'s and argv[1]'s (a script run through its interpreter) that
// begins with comm is taken; comm itself when none does (kernel threads, renamed processes).
std::string ImageName(const std::string& comm, const std::string& exe_path,
                      const std::vector<std::string>& argv);

// Image names compare without regard to (ASCII) case, as on Windows.
bool SameImageName(const std::string& a, const std::string& b);

struct TasklistRequest {
  enum class Format { kTable, kCsv };
  Format format = Format::kTable;
  bool no_header = false;
  // "/FI" filters, all of which must hold: IMAGENAME or PID, eq or ne.
  struct Filter {
    bool by_pid = false;
    bool equal = true;
    std::string value;
  };
  std::vector<Filter> filters;
};

// Switches start with '/' or '-' and match without regard to case: /NH, /FO TABLE|CSV,
// /FI "IMAGENAME eq x" | "PID ne 12".
Result<TasklistRequest> ParseTasklistArgs(const std::vector<std::string>& args);

// `tasks` after the two entries every Windows listing begins with ("System Idle Process" with
// pid 0 and "System" with pid 4), which readers of the listing look for.
std::vector<TaskEntry> WithSystemEntries(std::vector<TaskEntry> tasks);

std::vector<TaskEntry> FilterTasks(const std::vector<TaskEntry>& tasks,
                                   const TasklistRequest& request);

// The whole output, as Windows prints it; the INFO line when nothing matches.
std::string RenderTasklist(const std::vector<TaskEntry>& tasks, const TasklistRequest& request);

struct TaskkillRequest {
  bool force = false;  // "/f": ended at once (SIGKILL) rather than asked to end (SIGTERM)
  bool tree = false;   // "/t": accepted; children are not looked for
  std::vector<std::string> images;
  std::vector<int> pids;
};

Result<TaskkillRequest> ParseTaskkillArgs(const std::vector<std::string>& args);

// The processes the request names, never `self_pid`; in list order. Image names match exactly
// (no wildcards: on this host a pattern could reach every process of the machine).
std::vector<TaskEntry> SelectTargets(const std::vector<TaskEntry>& tasks,
                                     const TaskkillRequest& request, int self_pid);

// "SUCCESS: ..." for one ended process.
std::string TaskkillSuccessLine(const TaskEntry& task, bool force);

// "ERROR: ..." for a name or id nothing matched.
std::string TaskkillNotFoundLine(const std::string& image_or_pid);

// taskkill's exit status when nothing matched.
inline constexpr int kTaskkillNotFoundExit = 128;

// `waitprocess -Id PID` (the switch as for the other tools): the process waited for, above 0.
Result<int> ParseWaitProcessArgs(const std::vector<std::string>& args);

}  // namespace brim::hosttools
