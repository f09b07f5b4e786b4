// brimctl: command-line client of the control API (mutual TLS on 127.0.0.1).
#include <grpc/support/log.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/trust_store.h"
#include "tools/brimctl/args.h"
#include "tools/brimctl/command.h"
#include "tools/brimctl/completion.h"
#include "tools/brimctl/credentials.h"

namespace brim::ctl {
namespace {

// Turns a command line into one run of a registered subcommand and an exit status. Run reads
// defaults from the environment, binds the subcommand table to a CLI11 parser, parses, and then
// rebuilds the chosen command's arguments as a flat list that is checked before a channel is
// opened and the command runs. The list of Bound objects ties it together: the parser writes into
// them, and help, completion and the JSON command table read them. Main stands around Run and,
// under --json, keeps a copy of standard error so that a failure without JSON still ends in an
// error object.
constexpr std::string_view kBrimctlVersion = BRIMCTL_VERSION;

constexpr const char* kFooter =
    "Flags win over environment variables; options may stand anywhere on the line.\n"
    "Certificates default to $BRIM_CERT_DIR/ca.pem, client.pem and client.key.\n"
    "`brimctl help COMMAND` shows one command.\n"
    "Exit status: 0 success, 1 the service answered a code other than 200, 2 usage or a local\n"
    "file that cannot serve, 3 cannot connect (or not the control API there), 4 TLS handshake\n"
    "refused, 5 other call error.";

// A variable that is set but empty counts as unset: with BRIM_CERT_DIR="" the certificate folder
// is still "certs".
std::string Env(const char* name, std::string fallback) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before threads
  return value != nullptr && *value != '\0' ? value : std::move(fallback);
}

// gRPC's own log lines say nothing a person can act on; brimctl says it instead.
void Quiet(gpr_log_func_args* /*args*/) {}

// One subcommand as the parser holds it.
struct Bound {
  // Not owned: the table entry has to outlive this object.
  const Subcommand* command = nullptr;
  // Owned by the parser. Its address also serves as the key by which Actions finds the Bound of a
  // parser command.
  CLI::App* app = nullptr;
  std::string path;  // "set-server-address", "ui require-lock"
  std::vector<std::string> args;
  // Runs parallel to command->options, index for index. An empty string means the option was not
  // given.
  std::vector<std::string> values;  // per option: its value, or "1" for a given flag
};

std::string UsageLine(const Bound& bound) {
  return "usage: brimctl " + bound.path +
         (bound.command->args.empty() ? "" : " " + bound.command->args);
}

// Registers one spelling of a command and appends its Bound to `out`. The parser keeps references
// into that Bound until parsing is over, so it lives on the heap: `out` may grow and move its
// pointers while the Bound itself stays where it is.
void Bind(CLI::App& parent, const Subcommand& command, const std::string& path, bool hidden,
          std::vector<std::unique_ptr<Bound>>& out) {
  auto bound = std::make_unique<Bound>();
  bound->command = &command;
  bound->path = path;
  // Sized once, before the loop hands out references to single elements. A later resize could move
  // the strings and leave the parser writing to freed memory.
  bound->values.resize(command.options.size());
  CLI::App* sub = parent.add_subcommand(command.name, command.summary);
  // An empty group hides the command from the help listing but still lets it parse.
  // CompletionTableOf, CommandTable and Run test for the empty group to tell old spellings from
  // listed commands.
  if (hidden) sub->group("");
  auto* positional = sub->add_option("ARGS", bound->args, command.args)->type_name("");
  // A command without arguments only hides the positional from its help. The parser still collects
  // stray words there, so that Run can answer "too many arguments" with the usage line.
  if (command.max_args == 0) positional->group("");
  for (size_t i = 0; i < command.options.size(); ++i) {
    const auto& option = command.options[i];
    // For the `logs` options this gives "-f,--follow" and, without a short name, just "--lines".
    const std::string names =
        (option.short_name.empty() ? "" : "-" + option.short_name + ",") + "--" + option.name;
    if (option.takes_value) {
      auto* added = sub->add_option(names, bound->values[i], option.help);
      // A help text that starts with "file:" or "dir:" also sets the type name, which ValueOf
      // later reads to choose file or folder completion.
      if (option.help.rfind("file:", 0) == 0) added->type_name("FILE");
      if (option.help.rfind("dir:", 0) == 0) added->type_name("DIR");
    } else {
      // The lambda holds the element's address, not a reference to the local `bound`, which is
      // moved into `out` below. The address stays good because the move does not touch the Bound
      // on the heap.
      sub->add_flag_callback(
          names, [value = &bound->values[i]] { *value = "1"; }, option.help);
    }
  }
  sub->footer(UsageLine(*bound));
  bound->app = sub;
  out.push_back(std::move(bound));
}

// The service's version from its diagnostics page, or why it is not known.
std::string ServiceVersion(const Context& ctx) {
  std::string body;
  std::string error;
  if (!DiagnosticsGet(ctx, "/debug/status", body, error, 2)) return "unknown (" + error + ")";
  // With exceptions off, text that is not JSON gives a discarded value, for which is_object() is
  // false, so a broken page ends as "unknown" like one without a version.
  const auto page = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!page.is_object() || !page.contains("version") || !page["version"].is_string()) {
    return "unknown";
  }
  return page["version"].get<std::string>();
}

