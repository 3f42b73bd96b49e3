#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_folder.h"
#include "unzipupdate.h"
#include "zip_writer.h"

namespace tessel::upgrader {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempFolder;
using testing::WriteText;
using testing::ZipEntry;

int Mode(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Every path below root, relative, sorted.
std::vector<std::string> Listing(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(EntryPath, RefusesNamesThatLeaveTheFolder) {
  struct Case {
    std::string name;
    std::optional<std::string> path;
  } cases[] = {
      {"tessel", "tessel"},
      {"data/readme.txt", "data/readme.txt"},
      {"data\\sub\\a.txt", "data/sub/a.txt"},
      {"./a//b/./c", "a/b/c"},
      {"dir/", "dir"},
      {"./", ""},
      {"a..b/c..", "a..b/c.."},
      {"", std::nullopt},
      {"../evil", std::nullopt},
      {"a/../../evil", std::nullopt},
      {"a/..", std::nullopt},
      {"..\\evil", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\abs", std::nullopt},
      {"C:\\x.txt", std::nullopt},
      {"c:x.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto p = EntryPath(c.name);
    EXPECT_EQ(p.has_value(), c.path.has_value()) << c.name;
    if (p && c.path) {
      EXPECT_EQ(p->string(), *c.path) << c.name;
    }
  }
}

TEST(ExtractZip, ReplacesFilesAndKeepsTheArchivesFolders) {
  TempFolder dir;
  const fs::path app = dir / "app";
  fs::create_directories(app / "data");
  WriteText(app / "data" / "readme.txt", "old text that is longer than the new one");
  fs::permissions(app / "data" / "readme.txt", fs::perms::owner_read | fs::perms::owner_write);
  WriteText(app / "keep.txt", "kept");
  ASSERT_TRUE(testing::WriteZip(dir / "u.zip", {
                                                   {"tessel", "#!/bin/sh\n", 04755},
                                                   {"data/readme.txt", "v2", -1},
                                                   {"empty/", "", 040755},
                                                   {"win\\sub\\file.txt", "w", -1},
                                                   {"lib/libx.so", std::string(100000, 'x'), 0644},
                                               }));
  const ExtractResult r = ExtractZip(dir / "u.zip", app);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.files, 4);
  EXPECT_EQ(ReadText(app / "tessel"), "#!/bin/sh\n");
  EXPECT_EQ(Mode(app / "tessel"), 0755) << "set-user bit dropped";
  EXPECT_EQ(ReadText(app / "data" / "readme.txt"), "v2");
  EXPECT_EQ(Mode(app / "data" / "readme.txt"), 0600) << "a replaced file keeps its permissions";
  EXPECT_EQ(ReadText(app / "win" / "sub" / "file.txt"), "w");
  EXPECT_EQ(Mode(app / "win" / "sub" / "file.txt"), 0644);
  EXPECT_EQ(ReadText(app / "lib" / "libx.so"), std::string(100000, 'x'));
  EXPECT_TRUE(fs::is_directory(app / "empty"));
  EXPECT_EQ(ReadText(app / "keep.txt"), "kept");
  EXPECT_EQ(Listing(app), (std::vector<std::string>{"data", "data/readme.txt", "empty", "keep.txt", "lib",
                                                    "lib/libx.so", "tessel", "win", "win/sub", "win/sub/file.txt"}))
      << "no temporary files left";
}

TEST(ExtractZip, RefusedEntriesFailTheWholeExtraction) {
  for (const std::string bad : {"../evil.txt", "/tmp/evil.txt", "a/../../evil.txt", "..\\evil.txt", "C:\\evil.txt"}) {
    SCOPED_TRACE(bad);
    TempFolder dir;
    const fs::path app = dir / "app";
    fs::create_directories(app);
    WriteText(app / "tessel", "v1");
    // The good entry comes first: it must not be written either.
    ASSERT_TRUE(testing::WriteZip(dir / "u.zip", {{"tessel", "v2", 0755}, {bad, "evil", -1}}));
    const ExtractResult r = ExtractZip(dir / "u.zip", app);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("refused entry"), std::string::npos) << r.error;
    EXPECT_EQ(ReadText(app / "tessel"), "v1");
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"app", "app/tessel", "u.zip"}));
    EXPECT_FALSE(fs::exists("/tmp/evil.txt") && ReadText("/tmp/evil.txt") == "evil");
  }
}

TEST(ExtractZip, AFolderLinkLeadingOutsideIsRefused) {
  TempFolder dir;
  const fs::path app = dir / "app";
  fs::create_directories(app);
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", app / "out");
  ASSERT_TRUE(testing::WriteZip(dir / "u.zip", {{"out/new/x.txt", "x", -1}}));
  const ExtractResult r = ExtractZip(dir / "u.zip", app);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST(ExtractZip, DamagedArchivesFailAndLeaveFilesAsTheyWere) {
  TempFolder dir;
  const fs::path app = dir / "app";
  fs::create_directories(app);
  WriteText(app / "tessel", "v1");
  ASSERT_TRUE(testing::WriteZip(dir / "good.zip", {{"tessel", std::string(4000, 'n'), 0755}}));
  const std::string good = ReadText(dir / "good.zip");
  // Local header: 30 bytes, then the name ("tessel") and the data.
  std::string damaged = good;
  damaged[30 + 6 + 2] = static_cast<char>(damaged[30 + 6 + 2] ^ 0x55);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"not a ZIP archive", "this is not a zip archive"},
      {"empty file", ""},
      {"cut short", good.substr(0, good.size() / 2)},
      {"damaged data", damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(dir / "u.zip", c.bytes);
    const ExtractResult r = ExtractZip(dir / "u.zip", app);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(ReadText(app / "tessel"), "v1");
    EXPECT_EQ(Listing(app), std::vector<std::string>{"tessel"});
  }
  EXPECT_FALSE(ExtractZip(dir / "missing.zip", app).ok);
}

}  // namespace
}  // namespace tessel::upgrader
