// Hostile clients against a real brimcore: the service's resident memory, threads and open
// descriptors before and after (1) a burst of oversized and near-limit requests and (2) 800 TCP
// connections that never start their TLS handshake, held past the handshake deadline.
// Usage: hostile_clients <brimcore>   (run it on a release build; the figures are printed)
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/protocol/client/client.grpc.pb.h"
#include "tests/support/brimcore_process.h"
#include "tests/support/test_pki.h"
#include "tests/support/tokens.h"

namespace {

using namespace std::chrono_literals;
namespace ts = brim::testsupport;

struct Sample {
  double rss_mb = 0;
  double anon_mb = 0;  // of which anonymous memory (heap, stacks), the rest mapped files
  int threads = 0;
  int descriptors = 0;
};

Sample Measure(pid_t pid) {
  Sample sample;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) sample.rss_mb = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("RssAnon:", 0) == 0) sample.anon_mb = std::stod(line.substr(8)) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) sample.threads = std::stoi(line.substr(8));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++sample.descriptors;
  }
  return sample;
}

void Print(const char* what, const Sample& s) {
  std::printf("%-44s %6.1f MB (%5.1f anon) %3d threads %4d fds\n", what, s.rss_mb, s.anon_mb,
              s.threads, s.descriptors);
  std::fflush(stdout);
}

// Connects without ever sending a byte; -1 on failure.
int IdleConnection(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer has closed the connection (end of stream or reset).
bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char byte = 0;
  return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The allocator's own account from the diagnostics listener: the bytes the program holds, and
// the bytes freed but kept by the allocator (empty when the page does not say).
std::string AllocatorSummary(int diag_port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(diag_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string page;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /debug/pprof/allocator HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) page.append(buffer, n);
    }
  }
  close(fd);
  std::string summary;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("MALLOC:", 0) == 0 && line.find("Bytes ") != std::string::npos) {
      summary += "    " + line + "\n";
    }
  }
  return summary;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hostile_clients <brimcore>\n");
    return 2;
  }
  const std::string dir = ts::MakeTempDir("hostile_clients");
  const auto ca = ts::MakeCa("Hostile CA");
  const auto server =
      ts::IssueCert(ca, {.common_name = "127.0.0.1", .ip_addresses = {"127.0.0.1"}});
  const auto ui = ts::IssueCert(ca, {.common_name = "ui", .server = false, .client = true});
  ts::WriteText(dir + "/certs/ca.pem", ca.cert);
  ts::WriteText(dir + "/certs/server.pem", server.cert);
  ts::WriteText(dir + "/certs/server.key", server.key);
  const int port = ts::FreePort();
  const int diag_port = ts::FreePort();
  const pid_t pid = ts::StartBrimcore({argv[1], dir, port, diag_port});
  if (pid <= 0) return 1;

  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                           grpc::SslCredentials({ca.cert, ui.key, ui.cert}), [] {
                                             grpc::ChannelArguments args;
                                             args.SetMaxSendMessageSize(-1);
                                             return args;
                                           }());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + 20s)) {
    std::fprintf(stderr, "hostile_clients: brimcore did not serve\n");
    ts::StopChild(pid);
    return 1;
  }
  auto client = ::client::ClientService::NewStub(channel);
  auto user = ::client::UserService::NewStub(channel);
  std::this_thread::sleep_for(2s);  // the start-up tasks settle
  Print("idle after start", Measure(pid));
  std::printf("%s", AllocatorSummary(diag_port).c_str());

  // Three rounds: memory that a round leaves behind should be reused by the next, not added to.
  for (int round = 1; round <= 3; ++round) {
    std::printf("round %d\n", round);
    // 26 requests from 64 KiB to 8 MiB: server names, tokens and browser log records.
    const std::vector<size_t> sizes = {64 << 10, 512 << 10, 1000 << 10, 2 << 20, 8 << 20};
    std::map<std::string, int> outcomes;
    for (int i = 0; i < 26; ++i) {
      const std::string big(sizes[i % sizes.size()], static_cast<char>('a' + i % 26));
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 10s);
      ::client::BasicResponse reply;
      grpc::Status status;
      switch (i % 3) {
        case 0: {
          ::client::ServerAddress request;
          request.set_server(big);
          request.set_port(1);
          status = client->SetServerAddress(&context, request, &reply);
          break;
        }
        case 1: {
          ::client::SetTokenRequest request;
          request.set_token(big);
          request.set_refreshtoken(big);
          status = user->SetUserToken(&context, request, &reply);
          break;
        }
        default: {
          ::client::LogMsg request;
          request.set_message(big);
          status = client->ReportLogMsg(&context, request, &reply);
          break;
        }
      }
      ++outcomes[status.ok() ? "reply " + std::to_string(reply.code())
                             : "gRPC status " + std::to_string(status.error_code())];
    }
    for (const auto& [outcome, count] : outcomes)
      std::printf("  %3d x %s\n", count, outcome.c_str());
    Print("after 26 oversized and near-limit requests", Measure(pid));
    std::this_thread::sleep_for(5s);
    Print("5 s later", Measure(pid));
    std::printf("%s", AllocatorSummary(diag_port).c_str());

    std::vector<int> idle;
    for (int i = 0; i < 800; ++i) {
      const int fd = IdleConnection(port);
      if (fd >= 0) idle.push_back(fd);
    }
    std::this_thread::sleep_for(1s);
    std::printf("  %zu idle TCP connections open\n", idle.size());
    Print("holding them (no handshake)", Measure(pid));
    // The handshake deadline is 10 s by default; look until it has passed for every connection.
    size_t closed = 0;
    for (int second = 0; second < 20 && closed < idle.size(); ++second) {
      std::this_thread::sleep_for(1s);
      closed = 0;
      for (const int fd : idle) closed += ClosedByPeer(fd) ? 1 : 0;
    }
    std::printf("  %zu of %zu closed by the service\n", closed, idle.size());
    Print("after the handshake deadline", Measure(pid));
    for (const int fd : idle) close(fd);
    std::this_thread::sleep_for(2s);
    Print("after the client closed them", Measure(pid));
    std::printf("%s", AllocatorSummary(diag_port).c_str());
  }

  ts::StopChild(pid);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
