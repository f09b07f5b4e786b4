#include "tools/hosttools/proc_tasks.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_set>

namespace brim::hosttools {

namespace {

constexpr std::string_view kHostRootName = "BRIM_HOST_ROOT=";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

// The whole of `name` below `dir_fd`, read into `buffer`, which the caller reuses from process to
// process (a listing reads some thousand of these files); nullopt when it cannot be opened.
std::optional<std::string_view> ReadAt(int dir_fd, const std::string& name, std::string& buffer) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  size_t used = 0;
  while (true) {
    if (buffer.size() - used < 4096) buffer.resize(std::max<size_t>(2 * buffer.size(), 16384));
    const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or a process that went away meanwhile
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::string_view(buffer.data(), used);
}

std::vector<std::string> SplitNul(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string_view HostRootView(std::string_view environ_text) {
  size_t start = 0;
  while (start < environ_text.size()) {
    size_t end = environ_text.find('\0', start);
    if (end == std::string_view::npos) end = environ_text.size();
    const std::string_view entry = environ_text.substr(start, end - start);
    if (entry.starts_with(kHostRootName)) return entry.substr(kHostRootName.size());
    start = end + 1;
  }
  return {};
}

std::string FirstLine(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

// The children of the kernel's thread maker (pid 2, "kthreadd", parent 0, no address space):
// kernel threads and the kernel's own helpers, whose environments the kernel sets, so none is a
// process of an emulated machine. Read from one file, they spare the listing a look at each
// kernel thread, most of a host's processes. Empty where pid 2 is anything else (inside a
// process namespace it is an ordinary process) or its children cannot be read.
std::unordered_set<long> KernelThreads(int proc_fd, std::string& buffer) {
  std::unordered_set<long> pids;
  // "2 (kthreadd) S 0 ...": the name, then the state, then the parent.
  constexpr std::string_view kHead = "2 (kthreadd) ";
  const auto stat = ReadAt(proc_fd, "2/stat", buffer);
  if (!stat || !stat->starts_with(kHead) || stat->rfind(')') != kHead.size() - 2 ||
      stat->substr(kHead.size() + 1, 3) != " 0 ") {
    return pids;
  }
  const auto environ_text = ReadAt(proc_fd, "2/environ", buffer);
  if (environ_text && !environ_text->empty()) return pids;
  const auto children = ReadAt(proc_fd, "2/task/2/children", buffer);
  if (!children) return pids;
  const char* at = children->data();
  const char* const end = at + children->size();
  while (at < end) {
    long pid = 0;
    const auto [next, ec] = std::from_chars(at, end, pid);
    if (ec != std::errc()) break;  // not the kernel's list after all: what was read stands
    if (pid > 2) pids.insert(pid);
    at = next;
    while (at < end && (*at == ' ' || *at == '\n')) ++at;
  }
  return pids;
}

}  // namespace

std::string HostRootOf(const std::string& environ_text) {
  return std::string(HostRootView(environ_text));
}

std::string OwnHostRoot() {
  const char* root = std::getenv("BRIM_HOST_ROOT");  // NOLINT(concurrency-mt-unsafe): one thread
  return root != nullptr ? root : "";
}

std::vector<TaskEntry> ListTasks(const std::string& host_root, const std::string& proc_root) {
  std::vector<TaskEntry> tasks;
  DIR* proc = ::opendir(proc_root.c_str());
  if (proc == nullptr) return tasks;
  const int proc_fd = ::dirfd(proc);
  const long page_kb = ::sysconf(_SC_PAGESIZE) / 1024;
  std::string buffer;
  const std::unordered_set<long> kernel_threads = KernelThreads(proc_fd, buffer);
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || kernel_threads.contains(pid)) continue;
    const std::string base = entry->d_name;
    // Every process of the host is asked this; only the machine's own get read further.
    const auto environ_text = ReadAt(proc_fd, base + "/environ", buffer);
    if (!environ_text || HostRootView(*environ_text) != host_root) continue;
    const auto comm_text = ReadAt(proc_fd, base + "/comm", buffer);
    if (!comm_text || comm_text->empty()) continue;  // gone meanwhile
    const std::string comm = FirstLine(*comm_text);
    char target[4096];
    const ssize_t n = ::readlinkat(proc_fd, (base + "/exe").c_str(), target, sizeof target - 1);
    const std::string exe = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    TaskEntry task;
    task.pid = static_cast<int>(pid);
    task.image_name =
        ImageName(comm, exe, SplitNul(ReadAt(proc_fd, base + "/cmdline", buffer).value_or("")));
    std::istringstream statm(std::string(ReadAt(proc_fd, base + "/statm", buffer).value_or("")));
    uint64_t size_pages = 0;
    uint64_t resident_pages = 0;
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
