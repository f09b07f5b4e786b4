// `brimctl completion bash|zsh|fish`: the completion script for a shell, from the command table
// the parser holds, so it names every command and option brimctl has.
#include <iostream>
#include <string>
#include <vector>

#include "tools/brimctl/args.h"
#include "tools/brimctl/command.h"
#include "tools/brimctl/completion.h"

namespace brim::ctl {
namespace {

// Reports an unknown shell on stderr, with the nearest known name if Suggest finds one. `args`
// must not be empty, and the parsed shell is dropped, as only the verdict is returned.
bool CheckShell(const std::vector<std::string>& args) {
  Shell shell = Shell::kBash;
  if (ParseShell(args.front(), shell)) return true;
  std::cerr << "brimctl completion: no completion for \"" << args.front() << "\"";
  // This list repeats the names in ParseShell and kShellNames; a new shell has to be added to all
  // three.
  if (const auto close = Suggest(args.front(), {"bash", "zsh", "fish"}); !close.empty()) {
    std::cerr << "; did you mean \"" << close << "\"?";
  }
  std::cerr << "\n";
  return false;
}

// Parses the name again because CheckShell passes on no result. Without --json only the script
// goes to stdout, since a shell will source that output.
int Completion(Context& ctx, const std::vector<std::string>& args) {
  Shell shell = Shell::kBash;
  if (!ParseShell(args.front(), shell)) return kExitUsage;
  const std::string script = CompletionScript(shell, ctx.commands);
  if (ctx.json) {
    ctx.Emit({{"shell", args.front()}, {"script", script}});
  } else {
    std::cout << script;
  }
  return kExitOk;
}

BRIMCTL_SUBCOMMAND(Subcommand{"completion",
                              "<" + std::string(kShellNames) + ">",
                              "print the shell completion script (bash: source <(brimctl "
                              "completion bash); zsh likewise; fish: brimctl completion fish | "
                              "source)",
                              1,
                              1,
                              Completion,
                              "",
                              /*needs_channel=*/false,
                              {},
                              CheckShell});

}  // namespace
}  // namespace brim::ctl
