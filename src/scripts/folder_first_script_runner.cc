/*
 * Picks a runner afresh for each script by looking on disk for an entry at its path in the plugin
 * folder, and forwards player changes to both runners.
 */
#include "scripts/folder_first_script_runner.h"

#include <sys/stat.h>

#include "system/path_component.h"

FolderFirstScriptRunner::FolderFirstScriptRunner(std::optional<std::string> pluginFolder,
                                                 ScriptRunner& folderScripts,
                                                 ScriptRunner& builtIns)
    : pluginFolder_(std::move(pluginFolder)), folderScripts_(folderScripts), builtIns_(builtIns) {}

std::optional<ScriptRunResult> FolderFirstScriptRunner::runPluginScript(const char* relativePath) {
  if (pluginFolder_ && relativePath && *relativePath) {
    // lstat does not follow symbolic links, so even a dangling link selects the folder's runner.
    struct stat st;
    std::string path = platform::appendingPathComponent(*pluginFolder_, relativePath);
    // Whatever is there counts, even a file that cannot run: the user put it
    // there to replace the built-in.
    if (::lstat(path.c_str(), &st) == 0) return folderScripts_.runPluginScript(relativePath);
  }
  // Also reached with no folder, or with a null or empty path, which is passed on unchanged.
  return builtIns_.runPluginScript(relativePath);
}

void FolderFirstScriptRunner::playerRunningDidChange(bool running) {
  folderScripts_.playerRunningDidChange(running);
  builtIns_.playerRunningDidChange(running);
}
