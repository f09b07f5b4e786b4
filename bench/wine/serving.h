// What the benchmark's servers share: their PEM files, the line they print once listening, and
// the end of their life, which is the end of their standard input (a pipe the driving script
// holds), so they need no signal handling of their own on either system.
#pragma once

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace brim::bench {

// The reply both servers give to GetServerAddress once the load client has set it.
inline constexpr const char* kBenchServer = "gw.example.test";
inline constexpr int kBenchPort = 4433;

// The whole file; empty when it cannot be read (the TLS handshake then fails, which the load
// client reports).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void SayRunning(int port) {
  std::printf("grpc service is running on : 127.0.0.1:%d\n", port);
  std::fflush(stdout);
}

// Returns once standard input has ended; what is read is thrown away.
inline void WaitForInputEnd() {
  char chunk[256];
  while (std::cin.read(chunk, sizeof chunk) || std::cin.gcount() > 0) {
  }
}

}  // namespace brim::bench
