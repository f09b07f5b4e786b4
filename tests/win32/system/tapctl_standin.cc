// Stand-in for tapctl.exe in the whole-system test under Wine, which has no Wintun driver: checks
// the two command forms the service uses and appends each call, as one line, to tapctl-calls.txt
// beside it ("create NAME" or "delete NAME"); anything else is refused with exit status 2.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string CallsPath() {
  char path[MAX_PATH];
  const DWORD size = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string text(path, size < MAX_PATH ? size : 0);
  const size_t cut = text.find_last_of('\\');
  return (cut == std::string::npos ? std::string(".") : text.substr(0, cut)) + "\\tapctl-calls.txt";
}

int Record(const std::string& call) {
  FILE* file = std::fopen(CallsPath().c_str(), "ab");
  if (file == nullptr) return 1;
  std::fprintf(file, "%s\n", call.c_str());
  std::fclose(file);
  std::printf("tapctl: %s done\n", call.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
  if (argc == 6 && arg(1) == "create" && arg(2) == "--name" && arg(4) == "--hwid" &&
      arg(5) == "wintun") {
    return Record("create " + arg(3));
  }
  if (argc == 3 && arg(1) == "delete") return Record("delete " + arg(2));
  std::printf("tapctl: unexpected arguments\n");
  return 2;
}
