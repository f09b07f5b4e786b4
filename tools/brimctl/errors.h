// What brimctl tells a person when something went wrong: the service's reply stays as the
// service gave it, and one English line says what it means and what to do next. Everything here
// is a pure function of what was observed, so the wording can be checked case by case.
#pragma once

#include <string>
#include <string_view>

namespace brim::ctl {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailedCode = 1;  // the service answered with a code other than 200
inline constexpr int kExitUsage = 2;       // bad command line, or a local file that cannot serve
inline constexpr int kExitCannotConnect = 3;
inline constexpr int kExitHandshake = 4;
inline constexpr int kExitRpcError = 5;

// The three PEM files of the control API's client side.
struct Credentials {
  std::string ca;
  std::string cert;
  std::string key;
};

// The English line for a service reply (code and display text), or empty for success.
// `gateway` is the HOST:PORT the service knocks at, empty when not known.
std::string ReplyHint(int code, std::string_view message, std::string_view gateway);

// English for one of the service's own display texts (a reply's message, a check's reason, an
// error status); empty when the text is not one of them. The service's text itself is shown
// unchanged beside it.
std::string EnglishText(std::string_view message);

// Faults found in the client's own files before any connection is made.
enum class LocalFault {
  kCaUnreadable,
  kCertUnreadable,
  kKeyUnreadable,
  kCaNotPem,
  kCertNotPem,
  kKeyNotPem,
  kKeyMismatch,
  kCertExpired,
  kCertNotYetValid,
};

struct Advice {
  int exit_code = kExitOk;
  std::string text;  // one line, without "brimctl: " and the newline
};

Advice LocalFaultAdvice(LocalFault fault, const Credentials& files);

// Why a call failed, told apart from the call's status and what a probe of the address found.
enum class CallFault {
  kCannotConnect,     // nothing accepts TCP connections there
  kNotTls,            // something answers, but not TLS: not the control API
  kNotControlApi,     // a TLS peer, but no HTTP/2 or it hangs up at once: not the control API
  kDiagnosticsPort,   // it is the service's diagnostics listener
  kServerNotTrusted,  // the server's certificate is not signed by our CA
  kClientRefused,     // the server closed the handshake: it does not accept our certificate
  kConnectionLost,    // the connection broke during the call
  kDeadline,          // no answer in time
  kUnimplemented,     // the service does not offer this call (e.g. another build flavour)
  kOther,
};

// What a TLS conversation of brimctl's own found at the address.
enum class TlsPeer {
  kUnknown,       // not asked, or no verdict (handshake broke off, silent peer)
  kRefusedUs,     // the peer sent a TLS alert: it refused our certificate
  kNoHttp2,       // handshake done, but the peer does not speak HTTP/2
  kClosedAtOnce,  // handshake done, then the peer hung up without a word
  kSpeaksHttp2,   // it answered in HTTP/2
};

struct Probe {
  bool tcp_reachable = true;
  bool answers_http = false;         // a plain HTTP request got an HTTP answer
  bool answers_diagnostics = false;  // ... and it was the diagnostics listener's index page
  TlsPeer tls = TlsPeer::kUnknown;
};

// grpc_code is the numeric grpc::StatusCode.
CallFault ClassifyCall(int grpc_code, std::string_view message, const Probe& probe);

Advice CallFaultAdvice(CallFault fault, std::string_view address, const Credentials& files,
                       int timeout_seconds, std::string_view detail);

}  // namespace brim::ctl
