// The process entry: check the command line, create the plugin and the
// connection manager, and run the main run loop until the connection ends.
#include <csignal>
#include <cstdio>
#include <memory>

#include "host/command_line.h"
#include "host/klx_connection_manager.h"
#include "platform/run_loop.h"
#include "plugin/my_keyloom_plugin.h"

int main(int argc, char** argv) {
  // A host that goes away mid-write must end the connection, not the
  // process by a signal.
  std::signal(SIGPIPE, SIG_IGN);

  host::CommandLineResult parsed = host::parseCommandLine(argc, argv);
  if (!parsed.commandLine) {
    std::fputs(parsed.rejection->c_str(), stderr);
    return 1;
  }
  host::CommandLine& line = *parsed.commandLine;

  auto plugin = std::make_unique<MyKeyloomPlugin>();
  auto manager = std::make_unique<KLXConnectionManager>(line.port, std::move(line.pluginUUID),
                                                        std::move(line.registerEvent),
                                                        std::move(line.info), plugin.get());
  int status = platform::RunLoop::main().run();
  manager.reset();
  plugin.reset();
  return status;
}
