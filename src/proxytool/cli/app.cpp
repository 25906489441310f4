/*
 * Turns the command line into one proxy run and the end of that run into an exit status. Main
 * parses the flags, settles the mode, prepares the configuration folder and the log, and hands a
 * coroutine for the mode to runFlow. runFlow blocks the calling thread until the coroutine ends or
 * a termination signal arrives, then stops the runtime. Log and configuration have to be ready
 * before that, since the flows use both. The flows refer to locals of Main, which works because
 * Main waits inside runFlow.
 */
#include "proxytool/cli/app.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/crash.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/perm.h"
#include "net/asio_io.h"
#include "net/runtime.h"
#include "net/spawn.h"
#include "proxytool/login.h"
#include "proxytool/logsetup.h"
#include "proxytool/modes/connect_proxy.h"
#include "proxytool/modes/streams.h"
#include "proxytool/options.h"
#include "proxytool/rdg/gateway.h"

namespace proxytool {

namespace {

namespace asio = net::asio;

// Runs `flow` on `rt` until it returns, then stops `rt`; the last recorded
// error decides the exit status.
int runFlow(net::Runtime& rt, std::function<asio::awaitable<base::Status>()> flow) {
  // A plain mutex: this thread waits on `cv` for the flow's end.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> result;
  // Set together with `result` under `mu`; the wait tests it, so an end that comes before the wait
  // begins is not missed.
  bool over = false;
  auto& ioc = rt.context();
  // Termination (an SSH client ends its proxy command with SIGHUP) stops
  // the runner so that the log is flushed and closed on the way out.
  asio::signal_set signals(ioc, SIGHUP, SIGINT, SIGTERM);
  signals.async_wait([&](const net::error_code& ec, int sig) {
    // The cancel at the flow's end also completes this wait, with an error code; returning here
    // keeps a normal end from being recorded as a signal.
    if (ec) return;
    LOG_INFO("received signal {}, exiting", sig);
    std::lock_guard lk(mu);
    // A result the flow has already recorded is kept; otherwise the signal counts as a failure and
    // leads to exit status 1.
    if (!result) result = base::fail(fmt::format("terminated by signal {}", sig));
    over = true;
    cv.notify_all();
  });
  asio::co_spawn(ioc.get_executor(), flow(), [&](std::exception_ptr e, base::Status st) {
    // An exception that escapes the flow is logged and turned into a failed status, so the waiting
    // thread is still woken and the exit status is 1.
    if (e) {
      net::logEscaped(e);
      st = base::fail("panic");
    }
    signals.cancel();
    std::lock_guard lk(mu);
    result = std::move(st);
    over = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return over; });
  }
  // The session is over: stragglers (a copy still blocked) are dropped.
  rt.stop();
  std::lock_guard lk(mu);
  // Status 0 needs a recorded result that is a success; everything else gives 1.
  return result && *result ? 0 : 1;
}

}  // namespace

