// The installer's pure pieces and file steps, each checked with a table of cases.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "installer/files.h"
#include "installer/params.h"
#include "installer/println.h"
#include "installer/setup.h"
#include "installer/templates.h"
#include "tests/installer/fakes.h"

namespace brim::installer {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps carriage returns and zero bytes, so comparisons against the result are byte
// for byte. A file that cannot be opened gives an empty string rather than an error, so a missing
// fixture shows up as a mismatch with empty text.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Fixture(const std::string& relative) {
  return ReadAll(fs::path(BRIM_FIXTURES_DIR) / relative);
}

// Passed to Printer as its clock, so stamps in the log are constant. tm_year counts from 1900 and
// tm_mon from 0, so these fields mean 9 January 2024; the one-digit values make missing zero
// padding visible.
std::tm FixedTime() {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 9;
  t.tm_hour = 6;
  t.tm_min = 5;
  t.tm_sec = 3;
  return t;
}

// Reads back whatever a Printer wrote to a temporary stream.
class Captured {
 public:
  // Members are initialised in declaration order, so file_ has to stay declared before printer_,
  // which is built from it.
  Captured() : file_(std::tmpfile()), printer_(file_, FixedTime) {}
  ~Captured() { std::fclose(file_); }
  Printer& printer() { return printer_; }
  // Returns everything logged since construction, not just the newest lines. The flush pushes out
  // buffered output before reading from the start. Reading on to end of file leaves the position
  // at the end and lets the stream switch back to writing, so a test can log more and call this
  // again.
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char buffer[512];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, got);
    return text;
  }

 private:
  std::FILE* file_;
  Printer printer_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal. The path member copies the result before the array goes out of scope.
    char pattern[] = "/tmp/brimsetup-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(DecodeBase64, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string out_or_error;
  };
  // Error offsets count input bytes from zero. In "+/8=" the characters stand for 62, 63 and 60,
  // that is 111110 111111 111100, which regroups into the bytes fb ff with two spare bits dropped.
  // "Y===" fails at 1 because padding may not start before the third character of a group.
  const Case cases[] = {
      {"", true, ""},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"eyJ0eXBlIjoic3RvcCJ9", true, "{\"type\":\"stop\"}"},
      {"YWJj\r\nZGVm", true, "abcdef"},  // line breaks are skipped
      {"+/8=", true, "\xfb\xff"},
      {"YQ", false, "illegal base64 data at input byte 0"},  // padding is required
      {"Y===", false, "illegal base64 data at input byte 1"},
      {"YQ==YQ==", false, "illegal base64 data at input byte 4"},
      {"YW=j", false, "illegal base64 data at input byte 3"},
      {"YW Jj", false, "illegal base64 data at input byte 2"},
      {"YWJj-_==", false, "illegal base64 data at input byte 4"},  // URL alphabet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto decoded = DecodeBase64(c.in);
    // Stops the test on a wrong outcome, so the next line neither dereferences a failed result nor
    // asks a good one for its message.
    ASSERT_EQ(decoded.ok(), c.ok);
    EXPECT_EQ(c.ok ? *decoded : decoded.message(), c.out_or_error);
  }
}

TEST(ParseServiceParams, KeysWithoutRegardToCase) {
  // The two raw literals join into one JSON text. Backslashes are not processed by C++ here, so
  // the JSON parser sees two and yields one, while the ordinary literals below need two in source
  // for the same single backslash.
  auto params = ParseServiceParams(
      R"({"TYPE":"start","servicename":"Alpha","BrimFilePath":"C:\\P\\","SOURCEPATH":"s",)"
      R"("targetPath":"t","CopyRunWinServerBinPath":"\"C:\\b.exe\" --logPath x","extra":1})");
  ASSERT_TRUE(params.ok()) << params.message();
  EXPECT_EQ(params->Type, "start");
  EXPECT_EQ(params->ServiceName, "Alpha");
  EXPECT_EQ(params->BrimFilePath, "C:\\P\\");
  EXPECT_EQ(params->SourcePath, "s");
  EXPECT_EQ(params->TargetPath, "t");
  EXPECT_EQ(params->BinPath, "\"C:\\b.exe\" --logPath x");
}

