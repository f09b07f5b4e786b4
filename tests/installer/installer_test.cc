// Whole runs of the installer against a recording process runner and a product-name registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "installer/setup.h"
#include "tests/installer/fakes.h"

namespace brim::installer {
namespace {

namespace fs = std::filesystem;
using testing::Answer;

// Runs the whole installer on real files in a temporary directory, with only processes, registry
// and clock replaced. A test builds JSON with Params, RunJson passes it Base64-encoded as the one
// argument, and the outcome is read back from the console file, the log, the files on disk and the
// recorded commands. The clock stands still, so this stamp is the exact prefix of stamped lines
// and LogLines can cut it off. Each run reads folder_, separator_, runner_ and registry_ anew, so
// tests change them between runs; the runner and the console keep what earlier runs left.
constexpr char kStamp[] = "[2024-01-09 06:05:03] ";

// A file that cannot be opened gives the same empty string as an empty file, so checks for absence
// use fs::exists instead.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Fixture(const std::string& relative) {
  return ReadAll(fs::path(BRIM_FIXTURES_DIR) / relative);
}

// Encodes with padding, three bytes to four digits: "Man" becomes "TWFu", "Ma" becomes "TWE=" and
// "M" becomes "TQ==".
std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as an addition because size() is unsigned: size() - 2 would wrap around for inputs
  // shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended and spilling ones over
    // their neighbours in the 24-bit group.
    const uint32_t v =
        (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kDigits[(v >> s) & 63];
  }
  // One byte left over is 8 bits: two digits carry them, the second filled up with four zero bits,
  // and two signs pad the group. Two bytes left over need three digits and one sign. With nothing
  // left, neither branch runs.
  if (bytes.size() - i == 1) {
    const uint32_t v = uint8_t(bytes[i]) << 16;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Escapes just quotes and backslashes, which is enough for the paths and names used here: C:\P is
// written as "C:\\P". Control characters would go through raw and make the JSON invalid.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The ASCII text of a UTF-16 little-endian file with its byte-order mark.
std::string AsciiFromUtf16Le(const std::string& bytes) {
  std::string out;
  // Starts after the two mark bytes and keeps the low byte of each pair, so a character outside
  // ASCII would come out wrong. A stray last byte is ignored.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) out += bytes[i];
  return out;
}

// Drops the LF but keeps a CR before it, which is why expected lines taken from Windows tools end
// in "\r". A final LF adds no empty last line, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A product folder in a temporary directory; the installer runs with the working directory there
// so a Windows-looking relative folder name gives files with Windows-looking paths inside.
class InstallerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/brimsetup-run-XXXXXX";
    root_ = ::mkdtemp(pattern);
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
    folder_ = (root_ / "product").string() + "/";
    // The log folder must exist before a run: the installer does not create it, as
    // MissingLogsFolderDoesNothing checks.
    fs::create_directories(folder_ + "/logs");
    source_ = (root_ / "OvBrimVPNService.src").string();
    // Fixed here from the initial folder_. A test that changes folder_ later moves the log and the
    // clean-up files, while the copy still goes to this path.
    target_ = folder_ + "OvBrimVPNService.exe";
    // The size is what the log reports as "Copy Successful 4321 bytes", so the two must change
    // together.
    std::ofstream(source_, std::ios::binary) << std::string(4321, 'v');
    console_ = std::tmpfile();
  }
  void TearDown() override {
    std::fclose(console_);
    // Step out before deleting: the next SetUp asks for the current directory, which fails when
    // that directory no longer exists.
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }

  std::string Params(const std::string& type, const std::string& name = "BrimClientCoreService",
                     const std::string& bin = "\"C:\\P\\brimcore.exe\" --logPath \"C:\\P\\logs\"") {
    return "{\"type\":" + JsonText(type) + ",\"serviceName\":" + JsonText(name) +
           ",\"brimFilePath\":" + JsonText(folder_) + ",\"sourcePath\":" + JsonText(source_) +
           ",\"targetPath\":" + JsonText(target_) +
           ",\"copyRunWinServerBinPath\":" + JsonText(bin) + "}";
  }

