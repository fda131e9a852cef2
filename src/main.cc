// The process entry: check the command line, find the plugin folder, wire
// the plugin and the connection manager to the run loop, the WebSocket
// client, the script runner and the folder's files, and run the main run
// loop until the connection ends. The folder's player setting picks the
// runner: its script files, the script files of a folder inside it, or (for
// MPRIS players) the built-in scripts; a file in the folder's Scripts/ still
// takes the place of its namesake in the other two.
#include <csignal>
#include <cstdio>
#include <memory>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "host/command_line.h"
#include "host/klx_connection_manager.h"
#include "io/beast_websocket_client.h"
#include "system/executable_path.h"
#include "image/image.h"
#include "system/log.h"
#include "system/os_product_version.h"
#include "io/run_loop.h"
#include "io/websocket_open_hook.h"
#include "plugin/my_keyloom_plugin.h"
#include "plugin/player_pushes.h"
#include "resources/klx_utilities.h"
#include "resources/plugin_files.h"
#include "scripts/folder_first_script_runner.h"
#include "mpris/player_settings.h"
#include "scripts/process_script_runner.h"
#if defined(__APPLE__)
#include "scripts/mac_script_runner.h"
#endif
#if defined(__linux__)
#include "io/http_fetcher.h"
#include "mpris/mpris_runner.h"
#endif

int main(int argc, char** argv) {
  // A host that goes away mid-write must end the connection, not the
  // process by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // A host may start its plugins with SIGCHLD ignored, which survives exec:
  // the system would then reap every script itself and each run's outcome
  // be lost (system/process.h). Its default is what the runs need.
  std::signal(SIGCHLD, SIG_DFL);
#if defined(__GLIBC__)
  // Blocks of 128 KiB and more (a decoded artwork, its scaled copy, a key
  // image's PNG) are mapped on their own and go back to the system when
  // freed. glibc would otherwise raise that threshold to the largest block
  // freed so far and keep such blocks in the heap for good: a third of a
  // MiB of the resident set once artwork was shown.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif

  host::CommandLineResult parsed = host::parseCommandLine(argc, argv);
  if (!parsed.commandLine) {
    std::fputs(parsed.rejection->c_str(), stderr);
    return 1;
  }
  host::CommandLine& line = *parsed.commandLine;

  platform::RunLoop& loop = platform::RunLoop::main();
  auto log = [](const std::string& text) { platform::logLine(text); };
  // The folder from the path the host started the executable by, as main
  // was given it (no read of /proc); failing that, the full lookup.
  std::optional<std::string> folder;
  if (argc > 0 && argv[0] != nullptr) {
    if (std::optional<std::string> launched = platform::launchPath(argv[0]))
      folder = KLXUtilities::findPluginFolder(*launched);
  }
  if (!folder) folder = KLXUtilities::pluginPath();
  platform::ProcessLimits scriptLimits;
  scriptLimits.timeLimit = kScriptTimeLimit;
  std::optional<AutomationConsent> consent;
#if defined(__APPLE__)
  // macOS asks the user before a script may first control Music; the
  // system's version names the settings where it is allowed.
  consent.emplace(kConsentWaitLimit, platform::macosMajorVersion());
#endif
#if defined(__APPLE__)
  // The script host where it can serve, one osascript per run otherwise.
  MacScriptRunnerOptions macScripts;
  macScripts.limits = scriptLimits;
  macScripts.consent = consent;
  MacScriptRunner mac = chooseMacScriptRunner(folder, std::move(macScripts), log);
  ScriptRunner& scripts = *mac.runner;
#else
  ProcessScriptRunner scripts(folder, scriptLimits, consent,
                              log);
#endif
  FolderFiles files(folder, platform::kMaxImageFileBytes);

  // The folder's player setting. MPRIS players (Linux) only when it asks
  // for them; without the setting nothing here touches the bus.
  PlayerSettings settings = parsePlayerSettings(files.readPluginFile(kPlayerSettingsFile));
  ScriptRunner* runner = &scripts;
  std::unique_ptr<FolderFirstScriptRunner> folderFirst;
  std::unique_ptr<ProcessScriptRunner> innerScripts;
  if (folder && !settings.folder.empty()) {
    innerScripts = std::make_unique<ProcessScriptRunner>(
        *folder + "/" + settings.folder, scriptLimits, consent,
        log);
    folderFirst = std::make_unique<FolderFirstScriptRunner>(folder, scripts, *innerScripts);
    runner = folderFirst.get();
  }
#if defined(__linux__)
  std::unique_ptr<platform::HttpFetcher> fetcher;
  std::unique_ptr<MprisRunner> mpris;
  if (settings.mode == PlayerSettings::Mode::kMpris) {
    fetcher = platform::HttpFetcher::createOnFirstUse(loop.context(), platform::HttpFetchLimits{});
    MprisRunnerOptions options;
    options.preferredPlayers = settings.players;
    options.launchPlayer = [launch = settings.launch] { return launchPlayerDetached(launch); };
    options.fetcher = fetcher.get();
    // Volume keys change the player's own sound server streams; libpulse
    // is opened at the first volume press.
    options.streamVolume = true;
    options.log = log;
    mpris = std::make_unique<MprisRunner>(loop.context(), std::move(options));
    folderFirst = std::make_unique<FolderFirstScriptRunner>(folder, scripts, *mpris);
    runner = folderFirst.get();
  }
#endif

  auto plugin = std::make_unique<MyKeyloomPlugin>(loop, *runner, files);
  PlayerPushes pushes(*plugin);
  platform::WebSocketClientFactory makeClient = platform::beastWebSocketClientFactory(loop.context());
#if defined(__linux__)
  if (mpris) {
    mpris->setEvents(&pushes);
    // Opening the bus loads its library and answers nothing the host waits
    // for, so it waits until the registration has gone out. Without a bus
    // the runner tries again every 2 s, and a launch press at once.
    makeClient = platform::runAfterFirstOpen(std::move(makeClient), [&mpris] { mpris->start(); });
  }
#endif
  auto manager = std::make_unique<KLXConnectionManager>(
      line.port, std::move(line.pluginUUID), std::move(line.registerEvent), std::move(line.info),
      plugin.get(), std::move(makeClient),
      [&loop](int status) { loop.stop(status); },
      log);
  int status = loop.run();
  manager.reset();
#if defined(__linux__)
  if (mpris) mpris->setEvents(nullptr);
#endif
  plugin.reset();
  return status;
}