int Main(const std::vector<std::string>& args, AppDeps deps) {
  const std::string program = args.empty() ? "corvelproxy" : args[0];
  auto ctx = std::make_shared<ToolContext>();
  ctx->paths = deps.paths;
  ctx->certStore = deps.certStore;
  ctx->socketOwners = deps.socketOwners;
  ctx->settings = deps.settings;

  Options opts;
  base::FlagSet flags;
  registerOptions(flags, opts);
  // Skips the program name. With an empty `args` the offset is 0, because begin() + 1 would lie
  // past the end.
  auto parsed = flags.parse(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  const std::string usage = usageText(program);
  // A flag error exits with 2, which sets it apart from the 1 of failures during setup or in a
  // flow.
  if (parsed.outcome == base::FlagSet::Outcome::Error) {
    base::writeAll(STDERR_FILENO, parsed.error + "\n" + usage);
    return 2;
  }
  if (parsed.outcome == base::FlagSet::Outcome::Help || opts.help) {
    base::writeAll(STDERR_FILENO, usage);
    return 0;
  }
  Decision d = decideMode(parsed.positional, opts);
  switch (d.outcome) {
    case Decision::Outcome::Usage:
      base::writeAll(STDERR_FILENO, usage);
      return 0;
    case Decision::Outcome::PortError:
    case Decision::Outcome::EmptyHost:
      base::writeAll(STDERR_FILENO, d.message + "\n" + usage);
      return 0;
    case Decision::Outcome::Run:
      break;
  }
  // Copied after parsing, since the flags write their values into `opts` during parse.
  ctx->proxy = opts.proxy;
  ctx->noSystemProxy = opts.noSystemProxy;

  bool logOpen = false;
  // The returns below go through here so that the log is closed once it was opened; `logOpen`
  // keeps earlier failures from closing a log that was not set up.
  auto finish = [&](int status) {
    if (logOpen) base::log::Global().Close();
    return status;
  };
  auto cfgDir = deps.paths->userConfigDir();
  if (!cfgDir) {
    // Failures up to setupLogging are printed, as there is no log to take them yet.
    base::writeAll(STDOUT_FILENO, fmt::format("Failed to find userConfigDir: {}\n", cfgDir.error()));
    return finish(1);
  }
  const std::string configDir = configFolder(*cfgDir);
  auto home = deps.paths->homeDir();
  if (!home) {
    base::writeAll(STDOUT_FILENO, fmt::format("Failed to find global config directory: {}\n", home.error()));
    return finish(1);
  }
  const std::string logDir = logFolder(*home);
  if (auto st = base::EnsureFilePermissions(configDir, kConfigFolderMode); !st) {
    base::writeAll(STDOUT_FILENO, fmt::format("Failed to set file/folder permissions: {}\n", st.error()));
    return finish(1);
  }
  if (auto st = setupLogging(logFileName(logDir, opts.listenPort)); !st) {
    base::writeAll(STDOUT_FILENO, fmt::format("Failed to set up logging: {}\n", st.error()));
    return finish(1);
  }
  logOpen = true;
  LOG_INFO("Mode is: {}", modeLookup(static_cast<int>(d.mode)));
  ctx->config = configurationFor(configDir);

  net::RuntimeSettings rs;
  // The two SSH modes carry a single session over standard input and output, so one I/O thread is
  // enough; the other modes use the configured number.
  rs.ioThreads = d.mode == Mode::SshProxy || d.mode == Mode::SshConnectDaisyChain ? 1 : ctx->settings.ioThreads;
  net::Runtime rt(rs);
  // A reference into the shared context, which outlives the flows below, and not a copy.
  const Configuration& cfg = ctx->config;

  // Modes 2, 3 and 5 need a login before anything else.
  auto loginFirst = [ctx, &cfg]() -> asio::awaitable<base::Status> {
    // The console gets a hint for the user and the log gets the cause. The status is handed back
    // so that the calling flow ends before it opens a connection or a listener.
    auto st = co_await CheckCert(*ctx, cfg.KeyFile, cfg.CertFile, cfg.CACertFile);
    if (!st) {
      ctx->console.Print("Try again once you have logged into the Corvel App successfully\n");
      LOG_ERROR("CheckCert returned: {}", st.error());
    }
    co_return st;
  };

  switch (d.mode) {
    case Mode::HttpConnectProxy:
      // A coroutine lambda reads its captures from the closure object, not from its own frame.
      // runFlow holds that closure in its `flow` parameter until it returns, so the captures stay
      // valid while the coroutine runs.
      return finish(runFlow(rt, [&]() -> asio::awaitable<base::Status> {
        auto st = co_await doHttpConnectProxy(ctx, opts.listenPort, d.host, d.port);
        if (!st) LOG_ERROR("{}", st.error());
        co_return st;
      }));
    case Mode::HttpConnectDaisyChain: {
      // Stays null when no domains were given. The patterns are compiled before runFlow, so a bad
      // one ends the program with 1 before a listener is started.
      std::shared_ptr<const RegexpList> patterns;
      if (!opts.includeDomains.empty()) {
        auto compiled = compileDomainPatterns(opts.includeDomains);
        if (!compiled) {
          LOG_ERROR("{}", compiled.error());
          return finish(1);
        }
        patterns = std::make_shared<const RegexpList>(std::move(*compiled));
      }
      return finish(runFlow(rt, [&]() -> asio::awaitable<base::Status> {
        auto st = co_await doHttpConnectProxyDaisyChain(ctx, opts.listenPort, d.host, d.port, patterns);
        if (!st) LOG_ERROR("{}", st.error());
        co_return st;
      }));
    }
    case Mode::SshProxy:
    case Mode::SshConnectDaisyChain:
      return finish(runFlow(rt, [&]() -> asio::awaitable<base::Status> {
        // The stream on standard input and output is created after the login check, so a failed
        // login ends the flow without it.
        if (auto st = co_await loginFirst(); !st) co_return st;
        auto ex = co_await asio::this_coro::executor;
        auto stdio = std::make_shared<StdioStream>(ex);
        auto st = d.mode == Mode::SshProxy
                      ? co_await doSshProxy(*ctx, stdio, d.host, d.port, cfg)
                      : co_await doSshConnectProxy(*ctx, stdio, d.host, d.port, d.destHost, d.destPort, cfg);
        if (!st) {
          // Reported twice on purpose: the console line is for the user, the log entry for later
          // diagnosis.
          ctx->console.Printf("Connection setup failed: {}\n", st.error());
          LOG_ERROR("{}", st.error());
        } else {
          LOG_INFO("Finished proxying the session\n\n");
        }
        co_return st;
      }));
    case Mode::TcpProxy:
      return finish(runFlow(rt, [&]() -> asio::awaitable<base::Status> {
        if (auto st = co_await loginFirst(); !st) co_return st;
        // The listener runs on the context itself: each connection gets
        // its own strand.
        auto st = co_await asio::co_spawn(rt.context(), doTcpProxy(ctx, opts.listenPort, d.host, d.port),
                                          asio::use_awaitable);
        if (!st) LOG_ERROR("{}", st.error());
        co_return st;
      }));
    case Mode::RdpGateway:
      return finish(runFlow(rt, [&]() -> asio::awaitable<base::Status> {
        // The listener runs on the context itself: each connection gets
        // its own strand.
        auto st = co_await asio::co_spawn(rt.context(), doRdpGateway(ctx, opts.listenPort, d.host, d.port),
                                          asio::use_awaitable);
        if (!st) LOG_ERROR("{}", st.error());
        co_return st;
      }));
    // A mode without a case above is logged and ends with status 1; no flow is started for it.
    default:
      LOG_ERROR("unexpected mode: {}", modeLookup(static_cast<int>(d.mode)));
      return finish(1);
  }
}

}  // namespace proxytool
