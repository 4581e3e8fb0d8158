#include "app/startup.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/banner.h"
#include "app/process_control.h"
#include "app/startup_config.h"
#include "config/checks.h"
#include "console/console.h"
#include "control/control_server.h"
#include "logging/setup.h"
#include "metrics/exporter.h"
#include "metrics/server_metrics.h"
#include "persist/state_store.h"
#include "runtime/task_group.h"
#include "server/server.h"

namespace ostrel {

namespace {

// Blocks SIGINT, SIGTERM and SIGHUP in every thread; one watcher thread takes
// the first of them and runs the shutdown sequence. Later signals stay
// blocked, so they are ignored while the shutdown runs. SIGHUP (the terminal
// or the SSH session went away) would otherwise end the process at once,
// without the final save. A SIGHUP the process was started ignoring (nohup)
// stays ignored: a blocked signal would be queued for the watcher even so.
sigset_t blockTerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    struct sigaction hangup {};
    if (sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// A closed standard output or error (the reader of a pipe has gone) must not
// end the server: with SIGPIPE ignored such a write fails with EPIPE, which
// the console and fallback writers treat as a dropped write.
void ignoreBrokenPipes() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

LogSettings logSettingsFrom(const LoggingConfig& cfg) {
    return LogSettings{.logDir = cfg.LogDir,
                       .filename = cfg.Filename,
                       .maxSize = cfg.MaxSize,
                       .maxFiles = cfg.MaxFiles,
                       .level = cfg.Level};
}

// The state store over the server's services, with the data directory "data"
// and the operator's secret from OSTREL_MASTER_KEY (empty when unset).
Result<std::shared_ptr<persist::StateStore>> openStateStore(Server& server) {
    const char* masterKey = std::getenv("OSTREL_MASTER_KEY");
    if (!masterKey || !*masterKey) {
        // Allowed, but then the vault file and the build's pepper alone open
        // the stored sessions: whoever copies "data" can read them.
        server.log().warn("OSTREL_MASTER_KEY is not set: the stored state is protected by the vault file alone");
    }
    return persist::StateStore::open(
        persist::StateStoreDeps{server.clients(), server.uids(), server.rooms(), server.roomWorkers(),
                                server.inboxes(), server.runtime(), server.log()},
        persist::StateStoreSettings{.dataDir = "data",
                                    .sqlitePath = server.config().Server.SQLitePath,
                                    .maxStateAgeMinutes = server.config().Server.MaxStateAgeMinutes,
                                    .masterKey = masterKey ? masterKey : ""});
}

// The metrics endpoint when the configuration asks for one; it serves from its
// own thread until the process ends. A configured endpoint that cannot listen
// ends the start-up, like the UDP socket.
void startMetricsEndpoint(Server& server, const std::shared_ptr<AsyncLogHandler>& logQueue) {
    // The address was checked with the rest of the configuration.
    auto endpoint = parseMetricsListen(server.config().Metrics.Listen);
    if (!endpoint || !endpoint.value()) return;
    const MetricsEndpoint& at = *endpoint.value();
    auto render = [&view = server.view(), logQueue] {
        return metrics::renderServerMetrics(metrics::ServerMetricsSources{
            .view = view, .logQueue = logQueue.get(), .console = &SafeConsoleWriter::instance()});
    };
    auto started = metrics::MetricsExporter::start(at.host, at.port, std::move(render));
    if (!started) {
        server.log().error("Failed to start the metrics endpoint", "error", started.error());
        server.log().flush();
        std::fflush(stdout);
        std::_Exit(1);
    }
    server.log().info("Metrics endpoint listening", "address", at.host + ":" + std::to_string((*started)->port()),
                      "path", "/metrics");
    // Never destroyed: scrapes may come until the process ends.
    (void)started.value().release();
}

// The control socket when the configuration asks for one; it serves from its
// own thread until the shutdown closes it. One that cannot be made (a path in
// use by a running server, an unknown group) ends the start-up.
control::ControlServer* startControlSocket(Server& server, ProcessControl& processControl) {
    // The settings were checked with the rest of the configuration.
    auto settings = parseControlSettings(server.config().Control);
    if (!settings || !settings.value()) return nullptr;
    const ControlSocketSettings& s = *settings.value();
    const auto fatal = [&server](const Error& error) {
        server.log().error("Failed to start the control socket", "error", error);
        server.log().flush();
        std::fflush(stdout);
        std::_Exit(1);
    };
    control::ControlSocketOptions options{.path = s.path, .group = std::nullopt};
    if (!s.group.empty()) {
        auto gid = control::resolveGroup(s.group);
        if (!gid) fatal(gid.error());
        options.group = *gid;
    }
    // Never destroyed: the shutdown closes it, and the process ends with it.
    auto* commands = new control::ControlCommands(server.view(), processControl, server.log());
    auto started = control::ControlServer::start(
        options,
        [commands](const control::ControlRequest& r, const control::PeerCredentials& p) {
            return commands->run(r, p);
        },
        server.logs());
    if (!started) fatal(started.error());
    server.log().info("Control socket listening", "path", s.path, "group", (*started)->socketGroup());
    return started.value().release();
}

void startSignalTask(sigset_t set, ProcessControl* control) {
    std::thread([set, control]() {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        // Through the console writer: with the console running, the line goes
        // above the prompt (and the terminal in raw mode gets "\r\n").
        SafeConsoleWriter::instance().Write("\nInterrupt signal received...\n");
        control->shutdown();
    }).detach();
}
}  // namespace

int runServerProcess(int argc, char** argv) {
    (void)argc;
    ignoreBrokenPipes();
    const sigset_t termSignals = blockTerminationSignals();

    // Clear the terminal; the result does not matter. Without a terminal on
    // standard output (a service manager's journal, a file, a pipe) there is
    // nothing to clear, and `clear` would only write its complaint about TERM
    // or its escape codes into the log.
    if (::isatty(STDOUT_FILENO) == 1) {
        std::fflush(stdout);
        [[maybe_unused]] int rc = std::system("clear");
    }

    // Configuration and the checks that run before the log pipeline exists.
    std::optional<Config> loaded = loadStartupConfig("config.json", argv[0]);
    if (!loaded) return 1;
    Config config = std::move(*loaded);

    // The runtime exists from here on: the rotation task runs on it.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    auto runtime = std::make_shared<Runtime>(cores, 2);
    runtime->start();

    // Log pipeline and daily rotation.
    LoggingSetup logging = setupLogger(logSettingsFrom(config.Logging));
    Logger& log = *logging.logger;
    // The process's own tasks (the rotator); never cancelled before the process ends.
    static TaskGroup* const processTasks = new TaskGroup(runtime->executor());
    processTasks->spawn(dailyLogRotator(logging.file, logging.logger));

    // Data directory.
    std::error_code ec;
    std::filesystem::create_directories("data", ec);
    if (ec || !std::filesystem::is_directory("data")) {
        log.error("Failed to create data directory", "path", "data", "error",
                  ec ? ec.message() : std::string("not a directory"));
        log.flush();
        return 1;
    }
    ::chmod("data", 0755);

    logStartupBanner(log, config.Logging);

    // The server and its services.
    std::unique_ptr<Server> server = Server::create(std::move(config), logging.logger, runtime);

    // Persistence: the storage key, the state database, then the stored state.
    auto store = openStateStore(*server);
    if (!store) {
        log.error("Failed to initialize SQLite persistence", "error", store.error());
        log.flush();
        std::fflush(stdout);
        std::_Exit(1);
    }
    server->setStateSaver(*store);
    (*store)->loadState();

    startMetricsEndpoint(*server, logging.pipeline);

    // The process ends through the shutdown sequence, from a signal or an
    // operator's command: neither the control nor the console is ever destroyed.
    auto* control = new ProcessControl(*server, SafeConsoleWriter::instance());
    // The console reads the server's view and acts through the commands; its
    // status bar and reading thread start once the server listens.
    auto* operatorConsole = new console::Console(console::Console::Deps{.view = server->view(),
                                                                        .commands = *control,
                                                                        .runtime = server->runtime(),
                                                                        .tasks = server->tasks(),
                                                                        .log = server->log(),
                                                                        .writer = SafeConsoleWriter::instance()});
    // Every shutdown, a signal's too, leaves the terminal as it found it; set
    // before the signal task can run one.
    control->setTerminalRestore([operatorConsole] { operatorConsole->leaveTerminal(); });
    // The control socket takes commands from here on (it needs the commands'
    // owner); every shutdown closes it first.
    control::ControlServer* const controlSocket = startControlSocket(*server, *control);
    if (controlSocket) control->setOperatorChannelsClose([controlSocket] { controlSocket->close(); });

    // Signals.
    startSignalTask(termSignals, control);

    // Listen and serve.
    Status st = control->run([operatorConsole] { operatorConsole->start(); });
    if (!st) {
        if (controlSocket) controlSocket->close();
        log.error("The server encountered a critical error", "error", st.error());
        log.flush();
        std::fflush(stdout);
        std::_Exit(1);
    }
    // The receive loop ended because the shutdown closed the socket: the
    // shutdown sequence ends the process.
    for (;;) pause();
}

}  // namespace ostrel