  // Builds a new Printer and Installer for each call but lends them the fixture's runner, registry
  // and console, so a second run in one test adds to the recorded calls.
  int RunWith(const std::vector<std::string>& args) {
    Printer printer(console_, [] {
      std::tm t{};
      // tm_year counts from 1900, so 124 means 2024, and tm_mon left at 0 means January. These
      // values have to agree with kStamp.
      t.tm_year = 124;
      t.tm_mday = 9;
      t.tm_hour = 6;
      t.tm_min = 5;
      t.tm_sec = 3;
      return t;
    });
    Installer setup({&runner_, &registry_, separator_}, printer);
    return setup.Run(args);
  }
  int RunJson(const std::string& json) { return RunWith({Base64(json)}); }

  std::string Console() {
    // The installer writes to the same stream, so it is flushed before going back to the start.
    // Reading up to end of file leaves the position at the end, where later output is appended.
    // The result holds everything since the stream was opened, so tests that loop open a new one
    // for each case.
    std::fflush(console_);
    std::rewind(console_);
    std::string text;
    char buffer[512];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, console_)) > 0) text.append(buffer, got);
    return text;
  }
  std::string Log() { return ReadAll(folder_ + "/logs/QorPylonVPN.log"); }
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    for (std::string& line : Lines(Log())) {
      // Further lines of a tool's multi-line output carry no stamp and are kept as they are.
      // sizeof counts the terminating zero, so one is taken off to cut exactly the 22 characters
      // of the stamp.
      out.push_back(line.rfind(kStamp, 0) == 0 ? line.substr(sizeof kStamp - 1) : line);
    }
    return out;
  }
  // The log lines that follow the clean-up task's installation.
  std::vector<std::string> OperationLines() {
    auto lines = LogLines();
    for (size_t i = 0; i < lines.size(); ++i) {
      // The first marker ends the task installation, the second replaces it on Windows 7. If a
      // scripted "/CREATE" answer ends in a newline, the blank line that follows it in the log
      // becomes the first line returned.
      if (lines[i].rfind("create schtasks", 0) == 0 || lines[i].rfind("The win7 system", 0) == 0) {
        return {lines.begin() + static_cast<long>(i) + 1, lines.end()};
      }
    }
    // Neither marker was logged, so the run stopped early; the empty result then fails a
    // comparison with any expected lines.
    return {};
  }

  fs::path root_;
  fs::path old_cwd_;
  std::string folder_;
  std::string source_;
  std::string target_;
  std::FILE* console_ = nullptr;
  // The separator handed to the installer, "/" to suit the real paths under root_. Tests of
  // Windows-style folders set a backslash, which is an ordinary file name character on this
  // system.
  std::string separator_ = "/";
  testing::RecordingRunner runner_;
  testing::ProductRegistry registry_{"Windows 10 Pro"};
};

TEST_F(InstallerRun, NoArgumentPrintsUsageOnly) {
  // Runs in these tests return 0 even when something failed, so success has to be judged by the
  // console, the log and the commands.
  EXPECT_EQ(RunWith({}), 0);
  EXPECT_EQ(Console(), std::string(kStamp) + "Usage: program <base64_encoded_json>\n");
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(InstallerRun, UndecodableArgumentsStopBeforeTheLog) {
  struct Case {
    std::string arg;
    std::string message;
  };
  // The offset in the first message counts from 0: "not" is valid Base64 and the blank after it is
  // byte 3. The second message is given as a prefix, since the comparison below looks at the start
  // of the line only.
  const Case cases[] = {
      {"not base64!", "Error decoding base64 data: illegal base64 data at input byte 3"},
      {Base64("this is not json"), "Error decoding JSON data: "},
      {Base64("[\"create\"]"), "Error decoding JSON data: cannot decode array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    fs::remove(folder_ + "/logs/QorPylonVPN.log");
    std::fclose(console_);
    console_ = std::tmpfile();
    // The extra argument must have no effect: the console echoes just the first one, and the count
    // of two lines leaves no room for more.
    EXPECT_EQ(RunWith({c.arg, "ignored"}), 0);
    const auto lines = Lines(Console());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], kStamp + c.arg);
    EXPECT_EQ(lines[1].rfind(kStamp + c.message, 0), 0u) << lines[1];
    EXPECT_FALSE(fs::exists(folder_ + "/logs/QorPylonVPN.log"));
  }
  EXPECT_TRUE(runner_.calls().empty());
}

