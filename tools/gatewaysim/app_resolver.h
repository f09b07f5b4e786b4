// The gateway's resolver for application names: answers A queries for the names it was given
// ("*.corp.example" covers every name below corp.example) with the application's address, and
// every other query with a name error.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace brim::gatewaysim {

// Whether `name` (with or without its trailing dot, any letter case) is one of `names`.
bool MatchesAppName(const std::vector<std::string>& names, std::string name);

class AppResolver {
 public:
  AppResolver() = default;
  ~AppResolver();
  AppResolver(const AppResolver&) = delete;
  AppResolver& operator=(const AppResolver&) = delete;

  // Binds UDP `host`:`port` (0: any free port) and answers on a task of its own.
  Status Start(const std::string& host, int port, std::vector<std::string> names,
               std::string address);
  void Stop();
  int port() const { return port_; }
  int answered() const { return answered_; }

 private:
  void Serve();

  int fd_ = -1;
  int port_ = 0;
  std::vector<std::string> names_;
  std::string address_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace brim::gatewaysim
