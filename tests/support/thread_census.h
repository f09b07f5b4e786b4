// The threads of this process by name, as /proc shows them (Linux), for tests that count what a
// component starts.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <system_error>

namespace brim::testsupport {

// gRPC's own pools: they grow with the processor count and the load, and are not ours. Its
// callback threads ("nexting_thread") are not here: their number is fixed when the first server
// or channel starts, and a thread started from one of them without a name of its own inherits
// theirs, so any growth under that name is ours.
inline const std::set<std::string>& GrpcPools() {
  static const std::set<std::string> pools = {"default-executo", "resolver-execut",
                                              "event_engine",    "grpc_global_tim",
                                              "timer_manager",   "grpcpp_sync_ser"};
  return pools;
}

inline std::map<std::string, int> ThreadsByName() {
  std::map<std::string, int> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ended since the listing has no name left to read.
    if (std::getline(comm, name)) ++names[name];
  }
  return names;
}

// Threads outside gRPC's pools.
inline int ThreadsOutsideGrpcPools() {
  int count = 0;
  for (const auto& [name, threads] : ThreadsByName()) {
    if (GrpcPools().count(name) == 0) count += threads;
  }
  return count;
}

// Threads of one name (a task's name, cut to 15 bytes as the kernel keeps it).
inline int ThreadsNamed(const std::string& name) {
  const auto names = ThreadsByName();
  const auto found = names.find(name.substr(0, 15));
  return found == names.end() ? 0 : found->second;
}

}  // namespace brim::testsupport
