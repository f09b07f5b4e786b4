/*
 * Turns what went wrong into one English line an operator can act on, by table lookup and ordered
 * tests, with no state and no I/O. ReplyHint finds a service reply by code and exact text and
 * falls back to a line per code; EnglishText looks a text up without its code. A failed gRPC call
 * takes two steps: ClassifyCall reduces the status and the probe's findings to one CallFault, then
 * CallFaultAdvice words it and picks the exit status. The tables are matched byte for byte, so a
 * service text that changes no longer finds its line.
 */
#include "tools/brimctl/errors.h"

#include <array>
#include <string>

namespace brim::ctl {
namespace {

// ReplyHint needs code and message to match, while EnglishText matches the message alone. Messages
// must therefore stay distinct across codes, or EnglishText would return the first row's hint for
// both.
struct KnownReply {
  int code;
  std::string_view message;  // the service's display text, exactly
  std::string_view hint;     // "{gateway}" stands for the address knocked at
};

// The service's own texts are fixed; each gets the line an operator can act on.
constexpr std::array kKnownReplies = {
    KnownReply{501, "管理通道连接未建立，无法设定用户凭证",
               "not connected to a gateway; run `brimctl auth` first"},
    KnownReply{501, "当前用户已经登录，不能重复操作",
               "already logged in; run `brimctl logout` first to log in again"},
    KnownReply{501, "当前用户已经处于登录状态，不能重复操作",
               "a login is already waiting for the gateway; follow it with `brimctl watch`"},
    KnownReply{500, "设定用户登录凭证出错！",
               "the token could not be sent to the gateway; run `brimctl auth` and log in again"},
    KnownReply{501, "服务器地址不能为空！请先设定服务器地址",
               "no gateway address is set; run `brimctl set-server-address SERVER PORT` first"},
    KnownReply{501, "服务器端口不能为空！请先设定服务器端口",
               "no gateway port is set; run `brimctl set-server-address SERVER PORT` first"},
    KnownReply{500, "安全认证失败！",
               "the gateway did not answer the knock at {gateway}; check the address with "
               "`brimctl get-server-address` and that the gateway is up"},
    KnownReply{500, "管理通道建立失败！",
               "the gateway at {gateway} answered the knock, but its management channel (TLS) "
               "could not be opened; the service log tells why"},
    KnownReply{502, "安全认证失败！服务端返回结果错误！",
               "the gateway's knock reply could not be read; the service log tells why"},
    KnownReply{502, "刷新token失败！",
               "the portal did not refresh the token; log in again with `brimctl login`"},
    KnownReply{501, "用户尚未登录，无法建立VPN连接",
               "not logged in; run `brimctl login` (or `brimctl up`) first"},
    KnownReply{501, "尚未设置登录凭证，无法建立VPN连接",
               "no token is set; run `brimctl login` first"},
    KnownReply{501, "当前VPN隧道已经连接或正在连接中，无法再建立VPN连接",
               "the tunnel is already up or coming up; `brimctl tunnel status` shows it"},
    KnownReply{501, "安全网络构建中，请稍后再试",
               "the management channel to the gateway is not open yet; try again in a few "
               "seconds"},
    KnownReply{503, "基线检测未通过，无法建立隧道连接",
               "the compliance baseline has not passed; run `brimctl baseline check` and "
               "`brimctl baseline repair`"},
    KnownReply{502, "服务器地址不能为空", "give the gateway's address, e.g. 192.0.2.1 4433"},
    KnownReply{502, "服务器端口不能为空", "give the gateway's port, a number from 1 to 65535"},
    KnownReply{502, "ResourceDir不能为空", "give the UI's resource directory"},
    KnownReply{502, "用户尚未登录，浏览器日志未报送",
               "not logged in: browser log records are only forwarded during a session"},
};

// These rows have no code because they are found by text alone, through EnglishText; ReplyHint
// does not consult them.
struct Translation {
  std::string_view text;  // the service's text, exactly (or its fixed start)
  std::string_view english;
  // With prefix set, `text` is compared with the start of the message and the rest is appended to
  // `english`, which is why such an `english` ends in a space.
  bool prefix = false;  // the text goes on with a value, which the English repeats
};

// Texts that carry no instruction of their own: successes and the network check's reasons.
constexpr std::array kTranslations = {
    Translation{"操作成功！", "done"},
    Translation{"设置服务器地址成功", "the gateway's address is set"},
    Translation{"设置Debug模式成功", "the debug mode is set"},
    Translation{"设置ConfigPath成功", "the resource directory is set"},
    Translation{"上报消息成功", "the log record was forwarded to the gateway"},
    Translation{"服务器地址为IP地址，无需解析，默认通过",
                "the gateway's address is an IP address: nothing to resolve, passed"},
    Translation{"无法解析网关地址对应的IP",
                "the gateway's name did not resolve at the machine's DNS servers"},
    Translation{"解析网关IP地址成功，地址为：", "the gateway's name resolved to ", true},
    Translation{"检测网关能否正常连接",
                "three knocks at the gateway's address, 2 s apart: whether it answers them all"},
    Translation{"没有找到此ID对应的基线规则",
                "no baseline rule has this id; `brimctl baseline policy` lists the ids"},
};

// Replaces the first slot only, which is enough while a hint holds at most one; a hint without a
// slot comes back unchanged. With the gateway "gw:4433", "the gateway at {gateway} answered"
// becomes "the gateway at gw:4433 answered".
std::string Fill(std::string_view hint, std::string_view gateway) {
  std::string out(hint);
  constexpr std::string_view kSlot = "{gateway}";
  if (auto at = out.find(kSlot); at != std::string::npos) {
    // An empty gateway means the address is not known, so the sentence is completed with words
    // instead of being left with a gap.
    out.replace(at, kSlot.size(), gateway.empty() ? "the configured address" : gateway);
  }
  return out;
}

// Case-sensitive, so the fragments passed in must be spelt as the message has them.
bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// Tries the translations first, then the known replies, whose hint doubles as the English text. An
// empty result tells the caller that the text is not in either table.
std::string EnglishText(std::string_view message) {
  for (const auto& t : kTranslations) {
    // substr clips to the message's length, so a message shorter than the prefix simply compares
    // unequal. After a match the second substr starts at or before the end, and a message that is
    // only the prefix adds nothing.
    if (t.prefix && message.substr(0, t.text.size()) == t.text) {
      return std::string(t.english) + std::string(message.substr(t.text.size()));
    }
    if (!t.prefix && message == t.text) return std::string(t.english);
  }
  for (const auto& known : kKnownReplies) {
    // The gateway is not known here, so a hint with a slot reads "the configured address".
    if (known.message == message) return Fill(known.hint, "");
  }
  return {};
}

// Success returns before any lookup, whatever the message says. Otherwise an exact row wins over
// the line for its code: 501 with an unlisted text yields the "refused in the service's current
// state" line, and 504 yields "the service answered code 504".
std::string ReplyHint(int code, std::string_view message, std::string_view gateway) {
  if (code == 200) return {};
  for (const auto& known : kKnownReplies) {
    // The comparison covers the whole text. This keeps apart messages where one begins with the
    // other, such as the 500 and 502 replies about the failed authentication.
    if (known.code == code && known.message == message) return Fill(known.hint, gateway);
  }
  switch (code) {
    case 500:
      return "an exchange with the gateway or portal, or an internal step, failed; the service "
             "log tells why";
    case 501:
      return "refused in the service's current state; `brimctl status` shows it";
    case 502:
      return "an argument is missing or the call is not allowed now";
    case 503:
      return "the compliance baseline has not passed; run `brimctl baseline check`";
    default:
      return "the service answered code " + std::to_string(code);
  }
}

// Each fault ends in kExitUsage, since the remedy lies in the caller's own files or options and no
// connection has been tried.
Advice LocalFaultAdvice(LocalFault fault, const Credentials& files) {
  switch (fault) {
    case LocalFault::kCaUnreadable:
      return {kExitUsage, "cannot read the CA certificate " + files.ca + " (--ca, BRIMCTL_CA)"};
    case LocalFault::kCertUnreadable:
      return {kExitUsage,
              "cannot read the client certificate " + files.cert + " (--cert, BRIMCTL_CERT)"};
    case LocalFault::kKeyUnreadable:
      return {kExitUsage, "cannot read the client key " + files.key + " (--key, BRIMCTL_KEY)"};
    case LocalFault::kCaNotPem:
      return {kExitUsage, "the CA file " + files.ca + " holds no PEM certificate"};
    case LocalFault::kCertNotPem:
      return {kExitUsage, "the client certificate " + files.cert + " holds no PEM certificate"};
    case LocalFault::kKeyNotPem:
      return {kExitUsage, "the client key " + files.key +
                              " is not a readable PEM private key (damaged, or protected by a "
                              "passphrase)"};
    case LocalFault::kKeyMismatch:
      return {kExitUsage, "the client key " + files.key + " does not belong to the certificate " +
                              files.cert + "; give the key issued with it"};
    case LocalFault::kCertExpired:
      return {kExitUsage, "the client certificate " + files.cert + " has expired; renew it"};
    case LocalFault::kCertNotYetValid:
      return {kExitUsage, "the client certificate " + files.cert +
                              " is not valid yet; check the clock or the certificate"};
  }
  // Reached only by a value outside the enumerators handled above. Leaving `default` out of the
  // switch lets a compiler warn when a new LocalFault has no wording.
  return {kExitUsage, "the client's certificate files cannot be used"};
}

// The first matching test wins, so the order carries the meaning: what the probe or the TLS error
// shows about the peer comes before the plain time-out and lost-connection verdicts. Code 14 with
// "wrong version number" and a reachable port gives kNotTls; code 4 with a default Probe and no
// telling text passes all of those tests and gives kDeadline.
CallFault ClassifyCall(int grpc_code, std::string_view message, const Probe& probe) {
  constexpr int kDeadlineExceeded = 4;
  constexpr int kUnimplemented = 12;
  constexpr int kUnavailable = 14;
  if (grpc_code == kUnimplemented) return CallFault::kUnimplemented;
  // Only "unavailable" and "deadline exceeded" can come from a wrong or silent peer. Other codes
  // keep their own message, and the probe is not consulted for them.
  if (grpc_code != kUnavailable && grpc_code != kDeadlineExceeded) return CallFault::kOther;
  if (!probe.tcp_reachable) return CallFault::kCannotConnect;
  // Must precede the HTTP test: the diagnostics listener answers plain HTTP too, and would
  // otherwise be reported as kNotTls without the pointer to --diag.
  if (probe.answers_diagnostics) return CallFault::kDiagnosticsPort;
  // These are fragments of the TLS library's error texts. If its wording changes, the test fails
  // silently and the verdict falls to a later line, unless the probe saw HTTP itself.
  if (probe.answers_http || Contains(message, "wrong version number") ||
      Contains(message, "packet length too long") || Contains(message, "http request") ||
      Contains(message, "unexpected eof")) {
    return CallFault::kNotTls;
  }
  // This is our side rejecting the server's certificate. The opposite case, the server rejecting
  // ours, is decided below.
  if (Contains(message, "certificate verify failed")) return CallFault::kServerNotTrusted;
  if (Contains(message, "missing selected ALPN") || probe.tls == TlsPeer::kNoHttp2 ||
      probe.tls == TlsPeer::kClosedAtOnce) {
    return CallFault::kNotControlApi;
  }
  // Comes before the deadline test so that a refusal seen by the probe is reported even when the
  // call itself merely ran out of time.
  if (probe.tls == TlsPeer::kRefusedUs) return CallFault::kClientRefused;
  if (grpc_code == kDeadlineExceeded) return CallFault::kDeadline;
  // gRPC says this when the connection could not be set up, as opposed to one that broke.
  if (Contains(message, "failed to connect to all addresses")) return CallFault::kClientRefused;
  return CallFault::kConnectionLost;
}

// Exit status 3 covers an address that is dead or belongs to something else, 4 a certificate one
// side rejects, and 5 a call that failed for other reasons. `files` is used only for the
// certificate faults, and `timeout_seconds` only for the deadline.
Advice CallFaultAdvice(CallFault fault, std::string_view address, const Credentials& files,
                       int timeout_seconds, std::string_view detail) {
  // A copy, because + does not join a string_view to a literal.
  const std::string at(address);
  switch (fault) {
    case CallFault::kCannotConnect:
      return {kExitCannotConnect,
              "cannot connect to " + at + ": " + std::string(detail) +
                  "; is brimcore running, and is this its control API port (-grpcPort)?"};
    case CallFault::kNotTls:
      return {kExitCannotConnect, at + " does not speak TLS: it is not the control API; give the "
                                       "control API's address with --addr (default port 10496)"};
    case CallFault::kNotControlApi:
      return {kExitCannotConnect,
              at + " speaks TLS but is not the control API (" + std::string(detail) +
                  "); give the control API's address with --addr (default port 10496)"};
    case CallFault::kDiagnosticsPort:
      return {kExitCannotConnect,
              at + " is brimcore's diagnostics listener, not the control API; give that with "
                   "--diag, and the control API's address with --addr (default port 10496)"};
    case CallFault::kServerNotTrusted:
      return {kExitHandshake, "the server at " + at + " has a certificate not signed by the CA " +
                                  files.ca + "; give the CA that issued brimcore's certificate"};
    case CallFault::kClientRefused:
      return {kExitHandshake, "the service at " + at + " refused the client certificate " +
                                  files.cert +
                                  " (not issued by the CA it trusts, or not for client use)"};
    case CallFault::kConnectionLost:
      return {kExitRpcError, "the connection to " + at + " was lost during the call (" +
                                 std::string(detail) + "); did brimcore stop?"};
    case CallFault::kDeadline:
      return {kExitRpcError, "no answer from " + at + " within " + std::to_string(timeout_seconds) +
                                 " s; the service may be busy (raise --timeout)"};
    case CallFault::kUnimplemented:
      return {kExitRpcError,
              "the service does not offer this call (unimplemented; another build "
              "flavour?)"};
    // Leaves the switch for the general wording below, which also serves a value outside the
    // enumerators.
    case CallFault::kOther:
      break;
  }
  // The detail may be one of the service's own display texts. It is then kept as given with the
  // English in brackets after it; for an unknown text the brackets are left out.
  const std::string english = EnglishText(detail);
  return {kExitRpcError,
          "call failed: " + std::string(detail) + (english.empty() ? "" : " (" + english + ")")};
}

}  // namespace brim::ctl
