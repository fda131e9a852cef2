// ScriptRunner: the one way the plugin runs the scripts of its folder.
//
// The plugin names a script by its path inside the plugin folder (one of
// kAllScripts in music_scripts.h) and gets the run's outcome: the script
// cannot be loaded (std::nullopt), or it ran and gave a result, error
// information, both or neither. The process runner runs the folder's script
// files as child processes; other runners give the same outcomes by other
// means. Main thread only; a run is synchronous and never throws.
#ifndef APPLEMUSIC_SCRIPTS_SCRIPT_RUNNER_H_
#define APPLEMUSIC_SCRIPTS_SCRIPT_RUNNER_H_

#include <optional>

#include "scripts/apple_script.h"

class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;

  // Runs the script at `relativePath` inside the plugin folder.
  virtual std::optional<ScriptRunResult> runPluginScript(const char* relativePath) = 0;

  // The plugin learned that Music was launched (true) or terminated: a
  // runner that keeps a process for Music's scripts starts or ends it here.
  // Never runs a script; the default does nothing.
  virtual void playerRunningDidChange(bool /*running*/) {}
};

#endif  // APPLEMUSIC_SCRIPTS_SCRIPT_RUNNER_H_
