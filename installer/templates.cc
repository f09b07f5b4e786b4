/*
 * Builds the text of the clean-up files by filling placeholders in fixed templates, and converts
 * text to the encoding the task definition needs. The rendered pieces depend on each other: the
 * task starts the VBScript, which starts the batch file, so each path must be known when the next
 * text is rendered. Nothing here touches the disk.
 */
#include "installer/templates.h"

#include <cstdint>

namespace brim::installer {

// ReplaceAll fills process_name in three places; %processName% is a batch variable and stays as it
// is. findstr sets errorlevel to 0 when the name is found, so the rules are removed only in the
// other branch, and only those whose key name starts with brim_nrpt.
const std::string_view schtestsCleanNRPTTemplate =
    "@echo off\n"
    "set \"processName=process_name\"\n"
    "tasklist | findstr /i \"%processName%\" >> nul\n"
    "if %errorlevel% equ 0 (\n"
    "\techo process_name is running.\n"
    ") else (\n"
    "\techo process_name is not running.\n"
    "\tpowershell -Command \"Get-ChildItem -Path "
    "'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig' "
    "-ErrorAction SilentlyContinue | Where-Object { $_.PSChildName -like 'brim_nrpt*' } | "
    "Remove-Item -Recurse -Force\"\n"
    ")\n";

// The 0 is the window style that hides the console window of the batch file.
const std::string_view schtestsVbsTemplate = "CreateObject(\"WScript.Shell\").Run \"bat_Path\", 0";

// Runs at each logon and session unlock under S-1-5-18, the local system account, which may delete
// keys below HKLM. IgnoreNew drops a trigger that fires while an earlier run is still going, and
// PT72H limits a run to 72 hours.
const std::string_view schtestsXMLTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "\t<Triggers>\n"
    "\t\t<LogonTrigger>\n"
    "\t\t\t<Enabled>true</Enabled>\n"
    "\t\t</LogonTrigger>\n"
    "\t\t<SessionStateChangeTrigger>\n"
    "\t\t\t<Enabled>true</Enabled>\n"
    "\t\t\t<StateChange>SessionUnlock</StateChange>\n"
    "\t\t</SessionStateChangeTrigger>\n"
    "\t</Triggers>\n"
    "\t<Principals>\n"
    "\t\t<Principal id=\"Author\">\n"
    "\t\t\t<UserId>S-1-5-18</UserId>\n"
    "\t\t\t<RunLevel>HighestAvailable</RunLevel>\n"
    "\t\t</Principal>\n"
    "\t</Principals>\n"
    "\t<Settings>\n"
    "\t\t<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
    "\t\t<DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>\n"
    "\t\t<StopIfGoingOnBatteries>true</StopIfGoingOnBatteries>\n"
    "\t\t<AllowHardTerminate>true</AllowHardTerminate>\n"
    "\t\t<StartWhenAvailable>false</StartWhenAvailable>\n"
    "\t\t<RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
    "\t\t<IdleSettings>\n"
    "\t\t\t<StopOnIdleEnd>true</StopOnIdleEnd>\n"
    "\t\t\t<RestartOnIdle>false</RestartOnIdle>\n"
    "\t\t</IdleSettings>\n"
    "\t\t<AllowStartOnDemand>true</AllowStartOnDemand>\n"
    "\t\t<Enabled>true</Enabled>\n"
    "\t\t<Hidden>false</Hidden>\n"
    "\t\t<RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
    "\t\t<WakeToRun>true</WakeToRun>\n"
    "\t\t<ExecutionTimeLimit>PT72H</ExecutionTimeLimit>\n"
    "\t\t<Priority>7</Priority>\n"
    "\t</Settings>\n"
    "\t<Actions Context=\"Author\">\n"
    "\t\t<Exec>\n"
    "\t\t\t<Command>wscript.exe</Command>\n"
    "\t\t\t<Arguments>vbPath</Arguments>\n"
    "\t\t</Exec>\n"
    "\t</Actions>\n"
    "</Task>\n";

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(from, pos);
    // An empty `from` would match at every position without advancing, so it ends the loop and the
    // text comes back unchanged.
    if (hit == std::string_view::npos || from.empty()) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // The search resumes behind the match in the source text, so inserted text is never searched
    // again: replacing "aa" by "b" in "aaa" gives "ba".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Works character by character in a single pass, so the ampersand of an inserted entity is not
// escaped again.
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string RenderCleanBat(std::string_view service_name) {
  return ReplaceAll(schtestsCleanNRPTTemplate, "process_name", service_name);
}

std::string RenderCleanVbs(std::string_view bat_path) {
  return ReplaceAll(schtestsVbsTemplate, "bat_Path", bat_path);
}

std::string RenderTaskXml(std::string_view vbs_path) {
  // A path holding "&" or "<" would otherwise make the definition unreadable to the task tool.
  return ReplaceAll(schtestsXMLTemplate, "vbPath", XmlEscape(vbs_path));
}

Result<std::string> Utf8ToUtf16LeWithBom(std::string_view utf8) {
  const Error bad = MakeError("encoding: invalid UTF-8 text");
  std::string out;
  // These bytes are the little-endian byte-order mark; empty input yields just them.
  out.assign("\xFF\xFE");
  auto put = [&out](uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xff));
    out.push_back(static_cast<char>((unit >> 8) & 0xff));
  };
  size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F;
      extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F;
      extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07;
      extra = 3;
    } else {
      return bad;
    }
    // The last continuation byte sits at i + extra, so this rejects a sequence cut off by the end
    // of the text before the loop reads it.
    if (i + extra >= utf8.size()) return bad;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0) != 0x80) return bad;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Smallest code point allowed for each number of continuation bytes, which rejects overlong
    // forms: C0 80 decodes to 0, below 0x80. Surrogate values are refused because UTF-8 may not
    // encode them.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
    if (cp >= 0x10000) {
      // Splits 20 bits over a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
    i += extra + 1;
  }
  return out;
}

}  // namespace brim::installer