// Every field is text: any other JSON type makes the whole argument undecodable, so nothing is
// done with a half-read set of parameters.
TEST_F(InstallerRun, WrongTypedFieldEndsLikeBadJson) {
  const std::pair<const char*, const char*> kWrongValues[] = {
      {"number", "5"}, {"object", "{\"a\":\"b\"}"}, {"array", "[\"stop\"]"}, {"boolean", "true"}};
  const char* const kKeys[] = {"type",       "serviceName", "brimFilePath",
                               "sourcePath", "targetPath",  "copyRunWinServerBinPath"};
  for (const char* key : kKeys) {
    for (const auto& [type_name, wrong] : kWrongValues) {
      // Valid parameters with the one field replaced, the wrong value given last.
      std::string json = Params("stop");
      // Taking off the closing brace lets a second member with the same key follow, as in
      // ...,"type":5}. The valid value read earlier must not rescue the argument.
      json.pop_back();
      json += std::string(",\"") + key + "\":" + wrong + "}";
      SCOPED_TRACE(json);
      std::fclose(console_);
      console_ = std::tmpfile();
      EXPECT_EQ(RunJson(json), 0);
      const auto lines = Lines(Console());
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[1], std::string(kStamp) + "Error decoding JSON data: cannot decode " +
                              type_name + " into ServiceParams field \"" + key +
                              "\" of type string");
      // The runner is not replaced inside the loop, so this covers the combinations tried before
      // as well.
      EXPECT_TRUE(runner_.calls().empty());
      EXPECT_FALSE(fs::exists(folder_ + "logs/QorPylonVPN.log"));
      EXPECT_FALSE(fs::exists(target_));
      EXPECT_FALSE(fs::exists(folder_ + "BrimCleanNRPT.bat"));
    }
  }
}

TEST_F(InstallerRun, NullFieldIsTakenAsAbsent) {
  std::string json = Params("stop");
  json.pop_back();
  json += ",\"TYPE\":null}";  // a later spelling of "type" that sets nothing
  EXPECT_EQ(RunJson(json), 0);
  // The stop was carried out, so the null left the value read before it in place.
  EXPECT_EQ(OperationLines(), std::vector<std::string>{"Service stopped successfully."});
}