// The actions a command takes as its first argument, from its "<up|down|...>" text; empty for a
// command without actions.
std::vector<std::string> Actions(const CLI::App& command,
                                 const std::vector<std::unique_ptr<Bound>>& bound) {
  const auto found =
      std::find_if(bound.begin(), bound.end(), [&](const auto& b) { return b->app == &command; });
  // Parser commands that have no Bound, such as `ui`, `help` and the top parser, end here.
  if (found == bound.end()) return {};
  return ActionWords((*found)->command->args);
}

CompletionOption::Value ValueOf(const CLI::Option& option) {
  // An option that expects no value at all is a flag. Of the rest, only the type names FILE and
  // DIR matter here; HOST:PORT or SECONDS falls through to kOther.
  if (option.get_expected_max() == 0) return CompletionOption::Value::kNone;
  const std::string type = option.get_type_name();
  if (type == "FILE") return CompletionOption::Value::kFile;
  if (type == "DIR") return CompletionOption::Value::kDirectory;
  return CompletionOption::Value::kOther;
}

std::vector<CompletionOption> OptionsOf(const CLI::App& app) {
  std::vector<CompletionOption> options;
  for (const auto* option : app.get_options()) {
    // A command's own -h is brimctl's, already offered everywhere.
    if (!option->nonpositional() || (app.get_parent() != nullptr && option == app.get_help_ptr())) {
      continue;
    }
    CompletionOption out{{}, option->get_description(), ValueOf(*option)};
    // CLI11 stores names without their dashes, so they are put back here.
    for (const auto& name : option->get_lnames()) out.names.push_back("--" + name);
    for (const auto& name : option->get_snames()) out.names.push_back("-" + name);
    options.push_back(std::move(out));
  }
  return options;
}

// The parser's commands as completion sees them: the listed ones (not the old spellings), with
// their actions, subcommands and options.
CompletionTable CompletionTableOf(const CLI::App& app, const CLI::App& help,
                                  const std::vector<std::unique_ptr<Bound>>& bound) {
  // Given a filter, get_subcommands looks through all registered commands; without one it returns
  // only those already parsed, which would be none before parsing.
  const auto listed = [](const CLI::App& parent) {
    return parent.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
  };
  // A lambda cannot name itself, so it is passed to itself as `self` to descend into nested
  // commands such as those below `ui`.
  const auto command_of = [&](const CLI::App& sub, const auto& self) -> CompletionCommand {
    CompletionCommand command{
        sub.get_name(), sub.get_description(), Actions(sub, bound), OptionsOf(sub), {},
        &sub == &help};
    for (const auto* child : listed(sub)) command.subcommands.push_back(self(*child, self));
    return command;
  };
  CompletionTable table{OptionsOf(app), {}};
  for (const auto* sub : listed(app)) table.commands.push_back(command_of(*sub, command_of));
  return table;
}

