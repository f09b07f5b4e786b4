// `tasklist`: the host's processes by image name, as the Windows tool prints them.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/hosttools/proc_tasks.h"
#include "tools/hosttools/task_table.h"

int main(int argc, char** argv) {
  using namespace brim::hosttools;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto request = ParseTasklistArgs(args);
  if (!request) {
    std::fprintf(stderr, "%s\n", request.message().c_str());
    return 1;
  }
  const std::string out =
      RenderTasklist(FilterTasks(WithSystemEntries(ListTasks(OwnHostRoot())), *request), *request);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
