#include "tools/hosttools/task_table.h"
#include "platform/strings.h"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace brim::hosttools {

namespace {

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/NH" and "-nh" are the same switch.
std::optional<std::string> SwitchName(const std::string& arg) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return std::nullopt;
  return platform::AsciiLower(arg.substr(1));
}

std::optional<int> ParsePid(const std::string& text) {
  int pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be a number that fits an int: "", "12a", "+5" and "-1" are all refused,
  // while "0" is accepted.
  if (ec != std::errc() || end != text.data() + text.size() || pid < 0) return std::nullopt;
  return pid;
}

// Windows image-name patterns: a trailing '*' matches any rest.
bool MatchesImage(const std::string& pattern, const std::string& name) {
  if (!pattern.empty() && pattern.back() == '*') {
    const std::string prefix = platform::AsciiLower(pattern.substr(0, pattern.size() - 1));
    return platform::AsciiLower(name).starts_with(prefix);
  }
  return SameImageName(pattern, name);
}

std::string Thousands(uint64_t value) {
  std::string digits = std::to_string(value);
  // Works from the right so that an inserted comma does not shift the positions still to come:
  // 1234567 becomes 1234,567 at i = 4 and 1,234,567 at i = 1. Three digits or fewer start at i <=
  // 0 and stay as they are.
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) {
    digits.insert(static_cast<size_t>(i), ",");
  }
  return digits;
}

std::string Pad(const std::string& text, size_t width, bool right) {
  // Longer text is cut to the width, so a long image name cannot push the later table columns out
  // of place.
  if (text.size() >= width) return text.substr(0, width);
  const std::string fill(width - text.size(), ' ');
  return right ? fill + text : text + fill;
}

std::string CsvField(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    // A quote inside the field is doubled, as CSV needs: a"b is written as "a""b".
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

constexpr char kSessionName[] = "Console";
constexpr int kSession = 1;

}  // namespace

std::string ImageName(const std::string& comm, const std::string& exe_path,
                      const std::vector<std::string>& argv) {
  std::string exe = exe_path;
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix to the exe link once the file has been removed or replaced; left on, it
  // would become part of the listed name.
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  std::vector<std::string> candidates{BaseName(exe)};
  for (size_t i = 0; i < argv.size() && i < 2; ++i) candidates.push_back(BaseName(argv[i]));
  if (comm.empty()) return candidates.front();
  for (const auto& candidate : candidates) {
    // With comm "long-service-na" and argv[1] "/opt/long-service-name", the interpreter's name
    // does not match and "long-service-name" is returned. The order of candidates matters, as the
    // first match wins.
    if (!candidate.empty() && candidate.starts_with(comm)) return candidate;
  }
  return comm;
}

bool SameImageName(const std::string& a, const std::string& b) {
  return platform::AsciiLower(a) == platform::AsciiLower(b);
}

Result<TasklistRequest> ParseTasklistArgs(const std::vector<std::string>& args) {
  TasklistRequest request;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto name = SwitchName(args[i]);
    if (!name) return MakeError("ERROR: Invalid argument/option - '" + args[i] + "'.");
    const bool has_value = i + 1 < args.size();
    if (*name == "nh") {
      request.no_header = true;
    } else if (*name == "fo" && has_value) {
      const std::string format = platform::AsciiLower(args[++i]);
      if (format == "table") {
        request.format = TasklistRequest::Format::kTable;
      } else if (format == "csv") {
        request.format = TasklistRequest::Format::kCsv;
      } else {
        return MakeError("ERROR: Invalid value '" + args[i] + "' for '/FO'.");
      }
    } else if (*name == "fi" && has_value) {
      std::istringstream words(args[++i]);
      std::string key, op, value;
      words >> key >> op;
      std::getline(words >> std::ws, value);
      key = platform::AsciiLower(key);
      op = platform::AsciiLower(op);
      TasklistRequest::Filter filter;
      filter.by_pid = key == "pid";
      filter.equal = op == "eq";
      filter.value = value;
      if ((key != "imagename" && key != "pid") || (op != "eq" && op != "ne") || value.empty() ||
          (filter.by_pid && !ParsePid(value))) {
        return MakeError("ERROR: The search filter cannot be recognized.");
      }
      request.filters.push_back(filter);
    } else {
      return MakeError("ERROR: Invalid argument/option - '" + args[i] + "'.");
    }
  }
  return request;
}

std::vector<TaskEntry> WithSystemEntries(std::vector<TaskEntry> tasks) {
  // The ids and sizes are fixed figures, not processes of this host. taskkill selects from the
  // plain ListTasks result, so these rows cannot become its targets.
  tasks.insert(tasks.begin(),
               {TaskEntry{0, "System Idle Process", 8}, TaskEntry{4, "System", 144}});
  return tasks;
}

std::vector<TaskEntry> FilterTasks(const std::vector<TaskEntry>& tasks,
                                   const TasklistRequest& request) {
  std::vector<TaskEntry> kept;
  for (const auto& task : tasks) {
    const bool keep =
        std::all_of(request.filters.begin(), request.filters.end(), [&task](const auto& filter) {
          const bool match = filter.by_pid ? ParsePid(filter.value) == task.pid
                                           : MatchesImage(filter.value, task.image_name);
          // For "ne" equal is false, so the task passes when it does not match. With no filters
          // all_of is true and every task is kept.
          return match == filter.equal;
        });
    if (keep) kept.push_back(task);
  }
  return kept;
}

