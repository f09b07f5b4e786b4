#include "daemon/service/client/call_interceptor.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <string>

#include "daemon/service/client/service/call_records.h"

namespace brim::client {
namespace {

using grpc::experimental::InterceptionHookPoints;
using service::Diagnostics;

// One per call. The unary guard hands its reply code over through Diagnostics, keyed by the
// call's server context, so a guarded call is recorded once, with both its status and its code.
class CallRecorder final : public grpc::experimental::Interceptor {
 public:
  CallRecorder(Diagnostics& records, grpc::experimental::ServerRpcInfo* info)
      : records_(records),
        context_(info->server_context()),
        method_(info->method() != nullptr ? info->method() : ""),
        start_(std::chrono::system_clock::now()) {
    records_.BeginCall(context_);
  }

  // A call that ends without sending a status was given up by its caller. The context may be
  // on its way out here: only its address is used.
  ~CallRecorder() override {
    if (!recorded_) Record(grpc::StatusCode::CANCELLED);
  }

  CallRecorder(const CallRecorder&) = delete;
  CallRecorder& operator=(const CallRecorder&) = delete;

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      peer_ = context_->peer();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS) &&
        !recorded_) {
      if (peer_.empty()) peer_ = context_->peer();
      // A stream the caller cancelled still finishes on the server's side, with the status its
      // handler chose; the caller saw CANCELLED, and so does the page.
      const auto code = context_->IsCancelled() ? grpc::StatusCode::CANCELLED
                                                : methods->GetSendStatus().error_code();
      Record(code);
    }
    methods->Proceed();
  }

 private:
  void Record(grpc::StatusCode code) {
    recorded_ = true;
    const int reply_code = records_.EndCall(context_);
    const auto end = std::chrono::system_clock::now();
    records_.RecordCall({start_, method_, peer_, static_cast<int>(code),
                         std::chrono::duration_cast<std::chrono::microseconds>(end - start_),
                         reply_code});
  }

  Diagnostics& records_;
  grpc::ServerContextBase* context_;
  std::string method_;
  std::string peer_;
  std::chrono::system_clock::time_point start_;
  bool recorded_ = false;
};

class CallRecorderFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CallRecorderFactory(Diagnostics& records) : records_(records) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    return new CallRecorder(records_, info);
  }

 private:
  Diagnostics& records_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> MakeCallRecorderFactory(
    Diagnostics& records) {
  return std::make_unique<CallRecorderFactory>(records);
}

}  // namespace brim::client
