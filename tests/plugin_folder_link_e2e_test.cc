// The real binary finds its plugin folder when a symbolic link stands
// between the host's path and the folder: the folder itself linked into the
// host's plugin directory under a *.klPlugin name, or the executable inside
// a real folder linked to a binary elsewhere. Either way the volume key gets
// the folder's icon, which only a found folder can give.
#include <gtest/gtest.h>

#include <filesystem>

#include "host_server.h"
#include "image_files.h"
#include "json/json.h"
#include "plugin_process.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::Json;
using namespace std::chrono_literals;

TEST(PluginFolderLinkTest, TheFolderIsFoundThroughALink) {
  struct Case {
    const char* name;
    const char* folderName;  // the real folder's name
    bool linkFolder;         // plugins/link.klPlugin -> the real folder
    bool linkExecutable;     // bin/applemusic-plugin -> the build's binary
  } cases[] = {
      {"linked folder", "real-folder", true, false},
      {"linked executable", "x.klPlugin", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempPluginFolder folder(c.folderName);
    fs::create_directories(folder.folder() + "/Images");
    testimg::writeFile(folder.folder() + "/Images/btn_music_volume_up.png",
                       testimg::solidPng(8, 0, 180, 0));
    std::string binary = folder.binaryPath();
    if (c.linkExecutable) {
      fs::remove(binary);
      fs::create_symlink(PluginProcess::defaultBinary(), binary);
    }
    if (c.linkFolder) {
      fs::create_directories(folder.root() + "/plugins");
      fs::create_directory_symlink(folder.folder(), folder.root() + "/plugins/link.klPlugin");
      binary = folder.root() + "/plugins/link.klPlugin/bin/" + fs::path(binary).filename().string();
    }

    HostServer server;
    PluginProcess plugin({"-port", std::to_string(server.port()), "-pluginUUID", "U1",
                          "-registerEvent", "registerPlugin", "-info", "{}"},
                         binary);
    ASSERT_TRUE(plugin.started());
    ASSERT_TRUE(server.waitForFrame(0));
    server.sendText(Json{{"event", "willAppear"},
                         {"action", "com.tarvix.applemusic.volume"},
                         {"context", "v"},
                         {"payload", {{"settings", {{"currentSelectedID", "up"}}}}},
                         {"device", "D"}}
                        .dump());
    auto frame = server.waitForFrame(1, 10s);
    ASSERT_TRUE(frame);
    Json icon = platform::parseJson(frame->payload).value_or(Json());
    EXPECT_EQ(icon["event"], "setImage");
    EXPECT_TRUE(icon["payload"].contains("image")) << frame->payload;
  }
}

}  // namespace
