// The completion scripts `brimctl completion` prints, loaded into real bash, zsh and fish and
// asked what they offer, as a user's Tab would.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command_run.h"
#include "tests/support/test_pki.h"
#include "tools/brimctl/completion.h"

namespace brim::ctl {
namespace {

using ShellRun = testsupport::CommandRun;
using testsupport::RunCommand;

// A final newline adds no extra entry, but blank lines inside the text are kept: ListedCommands
// needs them to find the end of a section, and Complete skips them.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Single quotes stop the shell from expanding anything inside. The word itself must not contain a
// single quote, which would end the quoting early.
std::string Quoted(const std::string& word) { return "'" + word + "'"; }

struct Offer {
  std::string word;
  std::string help;  // empty where the shell shows none (bash)
};

// The result serves both as the program to run and as the argument of brimctl completion, so it
// has to match both spellings.
const char* ShellName(Shell shell) {
  switch (shell) {
    case Shell::kBash:
      return "bash";
    case Shell::kZsh:
      return "zsh";
    case Shell::kFish:
      return "fish";
  }
  return "";
}

// What the shell offers for `line` (the cursor at its end) with `script` loaded, run in `cwd`.
// zsh's completion widgets only work inside its line editor, so its listing functions are
// replaced by ones that print what they are given; bash and fish complete for real.
std::vector<Offer> Complete(Shell shell, const std::string& script, const std::string& line,
                            const std::string& cwd) {
  // Splits at single blanks and keeps the last piece even when empty: "brimctl ui " gives brimctl,
  // ui and an empty word. That empty word is the one being completed, so the trailing blank in a
  // test line matters.
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c == ' ') {
      words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  words.push_back(word);
  std::string driver;
  std::string list;
  for (const auto& w : words) list += " " + Quoted(w);
  switch (shell) {
    case Shell::kBash:
      // Sets the variables bash fills before it calls a completion function, then prints the
      // function's answer. COMP_CWORD counts from zero: the three words of "brimctl ui " give 2.
      driver = "source " + Quoted(script) + "\nCOMP_WORDS=(" + list +
               ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
               "\n_brimctl\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
      break;
    case Shell::kZsh:
      driver =
          "_describe() { print -rl -- \"${(@P)${@[-1]}}\"; }\n"
          "_files() { if [[ $1 == -/ ]]; then print -rl -- *(/); else print -rl -- *; fi; }\n"
          "_message() { :; }\ncompdef() { :; }\nsource " +
          Quoted(script) + "\nwords=(" + list + ")\nCURRENT=" + std::to_string(words.size()) +
          "\n_brimctl\nexit 0\n";
      break;
    case Shell::kFish:
      // fish splits the line itself, so it gets the raw text instead of the word list. It prints a
      // word, a tab and the description.
      driver = "source " + Quoted(script) + "\ncomplete -C " + Quoted(line) + "\n";
      break;
  }
  // The driver lies in the folder whose files are being completed, so its name can show up among
  // file offers. The tests look for particular names and do not compare whole lists.
  const std::string driver_file = cwd + "/driver";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // shell starts.
  std::ofstream(driver_file) << driver;
  // Changing into cwd first makes relative file names complete against the prepared folder. The -f
  // option keeps zsh's user startup files from altering the result, and error output is merged in
  // so that a failure shows the shell's own message.
  const ShellRun run =
      RunCommand("cd " + Quoted(cwd) + " && " + ShellName(shell) + " " +
                 (shell == Shell::kZsh ? "-f " : "") + Quoted(driver_file) + " 2>&1");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  std::vector<Offer> offers;
  for (const auto& out : Lines(run.out)) {
    if (out.empty()) continue;
    // Cuts at the first separator, so a help text may contain further colons: "go:a: b" gives the
    // word go and the help "a: b". A bash line is kept whole even if it holds a colon.
    const auto cut = out.find(shell == Shell::kFish ? '\t' : ':');
    if (shell == Shell::kBash || cut == std::string::npos) {
      offers.push_back({out, ""});
    } else {
      offers.push_back({out.substr(0, cut), out.substr(cut + 1)});
    }
  }
  return offers;
}

// Accepting the trailing slash lets one expectation, such as logdir, hold for all three shells.
bool Offers(const std::vector<Offer>& offers, const std::string& word) {
  return std::any_of(offers.begin(), offers.end(), [&](const Offer& o) {
    // fish marks a folder with a slash.
    return o.word == word || o.word == word + "/";
  });
}

std::string Words(const std::vector<Offer>& offers) {
  std::string out;
  for (const auto& o : offers) out += o.word + " ";
  return out;
}

// The section of a help text that lists commands: "Subcommands:" up to the next blank line.
std::vector<std::string> ListedCommands(const std::string& help) {
  std::vector<std::string> names;
  bool in = false;
  for (const auto& line : Lines(help)) {
    if (line.rfind("Subcommands:", 0) == 0) {
      in = true;
    } else if (in && line.empty()) {
      // Ends the scan, so indented lines of later help sections are not mistaken for commands.
      break;
    } else if (in && line.size() > 2 && line[2] != ' ') {
      // A name starts after exactly two blanks; deeper indentation marks continued text. In "
      // status  Show" the next blank is at 8, so 6 characters from position 2 are taken. When no
      // blank follows, the count is huge and substr stops at the end of the line.
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  return names;
}

bool ShellInstalled(Shell shell) {
  return RunCommand(std::string("command -v ") + ShellName(shell) + " >/dev/null").exit_code == 0;
}

// Runs each test once per shell, with a temporary folder of its own. The work folder below it
// holds one file and one folder to tell file completion from folder completion, while the script
// stays a level above and so is not offered as a file.
class CompletionTest : public ::testing::TestWithParam<Shell> {
 protected:
  void SetUp() override {
    // scripts/setup-deps.sh installs all three shells.
    ASSERT_TRUE(ShellInstalled(GetParam())) << ShellName(GetParam()) << " is not installed";
    dir_ = testsupport::MakeTempDir(std::string("completion_") + ShellName(GetParam()));
    std::filesystem::create_directories(dir_ + "/work/logdir");
    testsupport::WriteText(dir_ + "/work/client.pem", "x");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The script for this test's shell, checked by the shell's own parser.
  std::string Script(const std::string& text) {
    std::string path = dir_ + "/script";
    std::ofstream(path) << text;
    // With -n the shell parses the script without running it, so a syntax error shows up here and
    // not later as missing offers.
    const ShellRun parsed =
        RunCommand(std::string(ShellName(GetParam())) + " -n " + Quoted(path) + " 2>&1");
    EXPECT_EQ(parsed.exit_code, 0) << parsed.out;
    return path;
  }

  std::string dir_;
};

TEST_P(CompletionTest, OffersEveryCommandActionAndOption) {
  const ShellRun printed =
      RunCommand(std::string(BRIMCTL_PATH) + " completion " + ShellName(GetParam()) + " 2>&1");
  ASSERT_EQ(printed.exit_code, 0) << printed.out;
  const std::string script = Script(printed.out);
  const std::string cwd = dir_ + "/work";

  // The expected commands come from the help text, so a command that is listed there but absent
  // from the script fails the test.
  const auto top = ListedCommands(RunCommand(std::string(BRIMCTL_PATH) + " --help").out);
  // Guards the loops below: if the help layout changed and nothing was parsed, they would check
  // nothing and pass.
  ASSERT_GT(top.size(), 20U);
  ASSERT_NE(std::find(top.begin(), top.end(), "completion"), top.end());
  const auto ui = ListedCommands(RunCommand(std::string(BRIMCTL_PATH) + " ui --help").out);
  ASSERT_EQ(ui.size(), 3U);
  // An option without a value and the word help both leave the cursor where a top-level command is
  // expected, so all three lines must offer the same commands.
  for (const std::string line : {"brimctl ", "brimctl --json ", "brimctl help "}) {
    SCOPED_TRACE(line);
    const auto offers = Complete(GetParam(), script, line, cwd);
    for (const auto& command : top) EXPECT_TRUE(Offers(offers, command)) << command;
    EXPECT_FALSE(Offers(offers, "require-lock")) << "the old spelling is not offered";
  }
  for (const std::string line : {"brimctl ui ", "brimctl help ui "}) {
    SCOPED_TRACE(line);
    const auto offers = Complete(GetParam(), script, line, cwd);
    for (const auto& command : ui) EXPECT_TRUE(Offers(offers, command)) << command;
    EXPECT_FALSE(Offers(offers, "status")) << Words(offers);
  }

  // The lists are not exhaustive: offered words must appear, not_offered words must not, and other
  // offers are ignored. An empty offered list does not demand silence.
  struct Case {
    const char* line;
    std::vector<std::string> offered;
    std::vector<std::string> not_offered;
  } cases[] = {
      // An option's value is not taken for the command.
      {"brimctl --addr 127.0.0.1:1 tunnel ",
       {"up", "down", "status", "start", "stop", "state", "watch"},
       {"tunnel", "auth"}},
      {"brimctl help tunnel ", {"up", "watch"}, {"auth"}},
      {"brimctl completion ", {"bash", "zsh", "fish"}, {"auth"}},
      {"brimctl set-debug-mode ", {"true", "false"}, {}},
      {"brimctl ui report-log ", {"violation", "access"}, {}},
      {"brimctl up 127.0.0.1:1 --", {"--token", "--no-tunnel", "--json", "--addr"}, {"--lines"}},
      {"brimctl logs -", {"-f", "--follow", "--lines", "--diag"}, {"--token"}},
      {"brimctl diag -", {"--output", "--log"}, {"--yes"}},
      {"brimctl baseline repair x -", {"--yes"}, {"--watch"}},
      {"brimctl --ca ", {"client.pem", "logdir"}, {"status"}},
      {"brimctl up gw:1 --token ", {"client.pem"}, {"--no-tunnel"}},
      {"brimctl diag --log ", {"logdir"}, {"client.pem"}},
      {"brimctl --timeout ", {}, {"status", "client.pem"}},
      // A command's own arguments are free text: nothing is made up for them.
      {"brimctl status ", {}, {"status", "auth"}},
      {"brimctl tunnel up ", {}, {"up", "down"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto offers = Complete(GetParam(), script, c.line, cwd);
    for (const auto& word : c.offered)
      EXPECT_TRUE(Offers(offers, word)) << word << ": " << Words(offers);
    for (const auto& word : c.not_offered) {
      EXPECT_FALSE(Offers(offers, word)) << word << ": " << Words(offers);
    }
  }
}

// Help texts are quoted, never run: a text that would run a command or break the quoting in
// any of the shells shows as it is (a newline as a blank).
TEST_P(CompletionTest, HelpTextsAreQuotedNotRun) {
  // This file comes into being only if a shell runs one of the two touch commands in the help
  // text.
  const std::string marker = dir_ + "/ran";
  const std::string hostile = "it's \"$(touch " + marker + ")\" `touch " + marker + "` \\ ; $HOME";
  CompletionTable table;
  table.options.push_back({{"--json", "-j"}, hostile, CompletionOption::Value::kNone});
  table.options.push_back({{"--out"}, "two\nlines", CompletionOption::Value::kFile});
  table.commands.push_back({"go", hostile, {"now", "later"}, {}, {}, false});
  table.commands.push_back({"help", "show help", {}, {}, {}, true});
  // Built directly from the small table, so the quoting is tested without depending on brimctl's
  // real help texts.
  const std::string script = Script(CompletionScript(GetParam(), table));
  const std::string cwd = dir_ + "/work";

  const auto commands = Complete(GetParam(), script, "brimctl ", cwd);
  EXPECT_TRUE(Offers(commands, "go")) << Words(commands);
  EXPECT_TRUE(Offers(Complete(GetParam(), script, "brimctl help go ", cwd), "later"));
  // The x is the value of --out, so go must still be recognised as the command.
  EXPECT_TRUE(Offers(Complete(GetParam(), script, "brimctl --out x go ", cwd), "now"));
  const auto options = Complete(GetParam(), script, "brimctl -", cwd);
  EXPECT_TRUE(Offers(options, "-j")) << Words(options);
  // Bash offers carry no help text to compare; for bash the test rests on the words and the marker
  // file.
  if (GetParam() != Shell::kBash) {
    for (const auto& offer : commands) {
      if (offer.word == "go") {
        EXPECT_EQ(offer.help, hostile);
      }
    }
    for (const auto& offer : options) {
      if (offer.word == "--out") {
        // A raw newline would split the entry into two lines of output, and Complete would read
        // the second one as another offer.
        EXPECT_EQ(offer.help, "two lines");
      }
    }
  }
  // Checked last, after the script has been parsed and loaded for several completions, so a
  // command run at any of these points is caught.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(Shells, CompletionTest,
                         ::testing::Values(Shell::kBash, Shell::kZsh, Shell::kFish),
                         [](const auto& info) { return std::string(ShellName(info.param)); });

// The bash file in the source tree loads the script of the brimctl it is pointed at.
TEST(CompletionFile, BashFileLoadsBrimctlsOwnScript) {
  // The macros are joined to the neighbouring literals, so both must expand to string literals.
  // COMP_CWORD=1 points at the unfinished word tun.
  const ShellRun run = RunCommand("BRIMCTL=" BRIMCTL_PATH " bash -c 'source " BRIMCTL_BASH_FILE
                                  "; COMP_WORDS=(brimctl tun); COMP_CWORD=1; _brimctl; "
                                  "printf \"%s\\n\" \"${COMPREPLY[@]}\"' 2>&1");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // The exact comparison also shows that tun has a single match and that sourcing the file prints
  // nothing, as error output is merged in.
  EXPECT_EQ(run.out, "tunnel\n");
}

// Pins what counts as an action: bare words or choices split by a bar, without the arguments that
// follow them, so "check" survives from "policy|check|repair [rule-id]". Placeholders such as
// <token> or [max-messages] give none, and neither do the broken texts "a|" and "<", which must
// yield an empty list and not a partial one.
TEST(ActionWords, ReadsTheArgumentText) {
  struct Case {
    const char* args;
    std::vector<std::string> actions;
  } cases[] = {
      {"<up|down|status> [max-messages]", {"up", "down", "status"}},
      {"policy|check|repair [rule-id]|watch [max-messages]",
       {"policy", "check", "repair", "watch"}},
      {"<inspect|stats [--watch [COUNT]]>", {"inspect", "stats"}},
      {"status", {"status"}},
      {"<true|false>", {"true", "false"}},
      {"<token> <refreshToken>", {}},
      {"<resourceDir> [pid]", {}},
      {"<server> <port> | <server:port>", {}},
      {"[max-messages]", {}},
      {"", {}},
      {"a|", {}},
      {"<", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ActionWords(c.args), c.actions) << c.args;
}

}  // namespace
}  // namespace brim::ctl