// Walks down the command tree one word at a time and prints the help of the command where the
// words end; with no words that is brimctl's own help. Old spellings are found too, since the
// search takes hidden commands as well.
int Help(CLI::App& app, const std::vector<std::string>& words,
         const std::vector<std::unique_ptr<Bound>>& bound) {
  CLI::App* target = &app;
  std::string path = "brimctl";
  for (const auto& word : words) {
    CLI::App* next = nullptr;
    for (auto* sub : target->get_subcommands([](CLI::App*) { return true; })) {
      if (sub->get_name() == word) next = sub;
    }
    if (next == nullptr) {
      std::vector<std::string> names;
      for (const auto* sub : target->get_subcommands([](CLI::App*) { return true; })) {
        names.push_back(sub->get_name());
      }
      // A command whose first argument is an action ("tunnel up"): its help tells the actions.
      if (const auto actions = Actions(*target, bound); !actions.empty()) {
        // Leaves the loop over the words with `target` still at the command, so `help tunnel up`
        // prints the help of `tunnel`. Any words after the action are not looked at.
        if (std::find(actions.begin(), actions.end(), word) != actions.end()) break;
        // For such a command the suggestion is sought among its actions, not among subcommands.
        names = actions;
      }
      std::cerr << "brimctl help: no command \"" << word << "\"";
      if (auto close = Suggest(word, names); !close.empty()) {
        std::cerr << "; did you mean \"" << close << "\"?";
      }
      std::cerr << "\n";
      return kExitUsage;
    }
    // The path stays one step behind the target because CLI11 adds the target's own name to it.
    // For `help ui require-lock` the first word leaves "brimctl", the second makes it "brimctl
    // ui", and the help then shows "brimctl ui require-lock".
    if (target != &app) path += " " + target->get_name();
    target = next;
  }
  std::cout << (target == &app ? app.help() : target->help(path));
  return kExitOk;
}

// "unknown option", the nearest option of the command or of brimctl, and the usage once.
int UnknownOption(const CLI::App& command, const std::string& word, const std::string& usage = {}) {
  std::vector<std::string> names;
  // The top parser has no parent, hence the null test below.
  for (const auto* app : {&command, command.get_parent()}) {
    if (app == nullptr) continue;
    for (const auto* option : app->get_options()) {
      for (const auto& name : option->get_lnames()) names.push_back("--" + name);
      for (const auto& name : option->get_snames()) names.push_back("-" + name);
    }
  }
  // Cuts off an attached value, so "--lnes=5" is compared and reported as "--lnes". Without a '='
  // the whole word is kept.
  const std::string bare = word.substr(0, word.find('='));
  std::cerr << "brimctl: unknown option " << bare << "\n";
  if (auto close = Suggest(bare, names); !close.empty()) {
    std::cerr << "did you mean " << close << "?\n";
  } else {
    std::cerr << "`brimctl --help` lists the options\n";
  }
  if (!usage.empty()) std::cerr << usage << "\n";
  return kExitUsage;
}

// Standard error as it was, and a copy of its text: under --json a failure that printed no JSON
// of its own is turned into an error object from what was said there.
class KeptErrors : public std::streambuf {
 public:
  // The target is borrowed and must outlive this buffer. No put area is ever set, so single
  // characters arrive in overflow and longer text in xsputn, and both pass it on at once instead
  // of holding it back.
  explicit KeptErrors(std::streambuf* target) : target_(target) {}
  const std::string& text() const { return text_; }

 protected:
  int_type overflow(int_type c) override {
    // End-of-file is not a character to write; the answer only has to differ from eof, which would
    // mean failure.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    Keep(&byte, 1);
    return target_->sputc(byte);
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    Keep(data, static_cast<size_t>(size));
    return target_->sputn(data, size);
  }
  int sync() override { return target_->pubsync(); }

 private:
  // The last lines are the ones that say why; a flood of text is not kept whole.
  void Keep(const char* data, size_t size) {
    constexpr size_t kLimit = size_t{64} * 1024;
    text_.append(data, size);
    // Cuts to half the limit, not to the limit itself, so that a long flood does not shift the
    // text on every further write. At 65537 bytes the first 32769 go and the last 32768 stay.
    if (text_.size() > kLimit) text_.erase(0, text_.size() - kLimit / 2);
  }

  std::streambuf* target_;
  std::string text_;
};

