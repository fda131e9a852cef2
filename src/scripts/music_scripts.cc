/*
 * Loads one plugin script from its resource path and runs it; a script that cannot load gives
 * nullopt.
 */
#include "scripts/music_scripts.h"

#include "resources/klx_utilities.h"

std::optional<ScriptRunResult> runPluginScript(const char* relativePath) {
  std::optional<AppleScript> script =
      AppleScript::initWithContentsOfURL(pluginResourcePath(std::string(relativePath)));
  if (!script) return std::nullopt;
  return script->executeAndReturnError();
}