// The clean-up files sit in the product folder whether or not it ends in a separator, and the
// VBScript and the task definition point at them there.
TEST_F(InstallerRun, CleanupFilesJoinFolderAndNameWithOneSeparator) {
  // The separator goes in only when the folder ends in neither kind: "C:\Brim\Plain" gains a
  // backslash, while "C:\Brim\Slashed/" stays as it is although the separator is a backslash.
  struct Case {
    std::string separator;
    std::string folder;
    std::string dir;  // the folder with exactly one separator at its end
  };
  const std::string root = root_.string();
  const Case cases[] = {
      {"/", root + "/plain", root + "/plain/"},
      {"/", root + "/slashed/", root + "/slashed/"},
      {"\\", "C:\\Brim\\Plain", "C:\\Brim\\Plain\\"},
      {"\\", "C:\\Brim\\Backslashed\\", "C:\\Brim\\Backslashed\\"},
      {"\\", "C:\\Brim\\Slashed/", "C:\\Brim\\Slashed/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    separator_ = c.separator;
    folder_ = c.folder;
    // Without a new runner the call count and the index checked below would include the earlier
    // cases.
    runner_ = testing::RecordingRunner();
    const std::string log = c.dir + "logs" + c.separator + "QorPylonVPN.log";
    // Relative Windows-looking paths are plain names in the working directory here.
    if (auto parent = fs::path(log).parent_path(); !parent.empty()) fs::create_directories(parent);
    EXPECT_EQ(RunJson(Params("stop", "Alpha")), 0);
    EXPECT_NE(ReadAll(log).find("VPN Service starting..."), std::string::npos);

    const std::string bat = c.dir + "BrimCleanNRPT.bat";
    const std::string vbs = c.dir + "BrimClean.vbs";
    const std::string xml = c.dir + "BrimSchtasks.xml";
    EXPECT_NE(ReadAll(bat).find("set \"processName=Alpha\""), std::string::npos);
    EXPECT_EQ(ReadAll(vbs), "CreateObject(\"WScript.Shell\").Run \"" + bat + "\", 0");
    EXPECT_NE(AsciiFromUtf16Le(ReadAll(xml)).find("<Arguments>" + vbs + "</Arguments>"),
              std::string::npos);
    ASSERT_EQ(runner_.calls().size(), 3u);
    // Call 0 deletes the old task, call 1 creates the new one and call 2 stops the service. In the
    // creating call, argument 2 is the file name after "/XML".
    EXPECT_EQ(runner_.calls()[1].args[2], xml);
    const auto lines = Lines(ReadAll(log));
    ASSERT_GE(lines.size(), 4u);
    // The fourth line in every case: start, copy result, start of the task installation, then this
    // one. From the second case on the copy is skipped because target_ exists, but that too is
    // logged as one line, so the index holds.
    EXPECT_EQ(lines[3], kStamp + ("start run writeCleanNRPTBat, write " + bat + " file"));
    // Nothing beside the folder under a name run together with it.
    if (c.folder != c.dir) {
      EXPECT_FALSE(fs::exists(c.folder + "BrimClean.vbs"));
    }
  }
}

TEST_F(InstallerRun, MissingLogsFolderDoesNothing) {
  fs::remove_all(folder_ + "/logs");
  EXPECT_EQ(RunJson(Params("create")), 0);
  const auto lines = Lines(Console());
  ASSERT_EQ(lines.size(), 2u);
  // Opening the log comes before any copying or any command, so a failure there leaves the system
  // untouched. The reason that follows the path is not compared.
  EXPECT_EQ(lines[1].rfind(std::string(kStamp) + "Error opening log file: open " + folder_, 0), 0u);
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_FALSE(fs::exists(folder_ + "BrimCleanNRPT.bat"));
  EXPECT_FALSE(fs::exists(folder_ + "logs"));  // the folder is not created
}

TEST_F(InstallerRun, StopCopiesInstallsTaskThenStops) {
  // On a first installation there is no task to delete. The failure is logged with its exit status
  // alone, without the tool's error text, and the task is created all the same.
  runner_.On("/DELETE", Answer{1, "", "ERROR: The system cannot find the file specified.\r\n"});
  runner_.On("/CREATE", Answer{0,
                               "SUCCESS: The scheduled task \"BrimCoreServiceTaskScheduler\" "
                               "has successfully been created.\r\n"});
  EXPECT_EQ(RunJson(Params("stop")), 0);
  EXPECT_EQ(ReadAll(target_), std::string(4321, 'v'));

  const std::string bat = folder_ + "BrimCleanNRPT.bat";
  const std::string vbs = folder_ + "BrimClean.vbs";
  const std::string xml = folder_ + "BrimSchtasks.xml";
  const std::vector<std::string> expected = {
      "VPN Service starting...",
      "Copy Successful 4321 bytes",
      "start run installSchtasks",
      "start run writeCleanNRPTBat, write " + bat + " file",
      "delete  " + bat + "  file error: remove " + bat + ": No such file or directory",
      "write " + bat + " file end. start write " + vbs + " file.",
      "delete  " + vbs + "  file error: remove " + vbs + ": No such file or directory",
      "write " + vbs + " file end, exit writeCleanNRPTBat func.",
      "start run writeSchtaskXML, write " + xml + " file",
      "delete  " + xml + "  file error: remove " + xml + ": No such file or directory",
      "write " + xml + " file end, exit writeSchtaskXML func.",
      "delete schtasks failed: exit status 1",
      ("create schtasks success: SUCCESS: The scheduled task \"BrimCoreServiceTaskScheduler\" has "
       "successfully been created.\r"),
      "",  // the tool's own line end, then the log line's
      "Service stopped successfully.",
  };
  EXPECT_EQ(LogLines(), expected);
  // The console only saw the argument.
  EXPECT_EQ(Lines(Console()).size(), 1u);

  ASSERT_EQ(runner_.calls().size(), 3u);
  // The deletion has to come before the creation, so that a task left by an earlier installation
  // is replaced.
  const auto& del = runner_.calls()[0];
  EXPECT_EQ(del.program, "C:\\Windows\\System32\\schtasks.exe");
  EXPECT_EQ(del.args,
            (std::vector<std::string>{"/DELETE", "/TN", "BrimCoreServiceTaskScheduler", "/F"}));
  EXPECT_EQ(runner_.calls()[1].args, (std::vector<std::string>{"/CREATE", "/XML", xml, "/TN",
                                                               "BrimCoreServiceTaskScheduler"}));
  EXPECT_EQ(runner_.calls()[2].program, "C:\\Windows\\System32\\sc.exe");
  EXPECT_EQ(runner_.calls()[2].args, (std::vector<std::string>{"stop", "BrimClientCoreService"}));
}

TEST_F(InstallerRun, SecondRunReplacesFilesAndEmptiesTheLog) {
  // Different content from the source, so an overwrite would show.
  std::ofstream(target_) << "already here";
  // Longer than the log of a whole run: writing over it without emptying it first would leave old
  // text at the end.
  std::ofstream(folder_ + "/logs/QorPylonVPN.log") << std::string(10000, 'o');
  runner_.On("stop", Answer{1062, "[SC] ControlService FAILED 1062:\r\n"});
  EXPECT_EQ(RunJson(Params("stop")), 0);
  EXPECT_EQ(ReadAll(target_), "already here");
  const auto lines = LogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "VPN Service starting...");
  EXPECT_EQ(lines[1], "VPN.exe Destination file already exists, no need to copy.");
  EXPECT_EQ(lines.back(), "Error stopping service: exit status 1062");
  // Looks for 21 letters in a row, because single ones occur in ordinary log words.
  EXPECT_EQ(Log().find('o' + std::string(20, 'o')), std::string::npos);

  // Files exist now: a second run logs no removal failure.
  EXPECT_EQ(RunJson(Params("stop")), 0);
  for (const std::string& line : LogLines()) EXPECT_EQ(line.find("file error"), std::string::npos);
}