// The command table as JSON: every command once, under the path it is called by.
Json CommandTable(const std::vector<std::unique_ptr<Bound>>& bound,
                  const std::vector<std::string>& words) {
  std::string asked;
  for (const auto& word : words) asked += (asked.empty() ? "" : " ") + word;
  Json commands = Json::array();
  for (const auto& b : bound) {
    if (b->app->get_group().empty()) continue;  // an old spelling of a ui command
    const std::string& path = b->path;
    // A command is kept if it was asked for itself, lies below what was asked ("ui" keeps "ui
    // require-lock"), or is the start of it ("tunnel up" keeps "tunnel"). The added space makes
    // whole words match, so "log" does not keep "logs". With nothing asked, all listed commands
    // stay.
    if (!asked.empty() && asked != path && path.rfind(asked + " ", 0) != 0 &&
        asked.rfind(path + " ", 0) != 0) {
      continue;
    }
    Json options = Json::array();
    for (const auto& option : b->command->options) {
      options.push_back(
          {{"name", "--" + option.name},
           {"short", option.short_name.empty() ? Json(nullptr) : Json("-" + option.short_name)},
           {"takesValue", option.takes_value},
           {"help", option.help}});
    }
    commands.push_back({{"path", path},
                        {"args", b->command->args},
                        {"summary", b->command->summary},
                        {"actions", Actions(*b->app, bound)},
                        {"minArgs", b->command->min_args},
                        {"maxArgs", b->command->max_args},
                        {"needsCertificates", b->command->needs_channel},
                        {"options", options}});
  }
  // A request that matches nothing gives an empty array, not an error. Run tests for that and lets
  // Help name the nearest command.
  return {{"commands", commands}};
}

int Run(int argc, char** argv, Context& ctx);

int Main(int argc, char** argv) {
  // --json may stand anywhere, also where the parser fails before it reads it.
  bool json = false;
  for (int i = 1; i < argc; ++i) json = json || std::string_view(argv[i]) == "--json";
  std::streambuf* const standard_error = std::cerr.rdbuf();
  KeptErrors kept(standard_error);
  if (json) std::cerr.rdbuf(&kept);
  Context ctx;
  const int status = Run(argc, argv, ctx);
  std::cerr.flush();
  // The old buffer has to be back before `kept` is destroyed, because std::cerr lives on and would
  // otherwise point to a dead object.
  std::cerr.rdbuf(standard_error);
  if (json && status != kExitOk && !ctx.failure_shown) {
    // The parser may have failed before it stored the flag, so it is set here from the scan above.
    ctx.json = true;
    ctx.Emit(ErrorFromMessages(kept.text(), status));
  }
  return status;
}

