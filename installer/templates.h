// The clean-up artefacts: a batch file that removes our NRPT rules when the core service is not
// running, a VBScript that starts it hidden, and the scheduled task that runs the VBScript.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace brim::installer {

inline constexpr std::string_view kBatFileName = "BrimCleanNRPT.bat";
inline constexpr std::string_view kVbsFileName = "BrimClean.vbs";
inline constexpr std::string_view kXmlFileName = "BrimSchtasks.xml";
inline constexpr std::string_view kTaskName = "BrimCoreServiceTaskScheduler";
inline constexpr std::string_view kSchtasksPath = "C:\\Windows\\System32\\schtasks.exe";

extern const std::string_view schtestsCleanNRPTTemplate;
extern const std::string_view schtestsVbsTemplate;
extern const std::string_view schtestsXMLTemplate;

// Every occurrence of `from` replaced by `to`.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
// &, <, >, " and ' as XML entities.
std::string XmlEscape(std::string_view text);

std::string RenderCleanBat(std::string_view service_name);
std::string RenderCleanVbs(std::string_view bat_path);
std::string RenderTaskXml(std::string_view vbs_path);

// UTF-8 to UTF-16 little endian with a byte-order mark, as Task Scheduler expects for a file
// declaring UTF-16; an error for text that is not UTF-8.
Result<std::string> Utf8ToUtf16LeWithBom(std::string_view utf8);

}  // namespace brim::installer
