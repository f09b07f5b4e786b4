// PowerShell adapter statistics through the statistics reader. It answers a list or an error,
// never throws; a list has no more entries than the text has objects, and reading the list
// written back as JSON gives the same list.
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "daemon/service/system/system.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brim::fuzz::QuietLogging();
  const std::string_view text = brim::fuzz::Text(data, size);
  const auto stats = brim::system::ParseNicStats(text);
  if (!stats.ok()) {
    Check(!stats.message().empty());
    return 0;
  }
  Check(stats->size() <= static_cast<size_t>(std::count(text.begin(), text.end(), '{')));
  auto written = nlohmann::json::array();
  for (const auto& stat : *stats) {
    written.push_back(
        {{"Name", stat.Name}, {"ReceivedBytes", stat.Received}, {"SentBytes", stat.Sent}});
  }
  const auto again = brim::system::ParseNicStats(
      written.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore));
  Check(again.ok() && again->size() == stats->size());
  for (size_t i = 0; i < stats->size(); ++i) {
    Check((*again)[i].Received == (*stats)[i].Received && (*again)[i].Sent == (*stats)[i].Sent);
  }
  return 0;
}
