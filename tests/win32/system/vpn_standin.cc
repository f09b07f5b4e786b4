// Stand-in for the tunnel executable in the whole-system test under Wine, where no tunnel can be
// built: `OvBrimVPNService.exe -w CONFIG` checks its two arguments and the configuration's first
// "remote" line, prints the lines a tunnel coming up prints (one flushed line each), then stays
// up until it is killed by image name, as the service stops it. Its pid goes to standin.pid
// beside it so the test can tell this run from an earlier one.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Longest a forgotten stand-in lives: it ends itself after this.
constexpr DWORD kLifetimeMs = 10 * 60 * 1000;
constexpr char kGateway[] = "198.19.0.1";

void Emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// "HOST:PORT" of the first "remote HOST PORT [PROTO]" line, empty without one.
std::string FirstRemote(const std::string& config_path) {
  std::ifstream in(config_path);
  std::string line;
  for (int lines = 0; lines < 10000 && std::getline(in, line); ++lines) {
    std::istringstream words(line);
    std::string keyword, host, port;
    if (words >> keyword >> host >> port && keyword == "remote") return host + ":" + port;
  }
  return {};
}

std::string ExeDir() {
  wchar_t path[MAX_PATH];
  const DWORD size = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring text(path, size < MAX_PATH ? size : 0);
  const size_t cut = text.find_last_of(L'\\');
  text = cut == std::wstring::npos ? L"." : text.substr(0, cut);
  return std::string(text.begin(), text.end());  // the test keeps this folder ASCII
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "-w") {
    Emit("ERROR: usage: OvBrimVPNService.exe -w CONFIG");
    return 2;
  }
  const std::string remote = FirstRemote(argv[2]);
  if (remote.empty()) {
    Emit("ERROR: no remote in the configuration");
    return 2;
  }
  if (FILE* pid = std::fopen((ExeDir() + "\\standin.pid").c_str(), "wb")) {
    std::fprintf(pid, "%lu\n", ::GetCurrentProcessId());
    std::fclose(pid);
  }
  Emit(
      "Open TAP device \"{B1F7A0C2-0000-4000-8000-000000000001}\" for adapter \"Tarnwick ZTNA "
      "Client Adapter\"");
  Emit("Contacting " + remote + " via udp");
  Emit("EVENT: CONNECTED remote=" + remote + " local=198.19.0.2 gw=[" + kGateway + "/]");
  ::Sleep(kLifetimeMs);
  Emit("EVENT: DISCONNECTED");
  Emit("Thread finished");
  return 0;
}
