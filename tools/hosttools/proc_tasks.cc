/*
 * Finds the processes that belong to one emulated machine by walking a /proc-style tree, and tells
 * whether a single process has ended. ListTasks keeps the numeric directories whose environment
 * carries the wanted host root, then builds a task from the comm, exe, cmdline and statm of that
 * process. Processes can vanish between two reads, so a file that cannot be read counts as empty
 * text and does not stop the walk.
 */
#include "tools/hosttools/proc_tasks.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace brim::hosttools {

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

// "a\0\0b\0" gives "a", "" and "b": an empty argument in the middle is kept, while the closing NUL
// adds no extra part.
std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string HostRootOf(const std::string& environ_text) {
  constexpr std::string_view kName = "BRIM_HOST_ROOT=";
  for (const std::string& entry : SplitNul(environ_text)) {
    // The '=' is part of kName, so a variable whose name is merely longer does not match.
    if (entry.rfind(kName, 0) == 0) return entry.substr(kName.size());
  }
  return "";
}

std::string OwnHostRoot() {
  const char* root = std::getenv("BRIM_HOST_ROOT");  // NOLINT(concurrency-mt-unsafe): one thread
  return root != nullptr ? root : "";
}

std::vector<TaskEntry> ListTasks(const std::string& host_root, const std::string& proc_root) {
  std::vector<TaskEntry> tasks;
  DIR* proc = ::opendir(proc_root.c_str());
  if (proc == nullptr) return tasks;
  const long page_kb = ::sysconf(_SC_PAGESIZE) / 1024;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // The whole name must be a positive number, which leaves out entries such as "self" and "..".
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    const std::string base = proc_root + "/" + entry->d_name;
    if (HostRootOf(ReadAll(base + "/environ")) != host_root) continue;
    std::string comm;
    std::ifstream comm_file(base + "/comm");
    if (!comm_file || !std::getline(comm_file, comm)) continue;  // gone meanwhile
    char target[4096];
    // readlink writes no terminating NUL, so the length comes from n. A failed read leaves exe
    // empty, and ImageName falls back on the arguments and comm.
    const ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
    const std::string exe = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    TaskEntry task;
    task.pid = static_cast<int>(pid);
    task.image_name = ImageName(comm, exe, SplitNul(ReadAll(base + "/cmdline")));
    std::istringstream statm(ReadAll(base + "/statm"));
    uint64_t size_pages = 0;
    uint64_t resident_pages = 0;
    // The second number of statm is the resident size in pages: 500 pages of 4 KB give 2000 KB.
    if (statm >> size_pages >> resident_pages) {
      task.memory_kb = resident_pages * static_cast<uint64_t>(page_kb);
    }
    tasks.push_back(std::move(task));
  }
  ::closedir(proc);
  return tasks;
}

bool HasEnded(int pid, const std::string& proc_root) {
  const std::string stat = ReadAll(proc_root + "/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The name in parentheses may itself hold ')' or spaces, so the last ')' is the one that closes
  // it: in "7 (a) b) Z 1" the state is the Z two places after it.
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  const char state = stat[paren + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace brim::hosttools
