/*
 * Turns a command table into the text of a completion script for bash, zsh or fish. MakePlan first
 * flattens the nested commands into a Plan: the words that may follow each path, the options each
 * path adds, and the option names that take a value. One writer per shell then prints that Plan.
 * The printed script rebuilds the path from the typed line, passing over options and their values,
 * and looks it up among the paths written here, so both sides must join words with single spaces.
 * ActionWords stands apart from this and reads a command's usage text into words.
 */
#include "tools/brimctl/completion.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <utility>

namespace brim::ctl {
namespace {

using Value = CompletionOption::Value;

// One candidate and the text shown beside it. The zsh and fish scripts print both, the bash script
// only the name.
struct Word {
  std::string name;
  std::string help;
};

// What may follow a path of command words ("", "ui", "help tunnel").
struct Level {
  std::string path;
  std::vector<Word> words;
};

// The options a command adds from its path on ("up", "ui set-client-option").
struct CommandOptions {
  std::string path;
  // Pointers into the CompletionTable, not copies: the table must outlive the Plan and its vectors
  // must not change meanwhile.
  std::vector<const CompletionOption*> options;
};

struct Plan {
  std::vector<Level> levels;
  std::vector<CommandOptions> command_options;
  // A name is listed under one kind only, and options that take no value are not listed at all.
  std::map<Value, std::vector<std::string>> value_options;  // option names by what they take
};

// Help texts become one line: a newline in a description would break the shells' listings.
std::string OneLine(std::string text) {
  for (char& c : text) {
    // Without the cast, where char is signed, the bytes of UTF-8 text would be negative, count as
    // below 0x20 and turn into spaces.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

// Single-quoted for bash and zsh: nothing inside is expanded.
std::string ShQuote(const std::string& text) {
  std::string out = "'";
  for (char c : OneLine(text)) {
    if (c == '\'') {
      // A single-quoted string cannot hold its own quote, so this closes it, adds an escaped quote
      // and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Single-quoted for fish, where a backslash escapes a quote or a backslash.
std::string FishQuote(const std::string& text) {
  std::string out = "'";
  for (char c : OneLine(text)) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string Join(const std::vector<std::string>& words, const std::string& separator) {
  std::string out;
  // The separator goes in only once there is text before it, so an empty list gives an empty
  // string; callers that print a case pattern check for that first.
  for (const auto& word : words) out += (out.empty() ? "" : separator) + word;
  return out;
}

// Builds the path used as lookup key: "" and "ui" give "ui", then "ui" and "require-lock" give "ui
// require-lock".
std::string Prefixed(const std::string& prefix, const std::string& path) {
  return prefix.empty() ? path : prefix + " " + path;
}

// The table has no help text per action, so each action is shown with its command's summary.
std::vector<Word> ActionList(const CompletionCommand& command) {
  std::vector<Word> words;
  for (const auto& action : command.actions) words.push_back({action, command.summary});
  return words;
}

// Adds one command and then, by recursion, its subcommands, with `parent` as the path so far.
// `top` and `has_help` must already cover the whole table, since a command that takes command
// names offers all of `top` wherever it stands in the table.
void AddCommand(const CompletionCommand& command, const std::string& parent,
                const std::vector<Word>& top, bool has_help, Plan& plan) {
  const std::string path = Prefixed(parent, command.name);
  std::vector<Word> next;
  if (command.names_commands) next = top;
  for (const auto& sub : command.subcommands) next.push_back({sub.name, sub.summary});
  for (auto& word : ActionList(command)) next.push_back(std::move(word));
  // A path that nothing can follow gets no level; the scripts then offer no words after it.
  if (!next.empty()) {
    plan.levels.push_back({path, next});
    // `help ui` and `help tunnel` list what `ui` and `tunnel` take.
    if (has_help && !command.names_commands) plan.levels.push_back({"help " + path, next});
  }
  CommandOptions options{path, {}};
  for (const auto& option : command.options) options.options.push_back(&option);
  // Skipping commands without options keeps empty entries out of the scripts' option cases.
  if (!options.options.empty()) plan.command_options.push_back(std::move(options));
  for (const auto& sub : command.subcommands) AddCommand(sub, path, top, has_help, plan);
}

// Works in three passes: collect the top-level words, add each command's levels and options, then
// sort the value-taking options by kind. The first pass must finish before the second starts,
// because AddCommand reads its result.
Plan MakePlan(const CompletionTable& table) {
  Plan plan;
  std::vector<Word> top;
  bool has_help = false;
  for (const auto& command : table.commands) {
    top.push_back({command.name, command.summary});
    has_help = has_help || command.names_commands;
  }
  // The empty path is the state before any command word is typed, so its level holds the top-level
  // commands.
  plan.levels.push_back({"", top});
  for (const auto& command : table.commands) AddCommand(command, "", top, has_help, plan);
  auto note = [&plan](const CompletionOption& option) {
    if (option.value == Value::kNone) return;
    for (const auto& name : option.names) {
      bool known = false;
      for (const auto& [value, names] : plan.value_options) {
        // The scripts recognise an option by its name alone, whatever the command, so a name can
        // have one kind only. The first one noted wins, and the table's own options are noted
        // before those of the commands.
        known = known || std::find(names.begin(), names.end(), name) != names.end();
      }
      if (!known) plan.value_options[option.value].push_back(name);
    }
  };
  for (const auto& option : table.options) note(option);
  std::vector<const CompletionCommand*> pending;
  for (const auto& command : table.commands) pending.push_back(&command);
  // Walks the command tree with a stack instead of recursion, so later commands are visited first.
  // That order decides which kind a name gets when two commands differ.
  while (!pending.empty()) {
    const auto* command = pending.back();
    pending.pop_back();
    for (const auto& option : command->options) note(option);
    for (const auto& sub : command->subcommands) pending.push_back(&sub);
  }
  return plan;
}

// Puts the names of all kinds in one list, for the scripts' test of whether the next word is a
// value to skip. MakePlan has already removed duplicates.
std::vector<std::string> ValueOptionNames(const Plan& plan) {
  std::vector<std::string> names;
  for (const auto& [value, list] : plan.value_options) {
    names.insert(names.end(), list.begin(), list.end());
  }
  return names;
}

// A case pattern for a path and whatever follows it: 'up'|'up '*.
std::string PathPattern(const std::string& path) {
  // The space before the star stops 'up' from also matching "update". The star stays outside the
  // quotes, or the shell would take it literally.
  return ShQuote(path) + "|" + ShQuote(path + " ") + "*";
}

// The printed function answers in a fixed order: if the previous word is an option that takes a
// value, it completes that value and returns; otherwise it works out the path, then offers options
// when the current word starts with a dash and command words when it does not.
std::string BashScript(const Plan& plan, const CompletionTable& table) {
  std::ostringstream out;
  out << "# bash completion for brimctl, written by `brimctl completion bash` from its command\n"
         "# table. Load it with: source <(brimctl completion bash)\n"
         "_brimctl() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=\n"
         "  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  COMPREPLY=()\n"
         "  case $prev in\n";
  const auto value_case = [&](Value value, const std::string& action) {
    const auto found = plan.value_options.find(value);
    // A kind without options prints no case at all, since an empty pattern would be a syntax error
    // in the script.
    if (found == plan.value_options.end()) return;
    out << "    " << Join(found->second, "|") << ")\n      " << action << "\n      return ;;\n";
  };
  // mapfile stores one entry per line, so a file name with spaces stays one candidate.
  value_case(Value::kFile, "mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")");
  value_case(Value::kDirectory, "mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")");
  // Does nothing and returns with COMPREPLY empty, so no command words are offered where a free
  // value belongs.
  value_case(Value::kOther, ":");
  out << "  esac\n"
         "  # The words so far that are neither options nor their values: the command's path\n"
         "  # (not named path: zsh ties that to PATH).\n"
         "  local i word cmdpath= skip=\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    word=${COMP_WORDS[i]}\n"
         "    if [[ -n $skip ]]; then skip=; continue; fi\n"
         "    case $word in\n";
  // Must be printed before the -*) case, because the first match wins. Otherwise, for an option
  // "--output" that takes a value, "diag --output x" would give the path "diag x" instead of
  // "diag".
  if (const auto names = ValueOptionNames(plan); !names.empty()) {
    out << "      " << Join(names, "|") << ") skip=1 ;;\n";
  }
  out << "      -*) ;;\n"
         "      *) cmdpath+=${cmdpath:+ }$word ;;\n"
         "    esac\n"
         "  done\n"
         "  local words=\n"
         "  if [[ $cur == -* ]]; then\n";
  std::vector<std::string> globals;
  for (const auto& option : table.options) {
    globals.insert(globals.end(), option.names.begin(), option.names.end());
  }
  out << "    words=" << ShQuote(Join(globals, " ")) << "\n    case $cmdpath in\n";
  for (const auto& command : plan.command_options) {
    std::vector<std::string> names;
    for (const auto* option : command.options) {
      names.insert(names.end(), option->names.begin(), option->names.end());
    }
    // The leading space keeps the first name apart from the last global option already in $words.
    out << "      " << PathPattern(command.path) << ") words+=" << ShQuote(" " + Join(names, " "))
        << " ;;\n";
  }
  out << "    esac\n"
         "  else\n"
         "    case $cmdpath in\n";
  for (const auto& level : plan.levels) {
    std::vector<std::string> names;
    for (const auto& word : level.words) names.push_back(word.name);
    // Matches the exact path, unlike the options above: words are offered only directly after it.
    out << "      " << ShQuote(level.path) << ") words=" << ShQuote(Join(names, " ")) << " ;;\n";
  }
  out << "      *) return ;;\n"
         "    esac\n"
         "  fi\n"
         "  mapfile -t COMPREPLY < <(compgen -W \"$words\" -- \"$cur\")\n"
         "}\n"
         "complete -F _brimctl brimctl\n";
  return out.str();
}

// "name:help" for zsh's _describe, the name's colons escaped.
std::string Described(const std::string& name, const std::string& help) {
  // The backslash is escaped as well as the colon, so that one in the name is not read as an
  // escape: a:b with help "x" becomes 'a\:b:x'. The help needs no escaping, as it follows the
  // separating colon.
  std::string escaped;
  for (char c : name) {
    if (c == ':' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return ShQuote(escaped + ":" + help);
}

// Follows the same steps as BashScript, but zsh counts words from 1, so the printed loop starts at
// 2 to pass over the command name, and candidates carry their help text.
std::string ZshScript(const Plan& plan, const CompletionTable& table) {
  std::ostringstream out;
  out << "#compdef brimctl\n"
         "# zsh completion for brimctl, written by `brimctl completion zsh` from its command\n"
         "# table. Load it with: source <(brimctl completion zsh) (after compinit), or save it\n"
         "# as _brimctl in a folder of $fpath.\n"
         "_brimctl() {\n"
         "  local cur=${words[CURRENT]} prev=${words[CURRENT-1]}\n"
         "  case $prev in\n";
  const auto value_case = [&](Value value, const std::string& action) {
    const auto found = plan.value_options.find(value);
    if (found == plan.value_options.end()) return;
    out << "    (" << Join(found->second, "|") << ") " << action << "; return ;;\n";
  };
  value_case(Value::kFile, "_files");
  value_case(Value::kDirectory, "_files -/");
  value_case(Value::kOther, "_message -r 'a value'");
  out << "  esac\n"
         "  local i word cmdpath= skip=\n"
         "  for ((i = 2; i < CURRENT; i++)); do\n"
         "    word=${words[i]}\n"
         "    if [[ -n $skip ]]; then skip=; continue; fi\n"
         "    case $word in\n";
  if (const auto names = ValueOptionNames(plan); !names.empty()) {
    out << "      (" << Join(names, "|") << ") skip=1 ;;\n";
  }
  out << "      (-*) ;;\n"
         "      (*) cmdpath+=${cmdpath:+ }$word ;;\n"
         "    esac\n"
         "  done\n"
         "  local -a candidates\n"
         "  if [[ $cur == -* ]]; then\n"
         "    candidates=(\n";
  for (const auto& option : table.options) {
    for (const auto& name : option.names) out << "      " << Described(name, option.help) << "\n";
  }
  out << "    )\n    case $cmdpath in\n";
  for (const auto& command : plan.command_options) {
    out << "      (" << PathPattern(command.path) << ") candidates+=(";
    for (const auto* option : command.options) {
      for (const auto& name : option->names) out << " " << Described(name, option->help);
    }
    out << " ) ;;\n";
  }
  out << "    esac\n"
         "    _describe -t options 'brimctl option' candidates\n"
         "    return\n"
         "  fi\n"
         "  case $cmdpath in\n";
  for (const auto& level : plan.levels) {
    out << "    (" << ShQuote(level.path) << ") candidates=(";
    for (const auto& word : level.words) out << " " << Described(word.name, word.help);
    out << " ) ;;\n";
  }
  // The closing test serves both ways of loading. Loaded from $fpath, the file itself runs as the
  // function _brimctl, so it must call the definition it has just made; when sourced, it only
  // registers it.
  out << "    (*) return 1 ;;\n"
         "  esac\n"
         "  _describe -t commands 'brimctl command' candidates\n"
         "}\n"
         "if [[ ${funcstack[1]} == _brimctl ]]; then\n"
         "  _brimctl \"$@\"\n"
         "else\n"
         "  compdef _brimctl brimctl\n"
         "fi\n";
  return out.str();
}

std::string FishOption(const CompletionOption& option) {
  std::string out;
  for (const auto& name : option.names) {
    // Fish wants names without dashes: "--follow" becomes " -l follow" and "-f" becomes " -s f".
    // Each name must start with a dash, since its first character is cut unseen.
    out += name.rfind("--", 0) == 0 ? " -l " + name.substr(2) : " -s " + name.substr(1);
  }
  switch (option.value) {
    case Value::kFile:
      // -F allows file names again for this option, after the script's general -f has turned them
      // off; -x below requires a value and keeps files off.
      out += " -r -F";
      break;
    case Value::kDirectory:
      out += " -x -a '(__fish_complete_directories (commandline -ct))'";
      break;
    case Value::kOther:
      out += " -x";
      break;
    case Value::kNone:
      break;
  }
  return out + " -d " + FishQuote(option.help);
}

// Fish gets a list of `complete` rules, not one function that decides everything. Each command
// rule carries a condition: __brimctl_at holds at exactly one path, __brimctl_in also at anything
// beyond it. The `complete -e` line drops earlier rules, so loading the script twice does not pile
// them up.
std::string FishScript(const Plan& plan, const CompletionTable& table) {
  std::ostringstream out;
  out << "# fish completion for brimctl, written by `brimctl completion fish` from its command\n"
         "# table. Load it with: brimctl completion fish | source\n"
         "# The words so far that are neither options nor their values: the command's path.\n"
         "function __brimctl_path\n"
         "    set -l words (commandline -opc)\n"
         "    set -e words[1]\n"
         "    set -l cmdpath\n"
         "    set -l skip 0\n"
         "    for word in $words\n"
         "        if test $skip = 1\n"
         "            set skip 0\n"
         "            continue\n"
         "        end\n"
         "        switch $word\n";
  if (const auto names = ValueOptionNames(plan); !names.empty()) {
    // Fish's case takes its patterns as separate words, hence a space here and not a bar.
    out << "            case " << Join(names, " ") << "\n                set skip 1\n";
  }
  out << "            case '-*'\n"
         "            case '*'\n"
         "                set -a cmdpath $word\n"
         "        end\n"
         "    end\n"
         "    string join ' ' -- $cmdpath\n"
         "end\n"
         "function __brimctl_at\n"
         "    set -l cmdpath (__brimctl_path)\n"
         "    test \"$cmdpath\" = \"$argv\"\n"
         "end\n"
         "function __brimctl_in\n"
         "    set -l cmdpath (__brimctl_path)\n"
         "    test \"$cmdpath\" = \"$argv\"; or string match -q -- \"$argv *\" \"$cmdpath\"\n"
         "end\n"
         "complete -c brimctl -e\n"
         "complete -c brimctl -f\n";
  for (const auto& option : table.options)
    out << "complete -c brimctl" << FishOption(option) << "\n";
  for (const auto& command : plan.command_options) {
    for (const auto* option : command.options) {
      // Quoted twice: the inner quotes keep a path of two words one argument when fish evaluates
      // the condition, the outer ones make the whole condition one argument of `complete`.
      out << "complete -c brimctl -n " << FishQuote("__brimctl_in " + ShQuote(command.path))
          << FishOption(*option) << "\n";
    }
  }
  for (const auto& level : plan.levels) {
    const std::string condition = FishQuote("__brimctl_at " + ShQuote(level.path));
    for (const auto& word : level.words) {
      out << "complete -c brimctl -n " << condition << " -a " << FishQuote(word.name) << " -d "
          << FishQuote(word.help) << "\n";
    }
  }
  return out.str();
}

}  // namespace

// The match is exact, so "Bash" fails, and `shell` keeps its old value on failure.
bool ParseShell(std::string_view text, Shell& shell) {
  if (text == "bash") {
    shell = Shell::kBash;
  } else if (text == "zsh") {
    shell = Shell::kZsh;
  } else if (text == "fish") {
    shell = Shell::kFish;
  } else {
    return false;
  }
  return true;
}

std::string CompletionScript(Shell shell, const CompletionTable& table) {
  // The Plan points into `table` and lives only for this call, so the caller's table outlasts it.
  const Plan plan = MakePlan(table);
  switch (shell) {
    case Shell::kBash:
      return BashScript(plan, table);
    case Shell::kZsh:
      return ZshScript(plan, table);
    case Shell::kFish:
      return FishScript(plan, table);
  }
  // Reached only if `shell` holds a value outside the enumerators.
  return {};
}

std::vector<std::string> ActionWords(std::string_view args) {
  const bool bracketed = !args.empty() && args.front() == '<';
  std::string_view text = args;
  // For "<up|down> [N]" the '>' is at 8, so 7 characters from 1 give "up|down". With no '>' the
  // count is huge and substr stops at the end of the text.
  if (bracketed) text = text.substr(1, text.find('>') - 1);
  if (text.empty() || text.front() == '[') return {};
  std::vector<std::string> actions;
  size_t start = 0;
  // The <= lets a trailing bar produce an empty last piece, which is then refused. For "up|down"
  // the pieces end at 2 and 7, and start becomes 8, which ends the loop.
  while (start <= text.size()) {
    const size_t bar = std::min(text.find('|', start), text.size());
    const std::string_view piece = text.substr(start, bar - start);
    // Drops what follows the word within its piece: "check [id]" gives "check".
    const std::string_view word = piece.substr(0, piece.find(' '));
    // One piece that is not a plain lower-case word discards the whole list, so "up|N" gives
    // nothing, not just "up".
    if (word.empty() ||
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") != std::string_view::npos) {
      return {};
    }
    actions.emplace_back(word);
    start = bar + 1;
  }
  // One word in brackets names an argument ("<token>"); one bare word is the only action.
  if (bracketed && actions.size() < 2) return {};
  return actions;
}

}  // namespace brim::ctl
