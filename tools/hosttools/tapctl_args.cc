/*
 * Checks a tapctl command line and turns it into a request, or into an error that names the first
 * problem found. Both commands end at the same adapter name check, so a returned request holds a
 * name that passed it.
 */
#include "tools/hosttools/tapctl_args.h"

#include "tools/hosttools/adapter_map.h"

namespace brim::hosttools {

Result<TapctlRequest> ParseTapctlArgs(const std::vector<std::string>& args) {
  if (args.empty()) return MakeError("no command given");
  TapctlRequest request;
  if (args[0] == "create") {
    request.hwid = "wintun";
    for (size_t i = 1; i < args.size(); ++i) {
      // An option in last place has no value and ends up as an unknown option. A repeated option
      // overwrites the earlier value.
      if ((args[i] == "--name" || args[i] == "--hwid") && i + 1 < args.size()) {
        (args[i] == "--name" ? request.name : request.hwid) = args[i + 1];
        ++i;
      } else {
        return MakeError("unknown option: " + args[i]);
      }
    }
    if (request.name.empty()) return MakeError("create needs --name");
    // Only Wintun adapters exist here: they are TUN devices.
    if (request.hwid != "wintun") return MakeError("unsupported hardware id: " + request.hwid);
  } else if (args[0] == "delete") {
    if (args.size() != 2) return MakeError("delete takes exactly one adapter name");
    request.action = TapctlRequest::Action::kDelete;
    request.name = args[1];
  } else {
    return MakeError("unknown command: " + args[0]);
  }
  if (!IsAdapterName(request.name)) return MakeError("invalid adapter name");
  return request;
}

}  // namespace brim::hosttools
