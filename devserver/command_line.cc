/*
 * Parses the quelvix-server command line and runs one of three subcommands: serve, deployment or
 * admin. Each subcommand reads its own "--name value" pairs with parseOptions and opens the store
 * under --data; serve and deployment also make sure a consumer key and secret are stored before
 * going on. serve hands the store to an ApiServer, prints its base URL, and stops it from a thread
 * that waits for SIGTERM or SIGINT. deployment prints a DeploymentFile built from the stored
 * settings, and admin passes the remaining words to AdminCommand.
 */
#include "devserver/command_line.h"

#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "common/util/digest.h"
#include "devserver/admin_command.h"
#include "devserver/api_server.h"
#include "devserver/deployment_file.h"
#include "devserver/store.h"

namespace qx::devserver {
namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  quelvix-server serve --data DIR [--listen HOST:PORT] [--consumer-key K --consumer-secret S]\n"
    "                       [--tls-cert PEM --tls-key PEM]\n"
    "  quelvix-server deployment --data DIR --url BASE_URL\n"
    "  quelvix-server admin --data DIR COMMAND ...\n";

// Options "--name value" in any order; the first non-option ends them (admin commands).
struct Options {
  std::map<std::string, std::string> values;
  std::vector<std::string> rest;
};

// Reads option pairs from args[from] onward. An option not in known, one given twice, or one with
// no value after it makes the whole parse fail. The first word not starting with "--" either fails
// the parse or, with allowRest, takes it and every later word into rest, so later "--" words are
// left to the admin command. Example: "admin --data D list --x" gives values {--data: D} and rest
// [list, --x].
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::size_t from,
                                    const std::vector<std::string>& known, bool allowRest) {
  Options o;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) == 0 && o.rest.empty()) {
      if (std::find(known.begin(), known.end(), a) == known.end() || i + 1 >= args.size()) {
        return std::nullopt;
      }
      if (!o.values.emplace(a, args[i + 1]).second) return std::nullopt;
      ++i;
    } else if (allowRest) {
      o.rest.assign(args.begin() + static_cast<long>(i), args.end());
      break;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// Each pass draws fresh random bytes and keeps only those below 248, which is 4 × 62, so each of
// the 62 characters comes from exactly four byte values. The outer loop repeats until enough bytes
// have survived.
std::string randomAlphanumeric(std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < length) {
    for (std::uint8_t b : Digest::randomBytes(length)) {
      if (b < 248 && out.size() < length) out.push_back(kAlphabet[b % 62]);  // no modulo bias
    }
  }
  return out;
}

// Accepts 1 to 256 characters, each printable ASCII other than space (0x21 to 0x7E).
bool isToken(const std::string& text) {
  return !text.empty() && text.size() <= 256 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

// The consumer pair lives in the database; a fresh one is random (18 and 32 letters/digits).
bool ensureConsumer(Store& store, const Options& o, std::ostream& err) {
  // Values given on the command line overwrite any stored pair; giving only one of the two is
  // refused.
  auto key = o.values.find("--consumer-key");
  auto secret = o.values.find("--consumer-secret");
  if ((key == o.values.end()) != (secret == o.values.end())) {
    err << "quelvix-server: give both --consumer-key and --consumer-secret\n";
    return false;
  }
  if (key != o.values.end()) {
    if (!isToken(key->second) || !isToken(secret->second)) {
      err << "quelvix-server: the consumer key and secret must be printable without spaces\n";
      return false;
    }
    return store.setSetting("consumer_key", key->second) &&
           store.setSetting("consumer_secret", secret->second);
  }
  // Without options an existing pair is kept, so later runs and the deployment subcommand see the
  // same pair. Only a missing pair is replaced with a random one.
  if (store.setting("consumer_key") && store.setting("consumer_secret")) return true;
  return store.setSetting("consumer_key", randomAlphanumeric(18)) &&
         store.setSetting("consumer_secret", randomAlphanumeric(32));
}

// Returns null after writing the reason to err, both when --data is missing or empty and when
// Store::open fails.
std::unique_ptr<Store> openStore(const Options& o, std::ostream& err) {
  auto dir = o.values.find("--data");
  if (dir == o.values.end() || dir->second.empty()) {
    err << "quelvix-server: --data DIR is required\n";
    return nullptr;
  }
  std::string error;
  auto store = Store::open(dir->second, &error);
  if (!store) err << "quelvix-server: " << error << "\n";
  return store;
}

}  // namespace

// args[0] is the program name and args[1] the subcommand; anything else prints the usage and
// returns 2.
int CommandLine::run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                     std::ostream& err) {
  if (args.size() < 2) {
    err << kUsage;
    return 2;
  }
  if (args[1] == "serve") return serve(args, out, err);
  if (args[1] == "deployment") return deployment(args, out, err);
  if (args[1] == "admin") return admin(args, in, out, err);
  err << kUsage;
  return 2;
}