int Run(int argc, char** argv, Context& ctx) {
  // As in the service: on Windows OpenSSL's build-time folders are not the system's, so its
  // configuration file (which can load code) is never read from there.
  if (!platform::TlsLibraryFoldersAreSystemFolders()) {
    // Has to come before anything else initialises OpenSSL, since the configuration is read during
    // that first initialisation.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  }
  gpr_set_log_function(&Quiet);
#ifdef SIGPIPE
  // A peer that hangs up while brimctl writes (its own TLS probe) is a finding, not a crash.
  (void)std::signal(SIGPIPE, SIG_IGN);
#endif
  const std::string cert_dir = Env("BRIM_CERT_DIR", "certs");
  std::string address = Env("BRIMCTL_ADDR", "127.0.0.1:10496");
  // The environment is stored in the same fields the options below are bound to. That is how a
  // flag wins: parsing overwrites the value, and until then capture_default_str shows it in the
  // help as the default.
  ctx.files = {Env("BRIMCTL_CA", cert_dir + "/ca.pem"),
               Env("BRIMCTL_CERT", cert_dir + "/client.pem"),
               Env("BRIMCTL_KEY", cert_dir + "/client.key")};
  ctx.diag_address = Env("BRIMCTL_DIAG", "127.0.0.1:8078");
  ctx.terminal = ::isatty(STDERR_FILENO) == 1;
  ctx.stdout_terminal = ::isatty(STDOUT_FILENO) == 1;
  // An unset TERM is treated as "dumb", so colour needs a terminal, a TERM that names something
  // else and no NO_COLOR.
  ctx.color = ctx.stdout_terminal && Env("NO_COLOR", "").empty() && Env("TERM", "dumb") != "dumb";

  CLI::App app("command-line client of brimcore's control API (gRPC over mutual TLS)", "brimctl");
  // Lets an option unknown to a subcommand go up to its parent, which is why `brimctl logs --json`
  // works. Subcommands inherit the setting when they are created, so it must come before they are
  // added.
  app.fallthrough();
  // One command per line: its arguments are never taken for further commands.
  app.require_subcommand(0, 1);
  app.footer(kFooter);
  app.add_option("--addr", address, "control API address (BRIMCTL_ADDR)")
      ->type_name("HOST:PORT")
      ->capture_default_str();
  app.add_option("--ca", ctx.files.ca, "CA certificate that issued the server's (BRIMCTL_CA)")
      ->type_name("FILE")
      ->capture_default_str();
  app.add_option("--cert", ctx.files.cert, "client certificate (BRIMCTL_CERT)")
      ->type_name("FILE")
      ->capture_default_str();
  app.add_option("--key", ctx.files.key, "client private key (BRIMCTL_KEY)")
      ->type_name("FILE")
      ->capture_default_str();
  app.add_option("--diag", ctx.diag_address, "the service's diagnostics listener (BRIMCTL_DIAG)")
      ->type_name("HOST:PORT")
      ->capture_default_str();
  app.add_flag("--json", ctx.json, "print replies as JSON");
  app.add_flag("-v,--verbose", ctx.verbose,
               "also say in English what a successful reply of the service means");
  app.add_option("--timeout", ctx.timeout_seconds, "per-call deadline")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& text) {
            int seconds = 0;
            // For a CLI11 validator an empty string means the value is accepted; any other text is
            // the error message.
            if (ParseInt(text, seconds) && seconds >= 1 && seconds <= 3600) return std::string();
            return "needs a whole number of seconds from 1 to 3600, not \"" + text + "\"";
          },
          ""));
  bool version = false;
  app.add_flag("--version", version, "show brimctl's and the service's version");

  std::vector<std::unique_ptr<Bound>> bound;
  CLI::App* ui = app.add_subcommand("ui", "the UI's plumbing: lock, client option, log records");
  // No subcommand is allowed too, so that a bare `brimctl ui` parses and gets the ui help further
  // down.
  ui->require_subcommand(0, 1);
  for (const auto& [name, command] : Subcommands()) {
    if (command.group == "ui") {
      Bind(*ui, command, "ui " + name, false, bound);
      // The second Bind makes a Bound of its own for the same command, with the short path, so
      // usage and error lines repeat the spelling that was typed.
      Bind(app, command, name, true, bound);  // the old spelling
    } else {
      Bind(app, command, name, false, bound);
    }
  }
  std::vector<std::string> help_words;
  CLI::App* help = app.add_subcommand("help", "show the help of a command");
  help->add_option("COMMAND", help_words, "command (and subcommand) to explain")->type_name("");
  // Set last, so the subcommands do not inherit it: a mistyped command is kept for a suggestion.
  app.allow_extras();
  // Filled by walking the parser as it stands, so it has to follow the last command and option;
  // one added after it would not be completed.
  ctx.commands = CompletionTableOf(app, *help, bound);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Under --json, the help of the command it was asked for as the `help` command gives it.
    bool json = false;
    // Stops at "--", after which words are plain arguments and not options.
    for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
      json = json || std::string_view(argv[i]) == "--json";
    }
    if (!json) return app.exit(e);
    std::vector<std::string> words;
    if (ui->parsed()) words = {"ui"};
    for (const auto& b : bound) {
      // A listed command replaces the bare "ui". Its path goes in as a single word with the space
      // inside, which CommandTable joins to the same text. An old spelling is passed over because
      // the table has no entry under that path.
      if (b->app->parsed() && !b->app->get_group().empty()) words = {b->path};
    }
    ctx.json = true;
    ctx.Emit(CommandTable(bound, words));
    return kExitOk;
  } catch (const CLI::ExtrasError& e) {
    // An option the command does not know: the closest one it does.
    for (const auto& b : bound) {
      if (!b->app->parsed()) continue;
      const auto extras = b->app->remaining();
      for (const auto& word : extras) {
        if (word.rfind('-', 0) == 0) return UnknownOption(*b->app, word, UsageLine(*b));
      }
    }
    std::cerr << "brimctl: " << e.what() << "\n";
    return kExitUsage;
  } catch (const CLI::ParseError& e) {
    std::cerr << "brimctl: " << e.what() << "\n";
    for (const auto& b : bound) {
      if (b->app->parsed()) std::cerr << UsageLine(*b) << "\n";
    }
    return kExitUsage;
  }

  // Tested before help and before any command, so --version wins over both. A service that does
  // not answer only changes the text; the status is still success.
  if (version) {
    const std::string service = ServiceVersion(ctx);
    if (ctx.json) {
      ctx.Emit({{"brimctl", std::string(kBrimctlVersion)}, {"service", service}});
    } else {
      std::cout << "brimctl " << kBrimctlVersion << "\n"
                << "service " << service << "\n";
    }
    return kExitOk;
  }
  if (help->parsed()) {
    if (ctx.json) {
      Json table = CommandTable(bound, help_words);
      if (!table["commands"].empty()) {
        ctx.Emit(table);
        return kExitOk;
      }
    }
    return Help(app, help_words, bound);
  }
  // The top parser accepts extras, and fallthrough hands it words typed after a command as well.
  // An unknown option here may therefore belong to a parsed command, whose options and usage are
  // then used for the answer.
  if (const auto stray = app.remaining(); !stray.empty()) {
    if (stray.front().rfind('-', 0) == 0) {
      for (const auto& b : bound) {
        if (b->app->parsed()) return UnknownOption(*b->app, stray.front(), UsageLine(*b));
      }
      return UnknownOption(app, stray.front());
    }
    std::vector<std::string> names;
    for (const auto* sub :
         app.get_subcommands([](CLI::App* s) { return !s->get_group().empty(); })) {
      names.push_back(sub->get_name());
    }
    std::cerr << "brimctl: unknown command " << stray.front() << "\n";
    if (auto close = Suggest(stray.front(), names); !close.empty()) {
      std::cerr << "did you mean \"brimctl " << close << "\"?\n";
    } else {
      std::cerr << "`brimctl --help` lists the commands\n";
    }
    return kExitUsage;
  }
  const Bound* chosen = nullptr;
  for (const auto& b : bound) {
    // At most one command parses at each level and `ui` itself has no Bound, so there is no choice
    // to make between several.
    if (b->app->parsed()) chosen = b.get();
  }
  if (chosen == nullptr) {
    std::cerr << (ui->parsed() ? ui->help("brimctl") : app.help());
    return ctx.Fail(kExitUsage, "no command given",
                    ui->parsed() ? "`brimctl help ui` lists the ui commands"
                                 : "`brimctl help` lists the commands");
  }
  const Subcommand& command = *chosen->command;
  std::vector<std::string> args = chosen->args;
  // Counts the positional arguments only, so it has to run before the options are appended to the
  // same list.
  if (args.size() < command.min_args || args.size() > command.max_args) {
    std::cerr << "brimctl " << chosen->path << ": "
              << (args.size() < command.min_args ? "too few arguments" : "too many arguments")
              << "\n"
              << UsageLine(*chosen) << "\n";
    return kExitUsage;
  }
  for (size_t i = 0; i < command.options.size(); ++i) {
    if (chosen->values[i].empty()) continue;
    args.push_back("--" + command.options[i].name);
    if (command.options[i].takes_value) args.push_back(chosen->values[i]);
  }
  // A text the control API cannot carry would fail the call with no word of why.
  if (command.needs_channel) {
    for (size_t i = 0; i < args.size(); ++i) {
      if (IsUtf8(args[i])) continue;
      std::cerr << "brimctl " << chosen->path << ": argument " << i + 1
                << " is not UTF-8 text, which the control API cannot carry\n"
                << UsageLine(*chosen) << "\n";
      return kExitUsage;
    }
  }
  // Checked before any connection, so a wrong argument needs no certificates.
  if (command.check && !command.check(args)) {
    std::cerr << UsageLine(*chosen) << "\n";
    return kExitUsage;
  }
  HostPort parsed;
  std::string error;
  // `parsed` serves only to reject a malformed address; the text itself is what goes into the
  // context below.
  if (!ParseServer({address}, parsed, error)) {
    std::cerr << "brimctl: --addr: " << error << "\n";
    return kExitUsage;
  }
  // Unlike --addr, an address that parses but has an empty host is refused here as well.
  if (HostPort diag; !ParseServer({ctx.diag_address}, diag, error) || diag.host.empty()) {
    std::cerr << "brimctl: --diag needs the diagnostics listener's HOST:PORT (default "
                 "127.0.0.1:8078), not \""
              << ctx.diag_address << "\"\n";
    return kExitUsage;
  }
  ctx.address = address;
  if (command.needs_channel && !OpenChannel(ctx, error)) {
    std::cerr << "brimctl: " << error << "\n";
    return ctx.Fail(kExitUsage, error,
                    "--ca, --cert and --key (or BRIM_CERT_DIR) name the control API's client "
                    "files");
  }
  const int status = command.run(ctx, args);
  // A command that finds its arguments wrong only prints the reason, as `logs` does for a bad
  // --lines, and the usage line is added here.
  if (status == kExitUsage) std::cerr << UsageLine(*chosen) << "\n";
  return status;
}

}  // namespace
}  // namespace brim::ctl

int main(int argc, char** argv) { return brim::ctl::Main(argc, argv); }