TEST(ParseServiceParams, LenientAndStrictCases) {
  struct Case {
    std::string json;
    bool ok;
    std::string type;
    std::string name;
  };
  const Case cases[] = {
      {"{}", true, "", ""},
      {"null", true, "", ""},
      {R"({"type":"stop"})", true, "stop", ""},                         // missing keys stay empty
      {R"({"type":null,"serviceName":"A"})", true, "", "A"},            // null: as if absent
      {R"({"type":"a","TYPE":null})", true, "a", ""},                   // null sets nothing
      {R"({"type":"a","Type":"b"})", true, "b", ""},                    // the later spelling wins
      {R"({"nope":5,"other":[{}],"serviceName":"A"})", true, "", "A"},  // unknown keys: any type
      {R"({"type":5,"serviceName":"A"})", false, "", ""},  // a known key of another type fails
      {R"({"Type":"b","type":false})", false, "", ""},
      {R"({"serviceName":"Q \"x\" y"})", true, "", "Q \"x\" y"},
      {"[1,2]", false, "", ""},
      {"\"text\"", false, "", ""},
      {"{\"type\":", false, "", ""},
      {"hello", false, "", ""},
      {R"({"type":"stop"} trailing)", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto params = ParseServiceParams(c.json);
    ASSERT_EQ(params.ok(), c.ok);
    // A rejected input only has to carry some message; its wording is left open. The continue
    // keeps the field checks away from a result that holds no parameters.
    if (!c.ok) {
      EXPECT_FALSE(params.message().empty());
      continue;
    }
    EXPECT_EQ(params->Type, c.type);
    EXPECT_EQ(params->ServiceName, c.name);
  }
}

TEST(Println, LineFormat) {
  Captured out;
  out.printer().Println("Copy Successful", int64_t{1234}, "bytes");
  out.printer().Println("Error stopping service:", MakeError("exit status 1062"));
  // Println puts one blank between arguments whatever they contain, so pieces that bring their own
  // blank end up with two, as around the path here.
  out.printer().Println("delete ", "C:\\p\\a.bat", " file error:", MakeError("denied"));
  // The stamp is written once per call, not per line, and the closing newline is added even when
  // the text already ends in one, which leaves an empty line.
  out.printer().Println("two\nlines\n");
  EXPECT_EQ(out.Text(),
            "[2024-01-09 06:05:03] Copy Successful 1234 bytes\n"
            "[2024-01-09 06:05:03] Error stopping service: exit status 1062\n"
            "[2024-01-09 06:05:03] delete  C:\\p\\a.bat  file error: denied\n"
            "[2024-01-09 06:05:03] two\nlines\n\n");
}

TEST(FormatStamp, PadsEveryField) {
  std::tm t{};
  t.tm_year = 2031 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 0;
  EXPECT_EQ(FormatStamp(t), "[2031-12-31 23:59:00]");
  EXPECT_EQ(FormatStamp(FixedTime()), "[2024-01-09 06:05:03]");
}

TEST(Templates, RenderedTextsMatchExpectedFiles) {
  const std::string folder = "C:\\Program Files\\QorPylon\\";
  // The three texts form a chain: the batch file takes the service name, the script takes the
  // batch file's path, and the task takes the script's path.
  EXPECT_EQ(RenderCleanBat("Alpha"), Fixture("expected/installer/BrimCleanNRPT.bat"));
  EXPECT_EQ(RenderCleanVbs(folder + "BrimCleanNRPT.bat"),
            Fixture("expected/installer/BrimClean.vbs"));
  // The expected task file is UTF-16LE with a byte order mark, so the rendered UTF-8 text is
  // converted before the comparison.
  auto xml = Utf8ToUtf16LeWithBom(RenderTaskXml(folder + "BrimClean.vbs"));
  ASSERT_TRUE(xml.ok());
  EXPECT_EQ(*xml, Fixture("expected/installer/BrimSchtasks.xml"));
}

TEST(Templates, BatchFileShape) {
  const std::string bat = RenderCleanBat("Alpha");
  EXPECT_EQ(bat.find("process_name"), std::string::npos);
  EXPECT_EQ(bat.find('\r'), std::string::npos);
  std::vector<std::string> lines;
  std::istringstream in(bat);
  // getline drops the newline and yields no extra entry for the one that ends the text, so the
  // count stays at nine; the final newline is checked separately below.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[1], "set \"processName=Alpha\"");
  EXPECT_EQ(lines[4], "\techo Alpha is running.");
  EXPECT_EQ(lines[6], "\techo Alpha is not running.");
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(lines[7].rfind("\tpowershell -Command \"", 0), 0u);
  EXPECT_NE(lines[7].find("'brim_nrpt*'"), std::string::npos);
  EXPECT_EQ(bat.back(), '\n');
  EXPECT_EQ(RenderCleanVbs("x").back(), '0');  // no line break after the VBScript line
}

