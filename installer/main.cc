// brimsetup entry: the one argument is ASCII (base64), so the narrow argv serves on every system.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "installer/setup.h"
#include "platform/calendar_time.h"
#include "platform/host.h"

int main(int argc, char** argv) {
  namespace installer = brim::installer;
  brim::platform::Host& host = brim::platform::Current();
  installer::Environment env;
  env.process = host.process;
  env.registry = host.registry;
  if (host.system != nullptr) env.separator = host.system->PathSeparator();

  installer::Printer printer(stdout, [] { return brim::platform::LocalTime(std::time(nullptr)); });
  installer::Installer setup(env, printer);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return setup.Run(args);
}
