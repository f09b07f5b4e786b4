// Shell completion scripts for brimctl, written from its command table: the commands, the words
// a command's first argument takes, two-word commands and every command's own options. Pure:
// the table in, the script's text out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brim::ctl {

struct CompletionOption {
  enum class Value { kNone, kFile, kDirectory, kOther };
  std::vector<std::string> names;  // with their dashes: "--follow", "-f"
  std::string help;
  Value value = Value::kNone;
};

struct CompletionCommand {
  std::string name;
  std::string summary;
  std::vector<std::string> actions;  // the words its first argument takes ("up", "down")
  std::vector<CompletionOption> options;
  std::vector<CompletionCommand> subcommands;  // "ui require-lock"
  bool names_commands = false;                 // `help`: its arguments are command names
};

struct CompletionTable {
  std::vector<CompletionOption> options;  // brimctl's own, valid anywhere on the line
  std::vector<CompletionCommand> commands;
};

enum class Shell { kBash, kZsh, kFish };

inline constexpr std::string_view kShellNames = "bash|zsh|fish";

// "bash", "zsh" or "fish"; false for anything else.
bool ParseShell(std::string_view text, Shell& shell);

// The completion script for `shell`. Names are taken as they are (lower-case words and dashes);
// help texts may hold any character and are quoted for the shell.
std::string CompletionScript(Shell shell, const CompletionTable& table);

// The words a command's first argument takes, from its argument text: "<up|down> [N]",
// "policy|check [id]|watch" or a single bare "status"; empty when the argument is free text.
std::vector<std::string> ActionWords(std::string_view args);

}  // namespace brim::ctl
