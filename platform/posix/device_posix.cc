// Processor and memory statistics of the Linux host from /proc.
#include <sys/utsname.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/posix/posix_backends.h"
#include "platform/strings.h"

namespace brim::platform::posix {

namespace {

// Running sums of clock ticks; only the difference between two samples says anything about the
// current load.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

// Takes the line labelled exactly "cpu", the sum over all processors, and passes over "cpu0",
// "cpu1" and so on.
Result<CpuTimes> ReadCpuTimes(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (in && std::getline(in, line)) {
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    if (label != "cpu") continue;
    // user nice system idle iowait irq softirq steal (guest time is already in user)
    uint64_t value = 0;
    CpuTimes times;
    uint64_t idle = 0;
    // Stops after eight columns so that guest time is not counted twice, and earlier if the line
    // is shorter. "cpu 100 0 50 800 50 0 0 0" gives total 1000, idle 850 and busy 150.
    for (int column = 0; column < 8 && fields >> value; ++column) {
      times.total += value;
      if (column == 3 || column == 4) idle += value;
    }
    times.busy = times.total - idle;
    return times;
  }
  return MakeError("no cpu line in " + path);
}

std::string Trim(const std::string& text) { return std::string(platform::Trim(text, " \t\r\n")); }

}  // namespace

PosixDeviceStats::PosixDeviceStats(std::string proc_root,
                                   std::function<void(std::chrono::milliseconds)> wait)
    : proc_(std::move(proc_root)), wait_(std::move(wait)) {
  if (!wait_) wait_ = [](std::chrono::milliseconds window) { std::this_thread::sleep_for(window); };
}

Result<double> PosixDeviceStats::CpuLoad(std::chrono::milliseconds window) {
  auto first = ReadCpuTimes(proc_ + "/stat");
  if (!first) return first.error();
  wait_(window);
  auto second = ReadCpuTimes(proc_ + "/stat");
  if (!second) return second.error();
  if (second->total <= first->total || second->busy < first->busy) return 0.0;
  const double load = 100.0 * static_cast<double>(second->busy - first->busy) /
                      static_cast<double>(second->total - first->total);
  return std::min(100.0, std::max(0.0, load));
}

// A "model name" line ends the search at once, while a fallback is returned only after the whole
// file has been read without one.
Result<std::string> PosixDeviceStats::CpuModel() {
  std::ifstream in(proc_ + "/cpuinfo");
  if (!in) return MakeError("cannot read " + proc_ + "/cpuinfo", kNotFound);
  std::string line;
  std::string fallback;
  while (std::getline(in, line)) {
    // Only the first colon separates key and value; later ones stay in the value.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    if (key == "model name" && !value.empty()) return value;
    // Some ARM kernels name the processor only under these keys.
    if (fallback.empty() && (key == "Hardware" || key == "Processor" || key == "cpu model")) {
      fallback = value;
    }
  }
  if (!fallback.empty()) return fallback;
  return MakeError("no processor model in " + proc_ + "/cpuinfo", kNotFound);
}

Result<MemoryStats> PosixDeviceStats::Memory() {
  std::ifstream in(proc_ + "/meminfo");
  if (!in) return MakeError("cannot read " + proc_ + "/meminfo", kNotFound);
  std::string line;
  uint64_t total = 0, available = 0, free = 0, buffers = 0, cached = 0;
  bool have_available = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    uint64_t kib = 0;
    // The unit after the number is not read. Lines without a number in second place are skipped.
    if (!(fields >> key >> kib)) continue;
    if (key == "MemTotal:") total = kib;
    if (key == "MemAvailable:") available = kib, have_available = true;
    if (key == "MemFree:") free = kib;
    if (key == "Buffers:") buffers = kib;
    if (key == "Cached:") cached = kib;
  }
  if (total == 0) return MakeError("no MemTotal in " + proc_ + "/meminfo");
  if (!have_available) available = free + buffers + cached;  // kernels before 3.14
  // The figures are in KiB and the result in bytes: 1500 KiB become 1536000. The cap keeps
  // available memory from exceeding the total, which the estimate above does not guarantee.
  return MemoryStats{total * 1024, std::min(available, total) * 1024};
}

Result<int> PosixDeviceStats::Bits() {
  // The machine's width (the kernel's), not this process's.
  utsname name{};
  if (::uname(&name) == 0) {
    const std::string machine = name.machine;
    // "s390x" is the one name here without "64" in it. A machine not listed is judged by that
    // substring, so "mips64el" gives 64 and "armv7l" gives 32.
    for (const char* wide : {"x86_64", "aarch64", "arm64", "ia64", "ppc64", "ppc64le", "s390x",
                             "riscv64", "mips64", "loongarch64", "sparc64"}) {
      if (machine == wide) return 64;
    }
    return machine.find("64") != std::string::npos ? 64 : 32;
  }
  // Reached only when uname fails; the pointer size of this process is then the best figure at
  // hand.
  return static_cast<int>(sizeof(void*) * 8);
}

}  // namespace brim::platform::posix