TEST(Templates, XmlPathIsEscaped) {
  const std::string xml = RenderTaskXml("C:\\R&D <1>\\BrimClean.vbs");
  EXPECT_NE(xml.find("<Arguments>C:\\R&amp;D &lt;1&gt;\\BrimClean.vbs</Arguments>"),
            std::string::npos);
}

TEST(Utf16, EncodesAndRejectsBadUtf8) {
  auto ok = Utf8ToUtf16LeWithBom("A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");  // A é 中 😀
  ASSERT_TRUE(ok.ok());
  // The length is given because the text holds zero bytes that would otherwise end it: 2 for the
  // mark, 2 each for A, é and 中, and 4 for the surrogate pair d83d de00 of U+1F600. The literal is
  // split after \xfe because a following A would be read as another hex digit.
  EXPECT_EQ(*ok, std::string("\xff\xfe"
                             "A\0\xe9\0\x2d\x4e\x3d\xd8\x00\xde",
                             12));
  // In order: a two-byte and a three-byte sequence cut short, an overlong slash, an encoded
  // surrogate (U+D800), a byte that UTF-8 never uses, and a continuation byte with no lead.
  for (const std::string bad : {"\xc3", "\xe4\xb8", "\xc0\xaf", "\xed\xa0\x80", "\xff", "a\x80"}) {
    EXPECT_FALSE(Utf8ToUtf16LeWithBom(bad).ok()) << bad.size();
  }
}

// New-Service gets the service name and path as PowerShell literals: whatever they hold stays
// text, never more PowerShell.
TEST(NewServiceCommand, NameAndPathAreLiterals) {
  struct Case {
    std::string text;
    std::string literal;
  };
  const Case cases[] = {
      {"BrimClientCoreService", "'BrimClientCoreService'"},
      {"", "''"},
      {"Brim Svc", "'Brim Svc'"},
      {"\"C:\\Program Files\\b.exe\" --logPath \"C:\\l\\\"",
       "'\"C:\\Program Files\\b.exe\" --logPath \"C:\\l\\\"'"},
      {"it's", "'it''s'"},
      {"'", "''''"},
      {"x'; Remove-Item C:\\ -Recurse; '", "'x''; Remove-Item C:\\ -Recurse; '''"},
      {"a;b", "'a;b'"},
      {"$env:TEMP $(Get-Date) `n @x", "'$env:TEMP $(Get-Date) `n @x'"},
      // PowerShell takes the typographic single quotes for ' too.
      {"a\u2018b\u2019c\u201Ad\u201Be", "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'"},
      {"\u2019; Stop-Computer; \u2018", "'\u2019\u2019; Stop-Computer; \u2018\u2018'"},
      // Other quotation marks and an incomplete sequence pass unchanged.
      {"\u201Cq\u201D \xE2\x80", "'\u201Cq\u201D \xE2\x80'"},
      {"line\nbreak", "'line\nbreak'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ServiceParams params;
    params.ServiceName = c.text;
    params.BinPath = c.text;
    const platform::Command command = NewServiceCommand(params);
    EXPECT_EQ(command.program, "powershell");
    EXPECT_EQ(command.args, (std::vector<std::string>{"-Command", "New-Service -Name " + c.literal +
                                                                      " -Binary " + c.literal}));
  }
}

TEST(MatchOSVersion, FirstOfTheListFound) {
  // Matching is by plain substring, not by version number: "2012" gives "12" because it contains
  // those digits, and "2016" contains none of the listed ones, which gives an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"Windows 7 Professional", "7"},
      {"Windows 8.1 Pro", "8"},
      {"Windows 10 Pro", "10"},
      {"Windows 11 Home", "11"},
      {"Windows Server 2012 R2 Standard", "12"},
      {"Windows 10 Enterprise 2017", "7"},  // "7" is looked for first
      {"Windows Server 2016", ""},
      {"", ""},
  };
  for (const auto& [product, version] : cases) {
    EXPECT_EQ(MatchOSVersion(product), version) << product;
  }
}

TEST(GetOSVersion, UnknownIsLoggedWithTheProductName) {
  Captured out;
  testing::RecordingRunner runner;
  testing::ProductRegistry vista("Windows Vista Business");
  Installer setup({&runner, &vista, "/"}, out.printer());
  EXPECT_EQ(setup.GetOSVersion(), "unknown");
  // Println adds one newline, so the second one here belongs to the logged message itself.
  EXPECT_EQ(out.Text(),
            "[2024-01-09 06:05:03] 没有匹配到预期的系统版本：Windows Vista Business\n\n");

  testing::ProductRegistry win10("Windows 10 Pro");
  Installer ten({&runner, &win10, "/"}, out.printer());
  EXPECT_EQ(ten.GetOSVersion(), "10");
}

