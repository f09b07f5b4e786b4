// Subcommands of client.UserService: knock, login, logout, refresh, status and watch.
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include "daemon/protocol/client/client.grpc.pb.h"
#include "platform/calendar_time.h"
#include "tools/brimctl/command.h"

namespace brim::ctl {
namespace {

using google::protobuf::Empty;

// The caller owns the stub. Making it starts no call; it only ties the stub to the context's
// existing channel.
std::unique_ptr<::client::UserService::Stub> UserStub(const Context& ctx) {
  return ::client::UserService::NewStub(ctx.channel);
}

// Shared by the subcommands whose request is empty: `method` picks the stub function, so auth,
// logout and refresh differ only in the pointer they pass.
int RunWithEmpty(Context& ctx, grpc::Status (::client::UserService::Stub::*method)(
                                   grpc::ClientContext*, const Empty&, ::client::BasicResponse*)) {
  ::client::BasicResponse reply;
  auto call = ctx.Call();
  // The temporary stub lives until the end of this statement, so it outlasts the blocking call
  // made through it.
  return ctx.Reply((UserStub(ctx).get()->*method)(call.get(), Empty(), &reply), reply);
}

BRIMCTL_SUBCOMMAND(Subcommand{"auth", "", "knock the gateway and open the management channel", 0, 0,
                              [](Context& ctx, const std::vector<std::string>&) {
                                return RunWithEmpty(ctx,
                                                    &::client::UserService::Stub::SecurityAuth);
                              }});

BRIMCTL_SUBCOMMAND(Subcommand{
    "login", "<token> <refreshToken>", "hand over the user's tokens and start the login", 2, 2,
    [](Context& ctx, const std::vector<std::string>& args) {
      ::client::SetTokenRequest request;
      // Both arguments are indexed without a size check, so the handler relies on being run with
      // exactly two.
      request.set_token(args[0]);
      request.set_refreshtoken(args[1]);
      ::client::BasicResponse reply;
      auto call = ctx.Call();
      return ctx.Reply(UserStub(ctx)->SetUserToken(call.get(), request, &reply), reply);
    }});

// Builds the same request as login but sends it through UpdateUserToken instead of SetUserToken.
BRIMCTL_SUBCOMMAND(Subcommand{
    "update-token", "<token> <refreshToken>", "replace the user's tokens without a new login", 2, 2,
    [](Context& ctx, const std::vector<std::string>& args) {
      ::client::SetTokenRequest request;
      request.set_token(args[0]);
      request.set_refreshtoken(args[1]);
      ::client::BasicResponse reply;
      auto call = ctx.Call();
      return ctx.Reply(UserStub(ctx)->UpdateUserToken(call.get(), request, &reply), reply);
    }});

BRIMCTL_SUBCOMMAND(Subcommand{"logout", "", "log the user out", 0, 0,
                              [](Context& ctx, const std::vector<std::string>&) {
                                return RunWithEmpty(ctx, &::client::UserService::Stub::Logout);
                              }});

BRIMCTL_SUBCOMMAND(Subcommand{"refresh", "", "refresh the user token at the portal when due", 0, 0,
                              [](Context& ctx, const std::vector<std::string>&) {
                                return RunWithEmpty(ctx,
                                                    &::client::UserService::Stub::RefreshUserToken);
                              }});

// Follows the three user streams, one line per message, until interrupted, the server ends
// them, or `max` messages were printed.
BRIMCTL_SUBCOMMAND(Subcommand{
    "watch", "[max-messages]", "follow the user state, token and browser policy streams", 0, 1,
    [](Context& ctx, const std::vector<std::string>& args) {
      // 0 stands for no limit, so "watch" and "watch 0" both follow until the streams end; a
      // negative or unreadable number is a usage error before any call is made.
      int max = 0;
      if (!args.empty() && (!ParseInt(args[0], max) || max < 0)) return kExitUsage;
      auto stub = UserStub(ctx);
      // Held for a whole record, so that lines from the three reader threads do not mix and the
      // limit check and the count stay in step.
      std::mutex out_mutex;
      std::atomic<int> printed{0};
      // A gRPC client context serves one call only, so each stream has its own. They are declared
      // before the stream readers and therefore outlive them.
      grpc::ClientContext state_ctx, token_ctx, policy_ctx;
      // TryCancel does not wait for the call to end; it makes the blocked Read of each stream
      // return false, which ends the reader loops.
      auto cancel_all = [&] {
        state_ctx.TryCancel();
        token_ctx.TryCancel();
        policy_ctx.TryCancel();
      };
      // On a terminal each line carries the time it came; piped output stays one record a line,
      // as scripts read it.
      auto stamp = [&ctx]() -> std::string {
        if (!ctx.stdout_terminal) return {};
        const std::time_t now = std::time(nullptr);
        const std::tm local = platform::LocalTime(now);
        // Eight characters of time, two spaces and the terminator take 11 bytes, so 16 are enough.
        char text[16];
        std::strftime(text, sizeof(text), "%H:%M:%S  ", &local);
        return text;
      };
      // Takes no lock itself: print calls it with out_mutex held, and the one direct call comes
      // before the reader threads start. The flush lets a piped consumer see each record at once.
      auto line = [&](const std::string& kind, const std::string& value) {
        std::cout << stamp() << kind << ": " << value << std::endl;
      };
      // One record: a line for a person, or {"stream": ..., and the message's fields}.
      auto print = [&](const std::string& kind, const std::string& value, const Json& fields) {
        std::lock_guard lock(out_mutex);
        // Readers may still hold messages after the cancel, and those are dropped here. With max
        // 2, the second record raises printed to 2 and cancels; a third one waiting for the lock
        // then finds 2 >= 2 and is not shown.
        if (max > 0 && printed >= max) return;
        if (ctx.json) {
          ctx.Emit(fields);
        } else {
          line(kind, value);
        }
        // Without a limit the first test fails and printed stays 0.
        if (max > 0 && ++printed >= max) cancel_all();
      };
      // All three calls are opened before the first wait, so their set-up overlaps.
      auto states = stub->GetUserStateStream(&state_ctx, Empty());
      auto tokens = stub->GetUserTokenStream(&token_ctx, Empty());
      auto policies = stub->GetGlobalBrowserPolicyStream(&policy_ctx, Empty());
      // The service answers a stream's metadata once it follows the value: from here no change
      // is missed, which a caller that acts next (a person, a script) may wait for.
      states->WaitForInitialMetadata();
      tokens->WaitForInitialMetadata();
      policies->WaitForInitialMetadata();
      // Goes to stderr, which leaves stdout to the records.
      std::cerr << "brimctl: watching the user state, user token and browser policy" << std::endl;
      if (ctx.stdout_terminal && !ctx.json) {
        // Where things stand first (asked once the streams follow); they send only changes.
        ::client::UserState now;
        // A failed query only leaves this line out. It bypasses print, so it does not count
        // towards max. Changes that arrive meanwhile wait in their streams until the readers
        // start.
        if (stub->GetUserState(ctx.Call().get(), Empty(), &now).ok()) {
          line("user state", LoginStateName(now.loginstate()) + " (current)");
        }
      }
      // Read blocks, hence one thread per stream. The threads use this function's locals by
      // reference, so they must be joined before it returns.
      std::thread state_reader([&] {
        ::client::UserState message;
        // The message also carries the token, which is never shown.
        while (states->Read(&message)) {
          print("user state", LoginStateName(message.loginstate()),
                {{"stream", "userState"}, {"loginState", LoginStateName(message.loginstate())}});
        }
      });
      std::thread token_reader([&] {
        ::client::UserTokenRefresh message;
        while (tokens->Read(&message)) {
          print("user token", "refreshed (code " + std::to_string(message.code()) + ")",
                {{"stream", "userToken"}, {"replyCode", message.code()}});
        }
      });
      std::thread policy_reader([&] {
        ::client::GlobalBrowserPolicy message;
        while (policies->Read(&message)) {
          print("browser policy", message.policy(),
                {{"stream", "browserPolicy"}, {"policy", message.policy()}});
        }
      });
      // One stream ending does not stop the others; the command goes on until all three are done.
      state_reader.join();
      token_reader.join();
      policy_reader.join();
      // Finish comes after the last Read of its stream, which the joins ensure.
      const grpc::Status results[] = {states->Finish(), tokens->Finish(), policies->Finish()};
      // Reaching the limit is a success, whatever status the cancelled streams ended with.
      if (max > 0 && printed >= max) return kExitOk;
      for (const auto& status : results) {
        // The first failure in the order state, token, policy is the one reported; a cancelled
        // stream does not count as one.
        if (!status.ok() && status.error_code() != grpc::StatusCode::CANCELLED) {
          return ctx.Failure(status);
        }
      }
      return kExitOk;
    }});

}  // namespace
}  // namespace brim::ctl
