// The Windows contract suites' program. Started with --contract-child it is one of the children
// the process contract runs (host_envs.h): Windows has no shell tools to run instead.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/win32/win32_backends.h"
#include "tests/platform/service_scenario.h"

namespace {

void Write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The raw command line after the program and the first `count` arguments, none of which holds
// a blank or a quote (the runner then writes them as they are, one blank apart).
std::string RawRest(int count) {
  const std::string line = brim::platform::win32::Utf8(::GetCommandLineW());
  size_t at = 0;
  if (!line.empty() && line[0] == '"') {
    at = line.find('"', 1);
    at = at == std::string::npos ? line.size() : at + 1;
  } else {
    at = std::min(line.find(' '), line.size());
  }
  for (int i = 0; i < count && at < line.size(); ++i) {
    at = std::min(line.find(' ', at + 1), line.size());
  }
  return at + 1 < line.size() ? line.substr(at + 1) : "";
}

// argv: program --contract-child MODE ...
int RunChild(int argc, char** argv) {
  // Bytes as written: no CR before each LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  const std::string mode = argv[2];
  if (mode == "fail") {
    Write(stdout, "to out");
    Write(stderr, "to err");
    return 3;
  }
  if (mode == "lines") {
    Write(stdout, "first\nsecond line\n\nlast");
    return 5;
  }
  if (mode == "write") {
    // Pairs of stream and file: each file's bytes as one write to that stream.
    for (int i = 3; i + 1 < argc; i += 2) {
      std::ifstream in(argv[i + 1], std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      Write(std::string_view(argv[i]) == "err" ? stderr : stdout, bytes);
    }
    return 0;
  }
  if (mode == "sleep") {
    ::Sleep(30000);
    return 0;
  }
  if (mode == "printf" && argc >= 4) {
    const int count = std::atoi(argv[3]);
    if (count < 0 || argc < 4 + count) return 2;
    const auto bracketed = [](std::string_view text) {
      std::string out(1, '[');
      out.append(text).push_back(']');
      return out;
    };
    for (int i = 0; i < count; ++i) Write(stdout, bracketed(argv[4 + i]));
    const std::string rest = RawRest(3 + count);
    if (!rest.empty()) Write(stdout, bracketed(rest));
    return 0;
  }
  return 2;
}

// argv: program --contract-service JOURNAL MODE NAME, started by the service manager: one Run of
// the dispatcher contract's scenario, each note a line of the journal.
int RunService(int argc, char** argv) {
  namespace scenario = brim::platform::testing;
  const auto kind = argc >= 5 ? scenario::ParseMode(argv[3]) : std::nullopt;
  if (!kind) return 2;
  struct Sink {
    std::mutex mutex;
    std::string path;
  };
  auto sink = std::make_shared<Sink>();
  sink->path = argv[2];
  auto note = [sink](const std::string& line) {
    std::lock_guard lock(sink->mutex);
    std::ofstream(sink->path, std::ios::binary | std::ios::app) << line << '\n';
  };
  auto run = std::make_shared<scenario::Scenario>(*kind, note);
  brim::platform::win32::Win32ServiceDispatcher dispatcher;
  const auto status = dispatcher.Run(argv[4], run->Start(), run->Stop());
  note(status.ok() ? "returned ok" : "returned " + status.message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--contract-child") return RunChild(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "--contract-service") return RunService(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