std::string RenderTasklist(const std::vector<TaskEntry>& tasks, const TasklistRequest& request) {
  // Comes before the format is looked at, so an empty CSV listing gives this line too, without a
  // header.
  if (tasks.empty()) return "INFO: No tasks are running which match the specified criteria.\n";
  std::string out;
  if (request.format == TasklistRequest::Format::kCsv) {
    if (!request.no_header)
      out += R"("Image Name","PID","Session Name","Session#","Mem Usage")"
             "\n";
    for (const auto& task : tasks) {
      out += CsvField(task.image_name) + "," + CsvField(std::to_string(task.pid)) + "," +
             CsvField(kSessionName) + "," + CsvField(std::to_string(kSession)) + "," +
             CsvField(Thousands(task.memory_kb) + " K") + "\n";
    }
    return out;
  }
  out += "\n";
  if (!request.no_header) {
    // The widths 25, 8, 16, 11 and 12 are repeated in the titles, the rule below and the task
    // rows; change them together or the columns no longer line up.
    out += Pad("Image Name", 25, false) + " " + Pad("PID", 8, true) + " " +
           Pad("Session Name", 16, false) + " " + Pad("Session#", 11, true) + " " +
           Pad("Mem Usage", 12, true) + "\n";
    out += std::string(25, '=') + " " + std::string(8, '=') + " " + std::string(16, '=') + " " +
           std::string(11, '=') + " " + std::string(12, '=') + "\n";
  }
  for (const auto& task : tasks) {
    out += Pad(task.image_name, 25, false) + " " + Pad(std::to_string(task.pid), 8, true) + " " +
           Pad(kSessionName, 16, false) + " " + Pad(std::to_string(kSession), 11, true) + " " +
           Pad(Thousands(task.memory_kb) + " K", 12, true) + "\n";
  }
  return out;
}

Result<int> ParseWaitProcessArgs(const std::vector<std::string>& args) {
  if (args.size() != 2 || SwitchName(args[0]) != "id") {
    return MakeError("usage: waitprocess -Id PID");
  }
  const auto pid = ParsePid(args[1]);
  if (!pid || *pid == 0) return MakeError("waitprocess: not a process id: " + args[1]);
  return *pid;
}

Result<TaskkillRequest> ParseTaskkillArgs(const std::vector<std::string>& args) {
  TaskkillRequest request;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto name = SwitchName(args[i]);
    if (!name) return MakeError("ERROR: Invalid argument/option - '" + args[i] + "'.");
    const bool has_value = i + 1 < args.size();
    if (*name == "f") {
      request.force = true;
    } else if (*name == "t") {
      // Image names and ids add up over repeated switches. An empty image name is refused as an
      // invalid option.
      request.tree = true;
    } else if (*name == "im" && has_value && !args[i + 1].empty()) {
      request.images.push_back(args[++i]);
    } else if (*name == "pid" && has_value) {
      const auto pid = ParsePid(args[++i]);
      if (!pid) return MakeError("ERROR: Invalid syntax. Value expected for '/PID'.");
      request.pids.push_back(*pid);
    } else {
      return MakeError("ERROR: Invalid argument/option - '" + args[i] + "'.");
    }
  }
  if (request.images.empty() && request.pids.empty()) {
    return MakeError("ERROR: Invalid syntax. Neither /FI nor /PID nor /IM were specified.");
  }
  return request;
}

std::vector<TaskEntry> SelectTargets(const std::vector<TaskEntry>& tasks,
                                     const TaskkillRequest& request, int self_pid) {
  std::vector<TaskEntry> targets;
  for (const auto& task : tasks) {
    // Ids of 0 or below must not reach kill, which would take them as a process group or as many
    // processes at once, not as a single one.
    if (task.pid == self_pid || task.pid <= 0) continue;
    const bool by_image = std::any_of(
        request.images.begin(), request.images.end(),
        [&task](const std::string& image) { return SameImageName(image, task.image_name); });
    const bool by_pid =
        std::find(request.pids.begin(), request.pids.end(), task.pid) != request.pids.end();
    // A task named both by image and by id is added once, so it gets one signal and one result
    // line.
    if (by_image || by_pid) targets.push_back(task);
  }
  return targets;
}

std::string TaskkillSuccessLine(const TaskEntry& task, bool force) {
  // The wording follows the signal: a forced kill is reported as done, otherwise only the sending
  // is, since the process may still be running.
  if (force) {
    return "SUCCESS: The process \"" + task.image_name + "\" with PID " + std::to_string(task.pid) +
           " has been terminated.";
  }
  return "SUCCESS: Sent termination signal to the process \"" + task.image_name + "\" with PID " +
         std::to_string(task.pid) + ".";
}

std::string TaskkillNotFoundLine(const std::string& image_or_pid) {
  return "ERROR: The process \"" + image_or_pid + "\" not found.";
}

}  // namespace brim::hosttools