TEST(ShouldReconfigure, FromQueryFixtures) {
  struct Case {
    std::string fixture;
    bool windows7;
    bool reconfigure;
    bool asks_version;
  };
  // Without a log path the answer is yes and the version is never asked for. With one, auto start
  // is left alone, while demand start is accepted on Windows 7 but reconfigured elsewhere, so only
  // that combination needs the version.
  const Case cases[] = {
      {"win10_auto_start_no_log_path.txt", false, true, false},
      {"win7_demand_start_no_log_path.txt", true, true, false},
      {"win10_auto_start_log_path.txt", false, false, false},
      {"win10_demand_start_log_path.txt", false, true, true},
      {"win7_demand_start_log_path.txt", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string output = Fixture("windows/sc/" + c.fixture);
    // Makes sure the fixture still has Windows line endings; if a checkout had normalised them,
    // the cases would no longer exercise the parsing of carriage returns.
    ASSERT_NE(output.find("\r\n"), std::string::npos);
    bool asked = false;
    // The version comes through a callback that records being called, so the test can tell an
    // answer that needed it from one that did not.
    EXPECT_EQ(ShouldReconfigure(output,
                                [&] {
                                  asked = true;
                                  return c.windows7;
                                }),
              c.reconfigure);
    EXPECT_EQ(asked, c.asks_version);
  }
}

TEST(CopyFile, CopiesTruncatesAndReportsErrors) {
  TempDir dir;
  const std::string source = (dir.path() / "src.exe").string();
  const std::string target = (dir.path() / "dst.exe").string();
  std::string payload(200000, '\0');
  // Since 7 is odd, the low byte of i * 7 runs through all 256 values before repeating. Zero bytes
  // and line-break bytes are thus included, and a copy that stopped at or translated them would
  // differ.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before copyFile reads it.
  std::ofstream(source, std::ios::binary) << payload;
  std::ofstream(target, std::ios::binary) << std::string(300000, 'x');  // longer, gets emptied

  auto copied = copyFile(source, target);
  ASSERT_TRUE(copied.ok()) << copied.message();
  EXPECT_EQ(*copied, 200000);
  EXPECT_EQ(ReadAll(target), payload);

  auto missing = copyFile((dir.path() / "none.exe").string(), target);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find("none.exe"), std::string::npos);
  EXPECT_EQ(ReadAll(target), payload);  // the source failed first: destination untouched

  // The folder "no" was never created, and copyFile is expected to report that rather than create
  // it.
  auto no_dir = copyFile(source, (dir.path() / "no" / "dst.exe").string());
  ASSERT_FALSE(no_dir.ok());
  EXPECT_NE(no_dir.message().find("No such file"), std::string::npos);
}

TEST(NewFileWithContent, LogsEachFailureAndGoesOn) {
  TempDir dir;
  Captured out;
  const std::string path = (dir.path() / "a.bat").string();

  // No old file: the removal failure is logged, the file is still written.
  NewFileWithContent(out.printer(), "echo 中文\n", path);
  // Each of the two characters takes three bytes in UTF-8 and two in GBK, so this equality also
  // shows that the text was converted and not written as it came.
  EXPECT_EQ(ReadAll(path), "echo \xd6\xd0\xce\xc4\n");  // GBK bytes
  std::string log = out.Text();
  EXPECT_EQ(log.rfind("[2024-01-09 06:05:03] delete  " + path + "  file error: remove " + path, 0),
            0u);

  // A character GBK lacks: the file is left empty, the conversion error logged.
  NewFileWithContent(out.printer(), "smile \xf0\x9f\x98\x80", path);
  EXPECT_EQ(ReadAll(path), "");
  // The log still holds the lines of the first call, so from here on the checks search anywhere in
  // it instead of at the start. The offset in the message counts UTF-8 bytes: "smile " fills 0 to
  // 5, so the emoji begins at 6.
  log = out.Text();
  EXPECT_NE(log.find("] Utf8ToGbk error: encoding: cannot convert byte 6 to GBK"),
            std::string::npos);

  // The folder is missing: the open error with two blanks before "path:".
  const std::string nowhere = (dir.path() / "gone" / "b.bat").string();
  WriteFile(out.printer(), "x", nowhere);
  log = out.Text();
  EXPECT_NE(log.find("] Open file error:  open " + nowhere +
                     ": No such file or directory   path: " + nowhere + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace brim::installer
