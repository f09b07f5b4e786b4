#include "daemon/service/session/portal.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stop_token>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/lib/timing/timing.h"
#include "daemon/logger/logger.h"
#include "daemon/service/common/utils/trust.h"
#include "daemon/service/common/utils/utils.h"
#include "daemon/service/session/jwt.h"
#include "daemon/service/state/state.h"
#include "platform/strings.h"

namespace brim::session {

namespace {

using Json = nlohmann::ordered_json;  // keeps the reply's key order: the last matching key wins

constexpr std::string_view kRefreshError = "[scheduler]: Refresh user token error! ";

bool KeyMatches(std::string_view key, std::string_view field) {
  return platform::EqualsIgnoreCase(key, field);
}

void ReadInt(const Json& value, int64_t& out) {
  if (value.is_number_integer() || value.is_number_unsigned()) out = value.get<int64_t>();
}
void ReadText(const Json& value, std::string& out) {
  if (value.is_string()) out = value.get<std::string>();
}
void ReadBool(const Json& value, bool& out) {
  if (value.is_boolean()) out = value.get<bool>();
}

template <size_t N>
bool AnyMatches(std::string_view key, const std::string_view (&fields)[N]) {
  for (std::string_view field : fields) {
    if (KeyMatches(key, field)) return true;
  }
  return false;
}

// Only the replies' own keys are kept as the body is read (the reply's at the top, the data's
// one level down): every other key is dropped at once, since the ordered object looks each new
// key up one by one and a body of a hundred thousand keys would take minutes.
bool KeepKey(int depth, const Json& key) {
  static constexpr std::string_view kTop[] = {"code", "msg", "data"};
  static constexpr std::string_view kData[] = {"token", "otp_bind_blocked", "mfa_blocked",
                                               "first_login"};
  if (!key.is_string()) return false;
  const auto& text = key.get_ref<const std::string&>();
  if (depth == 1) return AnyMatches(text, kTop);
  if (depth == 2) return AnyMatches(text, kData);
  return false;
}

Result<Json> ParseObject(std::string_view body, std::string_view type_name) {
  Json parsed;
  try {
    parsed = Json::parse(body, [](int depth, Json::parse_event_t event, Json& value) {
      return event != Json::parse_event_t::key || KeepKey(depth, value);
    });
  } catch (const Json::exception& e) {  // a syntax error, or a number out of range (1e999)
    return MakeError(e.what());
  }
  // A JSON null leaves every field at zero.
  if (parsed.is_null()) return Json::object();
  if (!parsed.is_object()) {
    return MakeError("cannot unmarshal " + std::string(parsed.type_name()) + " into " +
                     std::string(type_name));
  }
  return parsed;
}

// Goes through the keys in reply order and overwrites on each match, so {"code":1,"Code":200}
// gives 200. A later match of the wrong type changes nothing: {"code":200,"Code":"x"} also gives
// 200.
void ReadBase(const Json& object, int64_t& code, std::string& msg) {
  for (const auto& [key, value] : object.items()) {
    if (KeyMatches(key, "code")) ReadInt(value, code);
    if (KeyMatches(key, "msg")) ReadText(value, msg);
  }
}

struct HttpReply {
  long status = 0;
  std::string body;
};

// Stops the transfer (CURLE_WRITE_ERROR) as soon as the body would pass the cap.
size_t AppendCapped(char* data, size_t size, size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  const size_t length = size * count;
  if (length > kPortalBodyCap - body->size()) return 0;
  body->append(data, length);
  return length;
}

enum class HttpFailure { kRequest, kRead };

struct HttpError {
  HttpFailure kind;
  std::string reason;
};

long Milliseconds(std::chrono::milliseconds wait) {
  const auto scaled = timing::Scaled(wait).count();
  // Zero would mean no deadline at all to libcurl.
  return scaled < 1 ? 1L : static_cast<long>(scaled);
}

Result<const platform::CurlApi*> LoadCurl(platform::CurlLibrary* curl) {
  if (curl == nullptr) return MakeError("libcurl could not be loaded: no HTTP library was given");
  return curl->Api();
}

// What every call of ours sets: up to 10 redirects followed, no signals, the peer verified
// against the system trust store and its host name.
Status VerifiedAndRedirected(const platform::CurlApi& api, CURL* h) {
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  return utils::UseSystemTrust(api, h);
}

// Runs the transfer until it ends or `stop` is requested, which wakes the wait at once.
CURLcode Perform(const platform::CurlApi& api, CURL* h, const std::stop_token& stop) {
  std::unique_ptr<CURLM, decltype(api.multi_cleanup)> multi(api.multi_init(), api.multi_cleanup);
  if (!multi || api.multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  {
    // Destroyed before the multi handle: a wake-up in progress is waited for.
    std::stop_callback wake(stop, [&api, m = multi.get()] { api.multi_wakeup(m); });
    // Bounded by the transfer's own deadlines, which the multi handle enforces.
    while (!stop.stop_requested()) {
      int running = 0;
      if (api.multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int queued = 0;
        const CURLMsg* done = api.multi_info_read(multi.get(), &queued);
        result =
            done != nullptr && done->msg == CURLMSG_DONE ? done->data.result : CURLE_FAILED_INIT;
        break;
      }
      if (api.multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  api.multi_remove_handle(multi.get(), h);
  return result;
}

// POSTs an empty body. The portal is verified against the system trust store and its host name;
// like other command-line HTTP clients, CURL_CA_BUNDLE or SSL_CERT_FILE name another bundle.
std::variant<HttpReply, HttpError> PostEmpty(const std::string& url,
                                             const std::vector<std::string>& headers,
                                             const PortalCall& call) {
  // A line break would end the header and start another the sender never meant.
  for (const auto& header : headers) {
    if (header.find_first_of("\r\n") != std::string::npos) {
      return HttpError{HttpFailure::kRequest, "header value holds a line break"};
    }
  }
  if (call.stop.stop_requested()) return HttpError{HttpFailure::kRequest, "stopped"};
  auto loaded = LoadCurl(call.curl);
  if (!loaded) return HttpError{HttpFailure::kRequest, loaded.message()};
  const platform::CurlApi& api = **loaded;
  std::unique_ptr<CURL, decltype(api.easy_cleanup)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) return HttpError{HttpFailure::kRequest, "curl_easy_init failed"};
  curl_slist* list = nullptr;
  for (const auto& header : headers) list = api.slist_append(list, header.c_str());
  std::unique_ptr<curl_slist, decltype(api.slist_free_all)> header_list(list, api.slist_free_all);
  HttpReply reply;
  CURL* h = curl.get();
  api.easy_setopt(h, CURLOPT_URL, url.c_str());
  // The portal address comes from the gateway's unauthenticated knock reply: HTTPS only, for the
  // first request and every redirect, so no other scheme libcurl knows is ever followed.
  if (api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK ||
      api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") != CURLE_OK) {
    return HttpError{HttpFailure::kRequest, "cannot restrict the request to https"};
  }
  api.easy_setopt(h, CURLOPT_POST, 1L);
  api.easy_setopt(h, CURLOPT_POSTFIELDS, "");
  api.easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  api.easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (auto verified = VerifiedAndRedirected(api, h); !verified) {
    return HttpError{HttpFailure::kRequest, verified.message()};
  }
  // A silent or endless portal ends the call: the connection (TCP and TLS) and the whole call
  // have deadlines, and the body stops at the cap.
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(call.connect_deadline));
  api.easy_setopt(h, CURLOPT_TIMEOUT_MS, Milliseconds(call.request_deadline));
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendCapped);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  const CURLcode rc = Perform(api, h, call.stop);
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  if (rc != CURLE_OK) {
    // A failure after the status line arrived is a failure to read the body; a redirect to a
    // refused scheme is a request never made.
    const HttpFailure kind = reply.status != 0 && rc != CURLE_UNSUPPORTED_PROTOCOL
                                 ? HttpFailure::kRead
                                 : HttpFailure::kRequest;
    return HttpError{kind, api.easy_strerror(rc)};
  }
  return reply;
}

// Reports each byte as taken. Without a write callback libcurl would print the page to standard
// output.
size_t DiscardBody(char* /*data*/, size_t size, size_t count, void* /*target*/) {
  return size * count;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<RefreshTokenResp> DecodeRefreshTokenResp(std::string_view body) {
  auto object = ParseObject(body, "RefreshTokenResp");
  if (!object) return object.error();
  RefreshTokenResp resp;
  ReadBase(object.value(), resp.Code, resp.Msg);
  // Only an object under "data" is read; null or an array leaves the defaults. If several keys
  // match, their fields merge, later valid values replacing earlier ones.
  for (const auto& [key, value] : object->items()) {
    if (!KeyMatches(key, "data") || !value.is_object()) continue;
    for (const auto& [k, v] : value.items()) {
      if (KeyMatches(k, "token")) ReadText(v, resp.Data.Token);
      if (KeyMatches(k, "otp_bind_blocked")) ReadBool(v, resp.Data.OtpBindBlocked);
      if (KeyMatches(k, "mfa_blocked")) ReadBool(v, resp.Data.MFABlocked);
      if (KeyMatches(k, "first_login")) ReadBool(v, resp.Data.FirstLogin);
    }
  }
  return resp;
}

Result<BaseHttpResp> DecodeBaseHttpResp(std::string_view body) {
  auto object = ParseObject(body, "BaseHttpResp");
  if (!object) return object.error();
  BaseHttpResp resp;
  ReadBase(object.value(), resp.Code, resp.Msg);
  return resp;
}

// Matches the exact, case-sensitive ending and cuts it once: "host/login" becomes "host",
// "host/login/login" becomes "host/login", and "host/login/" stays as it is.
std::string PortalBaseUrl(std::string_view portal_address) {
  constexpr std::string_view kLogin = "/login";
  if (portal_address.size() >= kLogin.size() &&
      portal_address.substr(portal_address.size() - kLogin.size()) == kLogin) {
    portal_address.remove_suffix(kLogin.size());
  }
  return std::string(portal_address);
}

std::string EscapeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // The conversion to unsigned matters: a negative char would shift to a negative index into
    // kHex. Bytes are escaped singly, so '+' (0x2B) becomes "%2B" through kHex[2] and kHex[11],
    // and a two-byte UTF-8 character becomes six characters.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string RefreshTokenUrl(std::string_view portal_address, std::string_view refresh_token) {
  return PortalBaseUrl(portal_address) +
         "/brim-api/oauth/token/refresh?refresh_token=" + EscapeQueryValue(refresh_token);
}

std::string LogoutUrl(std::string_view portal_address) {
  return PortalBaseUrl(portal_address) + "/brim-api/auth/logout";
}

// With exp 1000, now 700 leaves 300 seconds and asks for a refresh; now 699 leaves 301 and does
// not. A token already expired has a negative remainder and needs one too.
bool TokenNeedsRefresh(uint64_t exp, int64_t now) {
  // Beyond the signed range the cast below would turn the expiry negative and make it look long
  // past; such a token counts as not near expiry.
  if (exp > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  return static_cast<int64_t>(exp) - now <= 300;
}

bool WebIsReachable(platform::CurlLibrary& curl_library, const std::string& url,
                    const std::stop_token& stop) {
  auto loaded = curl_library.Api();
  if (!loaded) {
    logger::Debug("web probe failed: " + loaded.message());
    return false;
  }
  const platform::CurlApi& api = **loaded;
  std::unique_ptr<CURL, decltype(api.easy_cleanup)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) return false;
  CURL* h = curl.get();
  api.easy_setopt(h, CURLOPT_URL, url.c_str());
  api.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  api.easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  if (!VerifiedAndRedirected(api, h).ok()) return false;
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, &DiscardBody);
  if (const CURLcode rc = Perform(api, h, stop); rc != CURLE_OK) {
    logger::Debug(std::string("web probe failed: ") + api.easy_strerror(rc));
    return false;
  }
  long status = 0;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) logger::Debug("web probe answered status " + std::to_string(status));
  return status == 200;
}

Status RefreshUserToken(const PortalCall& call) { return RefreshUserTokenAt(NowSeconds(), call); }

Status RefreshUserTokenAt(int64_t now, const PortalCall& call) {
  if (state::LoginState.Value() != constant::UserLoginState::Login) return Ok();
  const std::string refresh_token = state::RefreshToken.Value();
  const std::string user_token = state::UserToken.Value();
  if (refresh_token.empty() || user_token.empty()) {
    return utils::ThrowErrorIn(logger::Subsystem::kLogin,
                               std::string(kRefreshError) + "refresh token or user token is null");
  }
  const std::string portal = state::PortalAddress.Get();
  if (portal.empty())
    return utils::ThrowErrorIn(logger::Subsystem::kLogin,
                               std::string(kRefreshError) + "portal is null");
  const uint64_t exp = GetJwtExp(user_token);
  if (exp == 0)
    return utils::ThrowErrorIn(logger::Subsystem::kLogin,
                               std::string(kRefreshError) + "invalid token -> ");
  if (!TokenNeedsRefresh(exp, now)) return Ok();

  auto outcome =
      PostEmpty(RefreshTokenUrl(portal, refresh_token), {"Content-Type: application/json"}, call);
  if (const auto* failure = std::get_if<HttpError>(&outcome)) {
    if (failure->kind == HttpFailure::kRead) {
      return utils::ThrowErrorIn(
          logger::Subsystem::kLogin,
          std::string(kRefreshError) + "refresh token api read response error!");
    }
    return utils::ThrowErrorIn(logger::Subsystem::kLogin,
                               std::string(kRefreshError) + "refresh token api request error!");
  }
  // Only the JSON reply counts, whatever the HTTP status.
  auto resp = DecodeRefreshTokenResp(std::get<HttpReply>(outcome).body);
  if (!resp) {
    return utils::ThrowErrorIn(logger::Subsystem::kLogin,
                               std::string(kRefreshError) + "Http resp json unmarshal error -> " +
                                   logger::EscapeOutside(resp.message()));
  }
  if (resp->Code != 200) {
    return utils::ThrowErrorIn(logger::Subsystem::kLogin,
                               std::string(kRefreshError) + "Http resp code invalid code -> " +
                                   std::to_string(resp->Code) + " msg -> " +
                                   logger::EscapeOutside(resp->Msg));
  }
  // A success without a token must not wipe the session's credential.
  if (resp->Data.Token.empty()) {
    return utils::ThrowErrorIn(logger::Subsystem::kLogin,
                               std::string(kRefreshError) + "Http resp has no token!");
  }
  logger::Info("[scheduler]: User token has been refreshed!");
  state::UserToken.Update(resp->Data.Token);
  return Ok();
}

Status RequestLogoutApi(const PortalCall& call) {
  constexpr std::string_view kPrefix = "[Log out user]:";
  auto failed = [](std::string line) {
    logger::ErrorIn(logger::Subsystem::kLogin, line);
    return MakeError(std::move(line));
  };
  logger::Warn(std::string(kPrefix) + " Browser service -> request logout api");
  const std::string portal = state::PortalAddress.Get();
  if (portal.empty()) {
    logger::Warn(std::string(kPrefix) + " Portal addr is empty, return");
    return Ok();
  }
  logger::Warn(std::string(kPrefix) + " Browser service -> do logout api request action");
  auto outcome =
      PostEmpty(LogoutUrl(portal),
                {"Authorization: Bearer " + state::UserToken.Value(), "Content-Type:"}, call);
  if (const auto* failure = std::get_if<HttpError>(&outcome)) {
    if (failure->kind == HttpFailure::kRead) {
      return failed(
          "[scheduler]: logout request user error!  refresh token api read response error!");
    }
    return failed(std::string(kPrefix) + " logout api request failed");
  }
  auto resp = DecodeBaseHttpResp(std::get<HttpReply>(outcome).body);
  if (!resp) {
    return failed("[scheduler]: logout request user error! Http resp json unmarshal error -> " +
                  logger::EscapeOutside(resp.message()));
  }
  if (resp->Code != 200) {
    return failed("[scheduler]: logout request error! Http resp code invalid code -> " +
                  std::to_string(resp->Code) + " msg -> " + logger::EscapeOutside(resp->Msg));
  }
  return Ok();
}

}  // namespace brim::session
