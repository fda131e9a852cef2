// The README and the pages of docs/ point at each other, at headings and at
// files of the tree. These tests keep those pointers true: every relative
// link names a file that exists, every #anchor names a heading of the file
// it points into (by GitHub's rule for heading anchors), and every
// backticked path under one of the source folders exists. Links to other
// sites are not followed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& path) { return testimg::readFile(path.string()); }

// The lines of a Markdown file outside code: fenced blocks and lines
// indented by four spaces are left out, so that a shell comment in an
// example is never taken for a heading.
std::vector<std::string> proseLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  bool fenced = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
      continue;
    }
    if (fenced || line.rfind("    ", 0) == 0) continue;
    lines.push_back(line);
  }
  return lines;
}

// GitHub's anchor for a heading: lower case, punctuation other than '-' and
// '_' dropped, each space a '-'. Bytes of multi-byte UTF-8 letters stay.
std::string anchorOf(const std::string& heading) {
  std::string anchor;
  for (unsigned char c : heading) {
    if (c >= 0x80 || std::isalnum(c) || c == '-' || c == '_') {
      anchor += static_cast<char>(c < 0x80 ? std::tolower(c) : c);
    } else if (c == ' ') {
      anchor += '-';
    }
  }
  return anchor;
}

// Every anchor of a file's headings; a repeated heading gets "-1", "-2", ...
std::set<std::string> anchorsOf(const std::string& text) {
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  static const std::regex heading(R"(^#{1,6}\s+(.*?)\s*#*\s*$)");
  for (const std::string& line : proseLines(text)) {
    std::smatch m;
    if (!std::regex_match(line, m, heading)) continue;
    const std::string base = anchorOf(m[1].str());
    const int n = seen[base]++;
    anchors.insert(n == 0 ? base : base + "-" + std::to_string(n));
  }
  return anchors;
}

// A backticked path may hold a glob ('*'), a choice ("{up,down}") or a
// placeholder in capitals (NAME, ARCH, VERSION): each component is matched
// as a pattern against what the folder holds.
std::string componentPattern(const std::string& part) {
  std::string re;
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '*') {
      re += ".*";
    } else if (c == '{') {
      const size_t end = part.find('}', i);
      if (end == std::string::npos) return "";
      std::string choice = part.substr(i + 1, end - i - 1);
      std::replace(choice.begin(), choice.end(), ',', '|');
      re += "(" + choice + ")";
      i = end;
    } else if (std::isupper(static_cast<unsigned char>(c)) && i + 1 < part.size() &&
               std::isupper(static_cast<unsigned char>(part[i + 1]))) {
      while (i + 1 < part.size() && (std::isupper(static_cast<unsigned char>(part[i + 1])) ||
                                     part[i + 1] == '_')) {
        ++i;
      }
      re += ".+";
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') {
      re += c;
    } else {
      re += std::string("\\") + c;
    }
  }
  return re;
}

bool pathMatches(const fs::path& dir, const std::vector<std::string>& parts, size_t at) {
  if (at == parts.size()) return true;
  if (parts[at].empty()) return pathMatches(dir, parts, at + 1);  // a trailing '/'
  if (fs::exists(dir / parts[at])) return pathMatches(dir / parts[at], parts, at + 1);
  const std::string pattern = componentPattern(parts[at]);
  if (pattern.empty() || !fs::is_directory(dir)) return false;
  const std::regex re(pattern);
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (std::regex_match(e.path().filename().string(), re) && pathMatches(e.path(), parts, at + 1)) {
      return true;
    }
  }
  return false;
}

// What is wrong with the pointers of one Markdown file, one line a fault.
std::vector<std::string> faultsOf(const fs::path& root, const fs::path& file) {
  std::vector<std::string> faults;
  const std::string text = readText(file);
  const std::string name = fs::relative(file, root).string();
  static const std::regex link(R"(\]\(([^)\s]+)(\s+"[^"]*")?\))");
  static const std::regex scheme(R"(^[A-Za-z][A-Za-z0-9+.-]*:)");
  static const std::regex code("`([^`]+)`");
  static const std::regex sourcePath(R"(^(\./)?(src|tools|tests|cmake|plugin|bench)/)");
  for (const std::string& line : proseLines(text)) {
    for (std::sregex_iterator it(line.begin(), line.end(), link), end; it != end; ++it) {
      const std::string target = (*it)[1].str();
      if (std::regex_search(target, scheme)) continue;
      const size_t hash = target.find('#');
      const std::string path = target.substr(0, hash);
      const fs::path pointed = path.empty() ? file : file.parent_path() / path;
      if (!fs::exists(pointed)) {
        faults.push_back(name + ": link to a missing file: " + target);
        continue;
      }
      if (hash == std::string::npos) continue;
      const std::string anchor = target.substr(hash + 1);
      if (fs::is_directory(pointed) || anchorsOf(readText(pointed)).count(anchor) == 0) {
        faults.push_back(name + ": no heading for the anchor: " + target);
      }
    }
    for (std::sregex_iterator it(line.begin(), line.end(), code), end; it != end; ++it) {
      std::string word = (*it)[1].str();
      word = word.substr(0, word.find(' '));
      if (!std::regex_search(word, sourcePath)) continue;
      std::vector<std::string> parts;
      std::stringstream split(word.rfind("./", 0) == 0 ? word.substr(2) : word);
      for (std::string part; std::getline(split, part, '/');) parts.push_back(part);
      if (!pathMatches(root, parts, 0)) faults.push_back(name + ": no such path: " + word);
    }
  }
  return faults;
}

