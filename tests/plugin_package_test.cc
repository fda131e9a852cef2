// The plugin folder packed as the packages are: cpack's .tar.gz of this
// build (named "-native": it runs on this machine's C library), unpacked as a
// host's plugins directory would hold it, and the plugin run from there.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "host_server.h"
#include "json/json.h"
#include "system/process.h"
#include "plugin_process.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::Json;
using namespace std::chrono_literals;

// The section names of a 64-bit ELF file; empty when it is not one.
std::set<std::string> elfSections(const fs::path& path) {
  const std::string bytes = testimg::readFile(path);
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header) return {};
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum ||
      header.e_shoff + uint64_t{header.e_shnum} * sizeof(Elf64_Shdr) > bytes.size()) {
    return {};
  }
  auto section = [&](size_t i) {
    Elf64_Shdr s;
    std::memcpy(&s, bytes.data() + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  Elf64_Shdr names = section(header.e_shstrndx);
  if (names.sh_offset + names.sh_size > bytes.size()) return {};
  std::set<std::string> out;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    uint32_t at = section(i).sh_name;
    if (at >= names.sh_size) return {};
    out.insert(std::string(bytes.c_str() + names.sh_offset + at));  // NUL-terminated in the table
  }
  return out;
}

bool hasDebugOrSymbols(const std::set<std::string>& sections) {
  for (const std::string& name : sections) {
    if (name == ".symtab" || name.rfind(".debug", 0) == 0) return true;
  }
  return false;
}

// Runs `argv` (argv[0] a full path) in `dir` and expects exit status 0.
void run(const std::vector<std::string>& argv, const std::string& dir) {
  platform::ProcessLimits limits;
  limits.timeLimit = 120s;
  limits.maxStandardError = size_t{1} << 20;
  platform::ProcessRun r = platform::runProcess(argv, dir, limits);
  EXPECT_TRUE(r.ending == platform::ProcessRun::Ending::kExited && r.exitStatus == 0)
      << argv[0] << " failed:\n" << r.standardOutput << r.standardError;
}

TEST(PluginPackageTest, UnpackedIntoAPluginsDirectoryThePluginRuns) {
  testimg::TempDir temp;
  const fs::path root = temp.path();
  ASSERT_FALSE(root.empty());
  const std::string name = std::string(PLUGIN_FOLDER_NAME) + "-" + PROJECT_VERSION_TEXT + "-linux-x86_64-native";

  run({CPACK_COMMAND_PATH, "--config", std::string(TEST_BINARY_DIR) + "/CPackConfig.cmake", "-B",
       (root / "out").string()},
      root.string());
  const fs::path tarball = root / "out" / (name + ".tar.gz");
  ASSERT_TRUE(fs::is_regular_file(tarball));

  // The whole install: unpack into the plugins directory.
  const fs::path plugins = root / "Plugins";
  fs::create_directory(plugins);
  run({"/bin/tar", "-xzf", tarball.string()}, plugins.string());
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(plugins)) top.push_back(entry.path().filename());
  EXPECT_EQ(top, std::vector<std::string>{PLUGIN_FOLDER_NAME}) << "the folder and nothing beside it";

  const fs::path folder = plugins / PLUGIN_FOLDER_NAME;
  std::optional<Json> manifest = platform::parseJson(testimg::readFile(folder / "manifest.json"));
  ASSERT_TRUE(manifest && manifest->is_object());
  EXPECT_EQ((*manifest)["version"], PROJECT_VERSION_TEXT);
  const fs::path exe = folder / (*manifest)["executable"].get<std::string>();
  ASSERT_EQ(access(exe.c_str(), X_OK), 0) << exe;
  for (const char* part : {"player.json", "Player/Scripts/GetState.scpt", "Images/btn_music_volume_up.png",
                           "Player/player.sh", "Player/Artwork/track-1.jpg"}) {
    EXPECT_TRUE(fs::is_regular_file(folder / part)) << part;
  }

  // Stripped there; the build keeps the symbols.
  std::set<std::string> packedSections = elfSections(exe);
  ASSERT_TRUE(packedSections.count(".text")) << exe << " is not an ELF executable";
  EXPECT_FALSE(hasDebugOrSymbols(packedSections));
  EXPECT_TRUE(hasDebugOrSymbols(elfSections(PLUGIN_BINARY)));

  // A host starts it from there and it registers.
  HostServer server;
  PluginProcess plugin({"-port", std::to_string(server.port()), "-pluginUUID", "UUID-1",
                        "-registerEvent", "registerPlugin", "-info", R"({"application":{}})"},
                       exe.string());
  ASSERT_TRUE(plugin.started());
  auto first = server.waitForFrame(0, 10s);
  ASSERT_TRUE(first) << plugin.stderrText();
  EXPECT_EQ(platform::parseJson(first->payload),
            Json::parse(R"({"event":"registerPlugin","uuid":"UUID-1"})"));
}

}  // namespace