TEST_F(InstallerRun, UnknownOperationStillCopiesAndInstalls) {
  EXPECT_EQ(RunJson(Params("restart")), 0);
  EXPECT_TRUE(fs::exists(target_));
  EXPECT_TRUE(fs::exists(folder_ + "BrimSchtasks.xml"));
  EXPECT_EQ(OperationLines(), std::vector<std::string>{"Unknown operation type: restart"});
  // No third command: an unknown type touches no service, although the copy and the task are
  // already done by then.
  EXPECT_EQ(runner_.FirstArgs(), (std::vector<std::string>{"/DELETE", "/CREATE"}));
  // The index counts the three removal errors of a first run. The next run finds the files and
  // logs no such errors, so this has to be checked before it. The text ends after the colon
  // because the scripted tool printed nothing.
  EXPECT_EQ(LogLines()[11], "delete schtasks success: ");

  // The operation name is compared exactly.
  EXPECT_EQ(RunJson(Params("Stop")), 0);
  EXPECT_EQ(OperationLines(), std::vector<std::string>{"Unknown operation type: Stop"});
}

TEST_F(InstallerRun, StartDecisionsFromTheQuery) {
  struct Case {
    std::string name;
    std::string product;
    Answer query;
    Answer config;
    Answer start;
    std::vector<std::string> commands;  // first arguments after the task tool's two
    std::vector<std::string> lines;     // log after the task (or the Windows 7 note)
  };
  const std::string qc_auto_log = Fixture("windows/sc/win10_auto_start_log_path.txt");
  const std::string qc_demand_log = Fixture("windows/sc/win10_demand_start_log_path.txt");
  const std::string qc_no_log = Fixture("windows/sc/win10_auto_start_no_log_path.txt");
  const std::string qc_w7_demand = Fixture("windows/sc/win7_demand_start_log_path.txt");
  const std::string startup = "Service 'BrimClientCoreService' startup type: ";
  // The prefix stands before the first line of the query output and the other lines follow
  // unstamped. The added newline and the empty element together stand for the output followed by
  // two line ends.
  auto query_lines = [&](const std::string& output) {
    auto lines = Lines(startup + output + "\n");
    lines.emplace_back();
    return lines;
  };
  auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The service is reconfigured when --logPath is absent or, except on Windows 7, when it is not
  // started automatically. Windows 7 with --logPath skips this even for demand start and logs the
  // same "automatic" note. A query that fails or cannot be started also skips it and goes straight
  // to the start, while a failed reconfiguration prevents the start.
  const Case cases[] = {
      {"no --logPath: reconfigure then start",
       "Windows 10 Pro",
       {0, qc_no_log},
       {},
       {},
       {"qc", "config", "start"},
       concat(query_lines(qc_no_log), {"Service started successfully."})},
      {"--logPath and automatic: only start",
       "Windows 11 Pro",
       {0, qc_auto_log},
       {},
       {},
       {"qc", "start"},
       concat(query_lines(qc_auto_log),
              {"Service is automatic startup.", "Service started successfully."})},
      {"--logPath and demand start: reconfigure",
       "Windows 10 Pro",
       {0, qc_demand_log},
       {},
       {},
       {"qc", "config", "start"},
       concat(query_lines(qc_demand_log), {"Service started successfully."})},
      {"Windows 7, --logPath and demand start: left alone",
       "Windows 7 Ultimate",
       {0, qc_w7_demand},
       {},
       {},
       {"qc", "start"},
       concat(query_lines(qc_w7_demand),
              {"Service is automatic startup.", "Service started successfully."})},
      {"failed reconfiguration ends the run",
       "Windows 10 Pro",
       {0, qc_no_log},
       {5, "denied"},
       {},
       {"qc", "config"},
       concat(query_lines(qc_no_log), {"Error updating service configuration: exit status 5"})},
      {"service not installed",
       "Windows 10 Pro",
       {1060, Fixture("windows/sc/win10_not_installed.txt")},
       {},
       {1060},
       {"qc", "start"},
       {"StartupType Error: error executing command: exit status 1060",
        "Error starting service:Sprintf exit status 1060"}},
      {"query tool missing",
       "Windows 10 Pro",
       {0, "", "", "exec: file not found"},
       {},
       {},
       {"qc", "start"},
       {"StartupType Error: error executing command: exec: file not found",
        "Service started successfully."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = testing::RecordingRunner();
    registry_ = testing::ProductRegistry(c.product);
    runner_.On("qc", c.query);
    runner_.On("config", c.config);
    runner_.On("start", c.start);
    EXPECT_EQ(RunJson(Params("start")), 0);
    auto commands = runner_.FirstArgs();
    // Enough for the product names in this table; a later Windows name with a 7 in it would be
    // taken for Windows 7.
    const bool windows7 = c.product.find('7') != std::string::npos;
    if (!windows7) {
      ASSERT_GE(commands.size(), 2u);
      // Removes "/DELETE" and "/CREATE", which the Windows 7 run does not issue. The assertion
      // before it keeps the erased range inside the vector.
      commands.erase(commands.begin(), commands.begin() + 2);
    }
    EXPECT_EQ(commands, c.commands);
    EXPECT_EQ(OperationLines(), c.lines);
    for (const auto& call : runner_.calls()) {
      if (call.args[0] == "qc") {
        EXPECT_EQ(call.args, (std::vector<std::string>{"qc", "BrimClientCoreService"}));
      }
      if (call.args[0] == "config") {
        // The whole service command line, inner quotes included, is one argument together with
        // "binpath=". Escaping it for Windows is not part of what is recorded here.
        EXPECT_EQ(call.args,
                  (std::vector<std::string>{
                      "config", "BrimClientCoreService",
                      "binpath=\"C:\\P\\brimcore.exe\" --logPath \"C:\\P\\logs\"", "start=auto"}));
      }
    }
  }
}

TEST_F(InstallerRun, WindowsSevenWritesNoTaskAndCreatesWithNewService) {
  registry_ = testing::ProductRegistry("Windows 7 Professional");
  runner_.On("-Command", Answer{0, "Status   Name\r\n", "warning\r\n"});
  EXPECT_EQ(RunJson(Params("create", "Brim Svc", "C:\\P\\brimcore.exe")), 0);
  EXPECT_FALSE(fs::exists(folder_ + "BrimCleanNRPT.bat"));
  EXPECT_FALSE(fs::exists(folder_ + "BrimSchtasks.xml"));
  ASSERT_EQ(runner_.calls().size(), 2u);
  EXPECT_EQ(runner_.calls()[0].program, "powershell");
  EXPECT_EQ(runner_.calls()[0].args,
            (std::vector<std::string>{
                "-Command", "New-Service -Name 'Brim Svc' -Binary 'C:\\P\\brimcore.exe'"}));
  EXPECT_EQ(runner_.calls()[1].args, (std::vector<std::string>{"start", "Brim Svc"}));
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2],
            "The win7 system does not have nrpt rules and does not run installSchtasks script.");
  EXPECT_EQ(lines[3], "Service created successfully(New-Service). Status   Name\r");
  EXPECT_EQ(lines[4], "warning\r");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "Service started successfully.");
}