int CommandLine::serve(const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err) {
  auto o = parseOptions(args, 2,
                        {"--data", "--listen", "--consumer-key", "--consumer-secret", "--tls-cert",
                         "--tls-key"},
                        false);
  if (!o) {
    err << kUsage;
    return 2;
  }
  ServerOptions options;
  if (auto listen = o->values.find("--listen"); listen != o->values.end()) {
    const std::string& text = listen->second;
    // The last colon splits host from port, so a bracketed IPv6 address works. For example,
    // "[::1]:8080" gives host "::1" once the brackets are stripped, and port 8080. A leading colon
    // (empty host) is refused.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      err << "quelvix-server: --listen takes HOST:PORT\n";
      return 2;
    }
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port = text.substr(colon + 1);
    // The five-digit check runs before stoi, so the conversion cannot overflow. "0" passes and
    // lets the server pick a free port.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(port) > 65535) {
      err << "quelvix-server: invalid port in --listen\n";
      return 2;
    }
    options.host = host;
    options.port = std::stoi(port);
  }
  const bool hasCert = o->values.count("--tls-cert") != 0;
  if (hasCert != (o->values.count("--tls-key") != 0)) {
    err << "quelvix-server: give both --tls-cert and --tls-key\n";
    return 2;
  }
  auto store = openStore(*o, err);
  if (!store || !ensureConsumer(*store, *o, err)) return 1;
  // The certificate path is made absolute and kept as the tls_cert setting, which the deployment
  // subcommand later reads from the store. The key path is only passed to the server.
  if (hasCert) {
    std::error_code ec;
    const auto cert = std::filesystem::absolute(o->values["--tls-cert"], ec);
    options.tlsCert = cert.string();
    options.tlsKey = o->values["--tls-key"];
    store->setSetting("tls_cert", cert.string());
  }

  // Signals go to one waiting thread, which stops the server; nothing runs in a handler.
  sigset_t signals;
  // The mask is set before any thread starts, so the server threads and the waiter inherit it and
  // SIGTERM and SIGINT are taken only by sigwait. SIGPIPE is ignored so that a write to a closed
  // connection fails instead of ending the process.
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::mutex outMutex;
  // The log callback runs on server threads; outMutex keeps their lines and the base URL line from
  // interleaving.
  options.log = [&out, &outMutex](const std::string& line) {
    std::lock_guard lock(outMutex);
    out << line << std::endl;
  };
  ApiServer server(*store, options);
  std::string error;
  if (!server.bind(&error)) {
    err << "quelvix-server: " << error << "\n";
    return 1;
  }
  {
    std::lock_guard lock(outMutex);
    out << server.baseUrl() << std::endl;
  }
  // Blocks until SIGTERM or SIGINT arrives, then calls stop(), which ends run() on the main
  // thread.
  std::thread waiter([&server, signals] {
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  });
  const bool ok = server.run();
  // Wake the waiter if the server ended on its own.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  if (!ok) {
    err << "quelvix-server: the server stopped unexpectedly\n";
    return 1;
  }
  return 0;
}

int CommandLine::deployment(const std::vector<std::string>& args, std::ostream& out,
                            std::ostream& err) {
  auto o = parseOptions(args, 2, {"--data", "--url"}, false);
  if (!o || !o->values.count("--url")) {
    err << kUsage;
    return 2;
  }
  auto store = openStore(*o, err);
  if (!store || !ensureConsumer(*store, *o, err)) return 1;
  std::string error;
  // Both consumer values are present here because ensureConsumer has just found or stored them.
  // tls_cert is optional and absent unless serve was once given a certificate. A failed make exits
  // with status 2.
  auto file = DeploymentFile::make(o->values["--url"], *store->setting("consumer_key"),
                                   *store->setting("consumer_secret"), store->setting("tls_cert"),
                                   &error);
  if (!file) {
    err << "quelvix-server: " << error << "\n";
    return 2;
  }
  out << file->dump(2) << "\n";
  return 0;
}

int CommandLine::admin(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                       std::ostream& err) {
  // admin needs only --data and does not create a consumer pair; at least one command word must
  // follow.
  auto o = parseOptions(args, 2, {"--data"}, true);
  if (!o || o->rest.empty()) {
    err << AdminCommand::kUsage;
    return 2;
  }
  auto store = openStore(*o, err);
  if (!store) return 1;
  AdminCommand command(*store, in, out, err);
  return command.run(o->rest);
}

}  // namespace qx::devserver