std::vector<std::string> faultsOfDocs(const fs::path& root) {
  std::vector<fs::path> files = {root / "README.md"};
  if (fs::is_directory(root / "docs")) {
    for (const fs::directory_entry& e : fs::directory_iterator(root / "docs")) {
      if (e.path().extension() == ".md") files.push_back(e.path());
    }
  }
  std::vector<std::string> faults;
  for (const fs::path& f : files) {
    for (std::string& fault : faultsOf(root, f)) faults.push_back(std::move(fault));
  }
  return faults;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DocsLinksTest, TheReadmeAndDocsPointAtWhatExists) {
  const std::vector<std::string> faults = faultsOfDocs(TEST_SOURCE_DIR);
  std::string all;
  for (const std::string& f : faults) all += f + "\n";
  EXPECT_TRUE(faults.empty()) << all;
  EXPECT_TRUE(fs::is_regular_file(fs::path(TEST_SOURCE_DIR) / "docs" / "development.md"));
}

TEST(DocsLinksTest, HeadingAnchorsFollowGitHubsRule) {
  const std::set<std::string> anchors = anchorsOf(
      "# macOS\n"
      "## The universal folder, cross-built on Linux\n"
      "## Volume keys: the player's own sound stream\n"
      "## `run-tests.sh` and its_stages\n"
      "## Notes\n"
      "## Notes\n"
      "## Notes\n"
      "    # not a heading: an example's comment\n"
      "```\n# nor this\n```\n"
      "## Réglages\n");
  const std::set<std::string> expected = {
      "macos",  "the-universal-folder-cross-built-on-linux", "volume-keys-the-players-own-sound-stream",
      "run-testssh-and-its_stages", "notes", "notes-1", "notes-2", "réglages"};
  EXPECT_EQ(anchors, expected);
}

// Each fixture is a README with one pointer, in a tree of its own.
TEST(DocsLinksTest, EachKindOfBrokenPointerIsFound) {
  struct Case {
    const char* readme;
    const char* fault;  // nullptr: none
  };
  const Case cases[] = {
      {"See [the deck](docs/deck.md).\n", nullptr},
      {"See [the deck](docs/gone.md).\n", "link to a missing file: docs/gone.md"},
      {"See [a part](docs/deck.md#starting-it).\n", nullptr},
      {"See [a part](docs/deck.md#stopping-it).\n", "no heading for the anchor: docs/deck.md#stopping-it"},
      {"# Top\n## Top\nSee [the second](#top-1).\n", nullptr},
      {"# Top\nSee [a third](#top-2).\n", "no heading for the anchor: #top-2"},
      {"Read [elsewhere](https://example.invalid/nothing#here).\n", nullptr},
      {"The code is in `src/main.cc` and `tools/gen/*.cc`, one per `src/NAME.h`.\n", nullptr},
      {"The code is in `src/gone.cc`.\n", "no such path: src/gone.cc"},
      {"Run `tools/gen/make.sh --all` once.\n", "no such path: tools/gen/make.sh"},
      {"    `src/gone.cc` in an example is not checked\n", nullptr},
  };
  for (const Case& c : cases) {
    testimg::TempDir tree;
    const fs::path root = tree.path();
    write(root / "README.md", c.readme);
    write(root / "docs/deck.md", "# The deck\n## Starting it\n");
    write(root / "src/main.cc", "");
    write(root / "src/plugin.h", "");
    write(root / "tools/gen/icons.cc", "");
    const std::vector<std::string> faults = faultsOfDocs(root);
    if (c.fault == nullptr) {
      EXPECT_TRUE(faults.empty()) << c.readme << (faults.empty() ? "" : faults[0]);
    } else {
      ASSERT_EQ(faults.size(), 1u) << c.readme;
      EXPECT_EQ(faults[0], std::string("README.md: ") + c.fault) << c.readme;
    }
  }
}

}  // namespace