TEST_F(InstallerRun, CreateOnLaterWindowsStartsWhateverHappened) {
  // Both codes are scripted as failures to show that a failed creation is logged and the start is
  // tried regardless, unlike a failed "config", which ends the run.
  runner_.On("create", Answer{1073, "[SC] CreateService FAILED 1073:\r\n"});
  runner_.On("start", Answer{1056});
  EXPECT_EQ(RunJson(Params("create", "Q \"x\" y", "C:\\Program Files\\b.exe --logPath C:\\l\\")),
            0);
  EXPECT_EQ(OperationLines(),
            (std::vector<std::string>{"Error creating service: exit status 1073",
                                      "Error starting service: exit status 1056"}));
  ASSERT_EQ(runner_.calls().size(), 4u);
  // Blanks and quotes stay inside single arguments.
  EXPECT_EQ(runner_.calls()[2].args,
            (std::vector<std::string>{"create", "Q \"x\" y",
                                      "binpath=C:\\Program Files\\b.exe --logPath C:\\l\\",
                                      "start=auto"}));

  // Also drops the scripted failures, so both commands succeed by default in the second run.
  runner_ = testing::RecordingRunner();
  EXPECT_EQ(RunJson(Params("create")), 0);
  EXPECT_EQ(OperationLines(), (std::vector<std::string>{"Service created successfully(sc create).",
                                                        "Service started successfully."}));
}

