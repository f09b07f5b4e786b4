// brimctl: command-line client of the control API (mutual TLS on 127.0.0.1).
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/brimctl/command.h"

namespace brim::ctl {
namespace {

std::string Env(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : std::move(fallback);
}

void Usage(std::ostream& out) {
  out << "usage: brimctl [options] <command> [args]\n\n"
         "options (flags win over environment variables):\n"
         "  --addr HOST:PORT  control API address (BRIMCTL_ADDR, default 127.0.0.1:10496)\n"
         "  --ca FILE         CA certificate that issued the server certificate (BRIMCTL_CA,\n"
         "                    default $BRIM_CERT_DIR/ca.pem)\n"
         "  --cert FILE       client certificate (BRIMCTL_CERT, default "
         "$BRIM_CERT_DIR/client.pem)\n"
         "  --key FILE        client private key (BRIMCTL_KEY, default $BRIM_CERT_DIR/client.key)\n"
         "  --diag HOST:PORT  the service's diagnostics listener, for `dns status` (BRIMCTL_DIAG,\n"
         "                    default 127.0.0.1:8078)\n"
         "  --json            print replies as JSON\n"
         "  --timeout SECS    per-call deadline (default 10)\n\n"
         "commands:\n";
  for (const auto& [name, command] : Subcommands()) {
    std::string head = name + (command.args.empty() ? "" : " " + command.args);
    out << "  " << head << std::string(head.size() < 44 ? 44 - head.size() : 1, ' ')
        << command.summary << "\n";
  }
}

bool ReadFile(const std::string& path, std::string& text, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "brimctl: cannot read " << what << " " << path << "\n";
    return false;
  }
  std::ostringstream out;
  out << in.rdbuf();
  text = out.str();
  return true;
}

int Main(int argc, char** argv) {
  std::string cert_dir = Env("BRIM_CERT_DIR", "certs");
  std::string address = Env("BRIMCTL_ADDR", "127.0.0.1:10496");
  std::string ca = Env("BRIMCTL_CA", cert_dir + "/ca.pem");
  std::string cert = Env("BRIMCTL_CERT", cert_dir + "/client.pem");
  std::string key = Env("BRIMCTL_KEY", cert_dir + "/client.key");
  Context ctx;
  ctx.diag_address = Env("BRIMCTL_DIAG", "127.0.0.1:8078");
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 && arg.rfind('-', 0) != 0) break;
    std::string name = arg.substr(arg.rfind("--", 0) == 0 ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "json") {
      ctx.json = true;
      continue;
    }
    if (name == "help" || name == "h") {
      Usage(std::cout);
      return kExitOk;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::cerr << "brimctl: option --" << name << " needs a value\n";
        return kExitUsage;
      }
      value = argv[++i];
    }
    if (name == "addr") {
      address = value;
    } else if (name == "diag") {
      ctx.diag_address = value;
    } else if (name == "ca") {
      ca = value;
    } else if (name == "cert") {
      cert = value;
    } else if (name == "key") {
      key = value;
    } else if (name == "timeout") {
      if (!ParseInt(value, ctx.timeout_seconds) || ctx.timeout_seconds <= 0) {
        std::cerr << "brimctl: --timeout needs a positive number of seconds\n";
        return kExitUsage;
      }
    } else {
      std::cerr << "brimctl: unknown option --" << name << "\n";
      Usage(std::cerr);
      return kExitUsage;
    }
  }
  if (i >= argc) {
    Usage(std::cerr);
    return kExitUsage;
  }
  auto found = Subcommands().find(argv[i]);
  if (found == Subcommands().end()) {
    std::cerr << "brimctl: unknown command " << argv[i] << "\n";
    Usage(std::cerr);
    return kExitUsage;
  }
  const auto& command = found->second;
  std::vector<std::string> args(argv + i + 1, argv + argc);
  auto usage_error = [&] {
    std::cerr << "usage: brimctl " << command.name << " " << command.args << "\n";
    return kExitUsage;
  };
  if (args.size() < command.min_args || args.size() > command.max_args) return usage_error();

  grpc::SslCredentialsOptions options;
  if (!ReadFile(ca, options.pem_root_certs, "CA certificate") ||
      !ReadFile(cert, options.pem_cert_chain, "client certificate") ||
      !ReadFile(key, options.pem_private_key, "client key")) {
    return kExitUsage;
  }
  ctx.address = address;
  ctx.channel = grpc::CreateChannel(address, grpc::SslCredentials(options));
  int status = command.run(ctx, args);
  if (status == kExitUsage) return usage_error();
  return status;
}

}  // namespace
}  // namespace brim::ctl

int main(int argc, char** argv) { return brim::ctl::Main(argc, argv); }