TEST_F(InstallerRun, ConfigCopiesAgainEvenWhenPresent) {
  EXPECT_EQ(RunJson(Params("config")), 0);
  const auto lines = LogLines();
  ASSERT_GE(lines.size(), 2u);
  // This is the ordinary copy, made because the target did not exist yet. The one at the head of
  // OperationLines is the second, forced copy that "config" makes.
  EXPECT_EQ(lines[1], "Copy Successful 4321 bytes");
  EXPECT_EQ(OperationLines(),
            (std::vector<std::string>{"Copy Successful 4321 bytes",
                                      "Service configuration updated successfully.",
                                      "Service started successfully."}));

  // Now present and the source gone: the forced copy fails, configuration still runs; a failed
  // configuration ends the run before the start.
  fs::remove(source_);
  runner_ = testing::RecordingRunner();
  runner_.On("config", Answer{1, "", ""});
  EXPECT_EQ(RunJson(Params("config")), 0);
  const auto again = OperationLines();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].rfind("Copy file error: open " + source_, 0), 0u);
  EXPECT_EQ(again[1], "Error updating service configuration: exit status 1");
  EXPECT_EQ(runner_.FirstArgs(), (std::vector<std::string>{"/DELETE", "/CREATE", "config"}));
  // The ordinary step finds the target and never opens the source, so the lost source shows up in
  // the forced copy alone.
  EXPECT_EQ(LogLines()[1], "VPN.exe Destination file already exists, no need to copy.");
}

TEST_F(InstallerRun, CleanupFilesAreByteExact) {
  // A relative product folder spelled like a Windows one, joined as on Windows: every path is a
  // plain file name in the working directory.
  folder_ = "C:\\Program Files\\QorPylon\\";
  separator_ = "\\";
  EXPECT_EQ(RunJson(Params("stop", "Alpha")), 0);
  EXPECT_TRUE(fs::exists(root_ / (folder_ + "logs\\QorPylonVPN.log")));
  for (const char* name : {"BrimCleanNRPT.bat", "BrimClean.vbs", "BrimSchtasks.xml"}) {
    SCOPED_TRACE(name);
    // The expected files contain this folder and the service name "Alpha", so changing either
    // means changing the fixtures too.
    EXPECT_EQ(ReadAll(root_ / (folder_ + name)),
              Fixture(std::string("expected/installer/") + name));
  }
}

TEST_F(InstallerRun, FolderOutsideGbkLeavesScriptsEmpty) {
  // The four bytes are the UTF-8 form of one emoji, a character GBK cannot represent, while the
  // file system accepts it in a folder name.
  const std::string emoji_folder = (root_ / "p\xf0\x9f\x98\x80").string() + "/";
  fs::create_directories(emoji_folder + "logs");
  folder_ = emoji_folder;
  EXPECT_EQ(RunJson(Params("stop", "Alpha")), 0);
  EXPECT_NE(ReadAll(folder_ + "BrimCleanNRPT.bat").find("Alpha"), std::string::npos);
  // The script consists of the batch file's path, so it cannot be converted and nothing is
  // written. The batch file does convert, as the check before this one shows.
  EXPECT_EQ(ReadAll(folder_ + "BrimClean.vbs"), "");
  // The task definition is UTF-16 and holds the path whole.
  EXPECT_EQ(ReadAll(folder_ + "BrimSchtasks.xml").substr(0, 2), "\xff\xfe");
  int gbk_errors = 0;
  for (const std::string& line : LogLines()) {
    if (line.rfind("Utf8ToGbk error: ", 0) == 0) ++gbk_errors;
  }
  // Exactly one conversion fails, the VBScript's, and it stops neither the task installation nor
  // the operation that follows.
  EXPECT_EQ(gbk_errors, 1);
  EXPECT_EQ(OperationLines(), std::vector<std::string>{"Service stopped successfully."});
}

}  // namespace
}  // namespace brim::installer
