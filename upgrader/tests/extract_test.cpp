// Unpacking update archives over a program folder: what is refused, what is
// checked, and that the folder is always either wholly old or wholly new.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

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

// Gives the low twelve mode bits, so a set-user bit would show: 04755 stays distinct from 0755. A
// failed stat gives -1, which no real mode equals, so a missing file fails a comparison instead of
// matching by chance. stat follows links, so for a link this is the target's mode.
int Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Every path below root, relative, sorted.
std::vector<std::string> Listing(const fs::path& root) {
  // Directory iteration has no defined order, so the sort is what makes comparison with a
  // written-out list possible. Folders are listed as well as files, without a trailing slash, and
  // links to folders are listed but not entered.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The result has three outcomes: a cleaned relative path, an empty path for a name that means the
// folder itself ("./"), and nullopt for a refused name. Backslashes count as separators, and only
// a whole ".." component is refused, so "a..b/c.." passes while "a/.." fails even though it would
// stay inside the folder.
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
      {"a\nb.txt", std::nullopt},
      {"a/b\r", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto p = EntryPath(c.name);
    EXPECT_EQ(p.has_value(), c.path.has_value()) << c.name;
    // A wrong accept or refuse has already been reported above. This guard keeps the test from
    // reading an empty optional and lets the remaining cases run.
    if (p && c.path) {
      EXPECT_EQ(p->string(), *c.path) << c.name;
    }
  }
}

TEST(ExtractZip, ReplacesFilesAndKeepsTheArchivesFolders) {
  TempFolder dir;
  const fs::path app = dir / "app";
  fs::create_directories(app / "data");
  // The replacement is the two bytes "v2". Writing over the old file without cutting it would
  // leave the tail of this longer text behind.
  WriteText(app / "data" / "readme.txt", "old text that is longer than the new one");
  // 0600 differs from the 0644 that a new file without stored permissions gets, so the later check
  // can tell kept permissions from default ones.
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
  // Five entries but four files: the folder entry "empty/" is created yet not counted.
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
  // The full listing also proves that the backslash name became real folders "win" and "win/sub",
  // not one file with backslashes in its name.
  EXPECT_EQ(Listing(app), (std::vector<std::string>{"data", "data/readme.txt", "empty", "keep.txt", "lib",
                                                    "lib/libx.so", "tessel", "win", "win/sub", "win/sub/file.txt"}))
      << "no temporary files left";
}

TEST(ExtractZip, RefusedEntriesFailTheWholeExtraction) {
  // The two names below .tesselupdate stay inside the program folder, yet are refused because an
  // archive must not supply its own journal or staged files. The second starts with "./", so the
  // comparison has to happen after the name is cleaned, not on the raw text.
  for (const std::string bad : {"../evil.txt", "/tmp/evil.txt", "a/../../evil.txt", "..\\evil.txt", "C:\\evil.txt",
                                ".tesselupdate/journal", "./.tesselupdate/staging/tessel", "new\nline.txt"}) {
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
    // Lists the parent of the program folder, because "../evil.txt" would land beside app, where a
    // listing of app alone would miss it.
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"app", "app/tessel", "u.zip"}));
    // The content is compared too, so an unrelated file that already has this name on the machine
    // does not fail the test.
    EXPECT_FALSE(fs::exists("/tmp/evil.txt") && ReadText("/tmp/evil.txt") == "evil");
  }
}

TEST(ExtractZip, AFolderLinkLeadingOutsideIsRefused) {
  TempFolder dir;
  const fs::path app = dir / "app";
  fs::create_directories(app);
  fs::create_directories(dir / "outside");
  // The entry name "out/new/x.txt" has nothing wrong in its text, so EntryPath has no reason to
  // refuse it. Only looking at what "out" is on disk shows that the file would land outside the
  // program folder.
  fs::create_directory_symlink(dir / "outside", app / "out");
  ASSERT_TRUE(testing::WriteZip(dir / "u.zip", {{"out/new/x.txt", "x", -1}}));
  const ExtractResult r = ExtractZip(dir / "u.zip", app);
  EXPECT_FALSE(r.ok);
  // Emptiness covers the folder "new" as well as the file: creating the parent folders before
  // noticing the link would already fail here.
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
  // Offset 38 is the third byte of the entry's data. The headers stay intact, so the archive still
  // opens and the damage has to be found while the data is read.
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
  // All cases share one program folder and it is not rebuilt between them, so each case relies on
  // the one before having left "tessel" as the only file, with its old text.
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

using testing::Snapshot;
using testing::TakeSnapshot;

// An installed program folder and an update for it, made with Python's
// zipfile: one file replaced (the client), one new in a new folder, one
// replaced below a folder, an empty folder.
struct Installation {
  // Must stay the first member: app and archive are initialised from it, and members are
  // initialised in the order they are declared.
  TempFolder dir;
  fs::path app = dir / "app";
  fs::path archive = dir / "u.zip";
  // Both are taken once in the constructor. Tests compare the folder with before after a failed or
  // undone installation and with after once it has committed, so they need no expected contents of
  // their own.
  Snapshot before, after;

  // Gives the same text for the same arguments, so a test can rebuild the expected contents
  // instead of storing them. The unsigned arithmetic wraps, which is well defined. With seed 1 the
  // numbers start 1, 9, so Text(8, 1) builds "word1 word9 " and cuts it to "word1 wo".
  static std::string Text(size_t n, unsigned seed) {
    std::string t;
    for (unsigned x = seed; t.size() < n; x = x * 1103515245u + 12345u) t += "word" + std::to_string(x % 97) + " ";
    return t.substr(0, n);
  }

  // Installs the update once for real to record the after state, then rebuilds the old folder, so
  // a test starts with the old files and an unused update. The checks are EXPECT because ASSERT
  // returns from the function, which a constructor does not allow.
  Installation() {
    MakeOld();
    before = TakeSnapshot(app);
    EXPECT_TRUE(testing::WritePythonZip(archive, {{"Tessel", Text(20000, 1), 0755, "deflated"},
                                                  {"data/readme.txt", "v2 readme", -1, "stored"},
                                                  {"lib/libx.so", Text(5000, 2), 0644, "deflated"},
                                                  {"empty/", "", 0755, "stored"}}));
    const ExtractResult r = ExtractZip(archive, app);
    EXPECT_TRUE(r.ok) << r.error;
    after = TakeSnapshot(app);
    MakeOld();
  }

  void MakeOld() {
    // Removing the whole folder also clears new files and any work folder a killed installation
    // left, so this can be called between cases. The archive lies beside app and is not touched.
    fs::remove_all(app);
    fs::create_directories(app / "data");
    WriteText(app / "Tessel", "v1 client");
    // 0700 here against the archive's 0755 makes the client's permissions part of the difference
    // between the before and after snapshots, not just its text.
    fs::permissions(app / "Tessel", fs::perms::owner_all);
    WriteText(app / "data" / "readme.txt", "v1 readme");
    WriteText(app / "keep.txt", "kept");
  }
};

// Other tests trust inst.after, which was recorded from ExtractZip's own result. This one checks
// that snapshot against contents and modes written out by hand, so a mistake there cannot pass
// unnoticed in the rest.
TEST(ExtractZip, TheUpdatedFolderHoldsExactlyTheArchivesFilesBesideTheOthers) {
  Installation inst;
  EXPECT_EQ(inst.after, (Snapshot{{"Tessel", testing::FileRecord(0755, Installation::Text(20000, 1))},
                                  {"data", "D"},
                                  {"data/readme.txt", "644 v2 readme"},
                                  {"empty", "D"},
                                  {"keep.txt", "644 kept"},
                                  {"lib", "D"},
                                  {"lib/libx.so", testing::FileRecord(0644, Installation::Text(5000, 2))}}));
}

TEST(ExtractZip, MethodsOtherThanStoredAndDeflatedAreRefusedBeforeAnythingIsWritten) {
  Installation inst;
  const std::string client = Installation::Text(3000, 3);
  struct Case {
    const char* what;
    std::vector<testing::ZipEntry> entries;
  } cases[] = {
      {"bzip2", {{"Tessel", client, 0755, "bzip2"}}},
      {"lzma", {{"Tessel", client, 0755, "lzma"}}},
      // The good entry comes first: it must not be written either.
      {"deflated, then bzip2", {{"data/readme.txt", "v2", -1, "deflated"}, {"Tessel", client, 0755, "bzip2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Overwrites the fixture's update, which its constructor has already used to record the
    // snapshots; inst.before still describes the folder because only the archive changes.
    ASSERT_TRUE(testing::WritePythonZip(inst.archive, c.entries));
    const ExtractResult r = ExtractZip(inst.archive, inst.app);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("compression method"), std::string::npos) << r.error;
    EXPECT_EQ(TakeSnapshot(inst.app), inst.before);
  }
}

TEST(ExtractZip, InfoZipArchivesUnpackOrAreRefusedWhole) {
  // What Info-ZIP zip writes with these options, over a folder with an older
  // client. Stored as a link (-y), the client would become a file holding
  // the link's target.
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool clientIsLink;  // the source folder's client is a link to the program
    std::string error;  // empty: the archive installs
  } cases[] = {
      {"deflated", {}, false, ""},
      {"stored", {"-0"}, false, ""},
      {"zip64, deflated", {"-fz"}, false, ""},
      {"zip64, stored", {"-fz", "-0"}, false, ""},
      {"a link followed", {}, true, ""},
      {"bzip2", {"-Z", "bzip2"}, false, "compression method"},
      {"a link stored as a link", {"-y"}, true, "refused entry Tessel: a symbolic link"},
      {"zip64, a link stored as a link", {"-fz", "-y"}, true, "refused entry Tessel: a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    const fs::path src = dir / "src", app = dir / "app";
    fs::create_directories(src / "lang");
    fs::create_directories(app);
    const std::string client = Installation::Text(8000, 4);
    const auto program = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
    WriteText(src / "lang" / "language.dat", "[const]\n");
    fs::permissions(src / "lang" / "language.dat",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    if (c.clientIsLink) {
      WriteText(src / "lang" / "program", client);
      fs::permissions(src / "lang" / "program", program);
      // The link's target is relative to the folder that holds the link, so it resolves inside
      // src. Followed, the entry holds the program's text; stored with -y, it holds just the words
      // "lang/program".
      fs::create_symlink("lang/program", src / "Tessel");
    } else {
      WriteText(src / "Tessel", client);
      fs::permissions(src / "Tessel", program);
    }
    WriteText(app / "Tessel", "v1");
    const Snapshot before = TakeSnapshot(app);
    std::vector<std::string> args = {"-q", "-r"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The archive is written outside src, so that zip, walking ".", does not meet its own output
    // and the source snapshot holds nothing extra.
    args.insert(args.end(), {(dir / "u.zip").string(), "."});
    ASSERT_TRUE(testing::RunInfoZip(src, args));

    const ExtractResult r = ExtractZip(dir / "u.zip", app);
    EXPECT_EQ(r.ok, c.error.empty()) << r.error;
    // For the cases that install, c.error is empty and find returns 0, so this line checks only
    // the refused ones.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    Snapshot installed = TakeSnapshot(src);
    // The expected folder is the source folder, except that the client must be a regular file even
    // where src holds a link. 0750 is the mode set above: all for the owner, read and execute for
    // the group. The old client in app has its own mode, which the stored one replaces.
    installed["Tessel"] = testing::FileRecord(0750, client);
    EXPECT_EQ(TakeSnapshot(app), c.error.empty() ? installed : before);
  }
}

// Where the 8-byte values of the zip64 extra field (id 1) begin in the header
// at `at`, a local header or a directory record; npos when it has none.
size_t Zip64Values(const std::string& zip, size_t at) {
  // Reads a little-endian 16-bit value. The casts matter: a plain char of 0x80 or more may be
  // negative and would set all the higher bits of the result.
  const auto get16 = [&](size_t i) {
    return static_cast<size_t>(static_cast<unsigned char>(zip[i]) | static_cast<unsigned char>(zip[i + 1]) << 8);
  };
  // The two header kinds hold the same lengths at different places. A local header has 30 fixed
  // bytes with the name and extra lengths at 26 and 28; a directory record has 46 with them at 28
  // and 30. In both, the name follows the fixed part and the extra fields follow the name.
  const bool local = zip.compare(at, 4, std::string("PK\x03\x04", 4)) == 0;
  const size_t fixed = local ? 30 : 46;
  size_t extra = at + fixed + get16(at + (local ? 26 : 28));
  const size_t end = extra + get16(at + (local ? 28 : 30));
  // Each extra field is a 2-byte id, a 2-byte length and that many bytes of data, so a field of
  // length 16 puts the next one 20 bytes on. The result points past id and length, which lets the
  // caller reach the length at result - 2 and the id at result - 4.
  for (; extra + 4 <= end; extra += 4 + get16(extra + 2))
    if (get16(extra) == 1) return extra + 4;
  return std::string::npos;
}

void Put64(std::string& s, size_t at, std::uint64_t v) {
  // Lowest byte first, as ZIP stores numbers. 6 GiB is 0x180000000 and becomes 00 00 00 80 01 00
  // 00 00.
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(ExtractZip, Zip64SizesAreTakenFromTheirFieldAndWeighed) {
  // Info-ZIP's zip64 records of a small file (the headers' sizes 0xFFFFFFFF),
  // changed: the size in the zip64 fields raised to 6 GiB, which must not
  // fit in 5 GiB free, or the directory's zip64 field renamed away.
  const auto get16 = [](const std::string& s, size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
  };
  struct Case {
    const char* what;
    bool declare6GiB;
    bool dropDirectoryField;
    std::string error;
  } cases[] = {
      {"declared over 4 GiB", true, false, "the update needs"},
      {"without its zip64 field", false, true, "zip64 sizes are missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installation inst;
    const fs::path src = inst.dir / "src";
    fs::create_directories(src);
    WriteText(src / "Tessel", Installation::Text(5000, 7));
    // Info-ZIP adds to an archive that already exists, so without this the fixture's entries would
    // stay in the file and the first header would not be the one under test.
    fs::remove(inst.archive);
    ASSERT_TRUE(testing::RunInfoZip(src, {"-q", "-fz", inst.archive.string(), "Tessel"}));
    std::string zip = ReadText(inst.archive);
    const size_t central = zip.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(central, std::string::npos);
    // The first local header starts at offset 0 and its directory record at central. The size is
    // raised in both, so the two still agree and the refusal has to come from the free space.
    for (const size_t header : {size_t{0}, central}) {
      const size_t values = Zip64Values(zip, header);
      ASSERT_NE(values, std::string::npos) << "no zip64 field at " << header;
      // The two bytes before the values are the field's length. At least 8 means the size about to
      // be overwritten really lies inside this field.
      ASSERT_GE(get16(zip, values - 2), 8u);
      if (c.declare6GiB) Put64(zip, values, std::uint64_t{6} << 30);          // the uncompressed size comes first
      // Changes the low byte of the id from 1 to 0x7f in the directory record only. Its length
      // stays right, so the extra fields still parse, but the 0xFFFFFFFF sizes no longer have real
      // values to go with them.
      if (c.dropDirectoryField && header == central) zip[values - 4] = 0x7f;  // an id nobody reads
    }
    WriteText(inst.archive, zip);
    InstallOptions o;
    // A fixed answer in place of the real disk's makes the outcome the same on every machine: 6
    // GiB declared against 5 GiB free.
    o.freeSpace = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{5} << 30); };
    const ExtractResult r = ExtractZip(inst.archive, inst.app, o);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    EXPECT_EQ(TakeSnapshot(inst.app), inst.before);
  }
}

TEST(ExtractZip, LinksAndOtherSpecialEntriesAreRefusedBeforeAnythingIsWritten) {
  // The types a Unix archiver stores with the permissions; the good entry
  // comes first and must not be written either.
  struct Case {
    const char* what;
    // The file type sits in the bits above the permissions: 0120777 is type 0120000 with
    // permissions 0777.
    int mode;
  } cases[] = {
      {"a symbolic link", 0120777}, {"a FIFO", 010644},    {"a character device", 020644},
      {"a block device", 060644},   {"a socket", 0140755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installation inst;
    ASSERT_TRUE(testing::WriteZip(inst.archive, {{"data/readme.txt", "v2", 0644}, {"Tessel", "/bin/sh", c.mode}}));
    const ExtractResult r = ExtractZip(inst.archive, inst.app);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("refused entry Tessel"), std::string::npos) << r.error;
    EXPECT_EQ(TakeSnapshot(inst.app), inst.before);
  }
}

TEST(ExtractZip, NoFileIsInstalledWritableByGroupOrOthers) {
  // Executables get 0755 at most and other files 0644 at most, whatever the
  // archive stores; a replaced file without stored permissions keeps its own
  // within the same bounds.
  struct Case {
    int stored;  // -1: none stored
    // The bounds only take bits away. 0775 & 0755 gives 0755 and 0664 & 0644 gives 0644, while
    // 0700 and 0600 pass unchanged and gain nothing for group or others.
    int installed;
  } cases[] = {{0777, 0755}, {0666, 0644}, {0775, 0755}, {0664, 0644}, {0757, 0755}, {04777, 0755},
               {0755, 0755}, {0644, 0644}, {0700, 0700}, {0600, 0600}, {-1, 0644}};
  TempFolder dir;
  const fs::path app = dir / "app";
  fs::create_directories(app);
  WriteText(app / "replaced", "v1");
  fs::permissions(app / "replaced", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  std::vector<ZipEntry> entries = {{"replaced", "v2", -1}};
  // Octal text serves both as part of the file name and as readable output when a check fails. The
  // names must differ, as entries that clash are refused, so each stored value may appear in the
  // table only once.
  const auto name = [](int mode) {
    return mode < 0 ? std::string("none") : (std::ostringstream() << std::oct << mode).str();
  };
  for (const auto& c : cases) entries.push_back({"file" + name(c.stored), "x", c.stored});
  ASSERT_TRUE(testing::WriteZip(dir / "u.zip", entries));
  const ExtractResult r = ExtractZip(dir / "u.zip", app);
  ASSERT_TRUE(r.ok) << r.error;
  for (const auto& c : cases)
    EXPECT_EQ(name(Mode(app / ("file" + name(c.stored)))), name(c.installed)) << name(c.stored);
  // The old file had 0666 and the entry stores no mode: the kept permissions are cut to 0666 &
  // 0644 = 0644.
  EXPECT_EQ(name(Mode(app / "replaced")), "644");
}

// The first four cases clash within the archive, in either order of file and folder. The last two
// clash only with what is on disk, so a check of the archive's own names is not enough.
TEST(ExtractZip, EntriesThatClashAreRefused) {
  struct Case {
    const char* what;
    std::vector<testing::ZipEntry> entries;
    bool folderNamedDataFile;  // the program folder holds a folder "data/file"
  } cases[] = {
      {"the same name twice", {{"Tessel", "a"}, {"Tessel", "b"}}, false},
      {"the same file by two names", {{"lib/x", "a"}, {"lib\\x", "b"}}, false},
      {"a file, then a folder of its name", {{"lib", "a"}, {"lib/x", "b"}}, false},
      {"a folder, then a file of its name", {{"lib/x", "a"}, {"lib", "b"}}, false},
      {"a file where the folder holds a folder", {{"data/file", "a"}}, true},
      {"a folder where the folder holds a file", {{"keep.txt/x", "a"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    const fs::path app = dir / "app";
    fs::create_directories(app);
    WriteText(app / "keep.txt", "kept");
    if (c.folderNamedDataFile) fs::create_directories(app / "data" / "file");
    // Taken after the extra folder is made, so that folder belongs to the state the refusal must
    // preserve.
    const Snapshot before = TakeSnapshot(app);
    ASSERT_TRUE(testing::WriteZip(dir / "u.zip", c.entries));
    const ExtractResult r = ExtractZip(dir / "u.zip", app);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("refused entry"), std::string::npos) << r.error;
    EXPECT_EQ(TakeSnapshot(app), before);
  }
}

// Where the end-of-directory record says the central directory starts.
size_t CentralDirectoryOffset(const std::string& zip) {
  // Searched from the back because this record closes the archive, and the same four bytes might
  // also turn up earlier in compressed data.
  const size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  // The offset occupies bytes 16 to 19 of the record, so 20 bytes must be present. 0 reports
  // failure; callers check for it or for the directory's signature at the result.
  if (eocd == std::string::npos || eocd + 20 > zip.size()) return 0;
  size_t off = 0;
  // Goes from the highest byte down, shifting as it goes: bytes 2C 01 00 00 give 0, 0, 1, then
  // 0x12C, which is 300.
  for (int i = 3; i >= 0; --i) off = off << 8 | static_cast<unsigned char>(zip[eocd + 16 + i]);
  return off;
}

TEST(ExtractZip, ADamagedArchiveLeavesTheFolderAllOldOrAllNew) {
  Installation inst;
  const std::string good = ReadText(inst.archive);
  const size_t directory = CentralDirectoryOffset(good);
  ASSERT_GT(directory, 0u);
  int failed = 0, installed = 0;
  for (unsigned i = 0; i < 300; ++i) {
    // The positions are spread over the file by a fixed formula instead of a random source, so a
    // failing case comes back at the same byte and bit in the next run. Round 0 hits byte 13, bit
    // 0.
    const size_t pos = (i * 7919u + 13u) % good.size();
    std::string damaged = good;
    damaged[pos] = static_cast<char>(damaged[pos] ^ (1 << (i % 8)));
    SCOPED_TRACE("byte " + std::to_string(pos) + " of " + std::to_string(good.size()));
    WriteText(inst.archive, damaged);
    // An earlier round may have installed the update, so the old folder is rebuilt before each
    // attempt.
    inst.MakeOld();
    const ExtractResult r = ExtractZip(inst.archive, inst.app);
    const Snapshot now = TakeSnapshot(inst.app);
    if (!r.ok) {
      ++failed;
      EXPECT_EQ(now, inst.before) << r.error;
    } else if (pos < directory) {
      // Entries and their data: what is installed passed its checks.
      ++installed;
      EXPECT_EQ(now, inst.after);
    } else {
      // A damaged directory may still describe another archive that holds.
      EXPECT_FALSE(fs::exists(inst.app / kWorkFolderName));
    }
  }
  // Both outcomes must occur, or the checks inside one of the branches would pass without having
  // run.
  EXPECT_GT(failed, 0);
  EXPECT_GT(installed, 0);
}

// Sets a 4-byte little-endian field.
void Put32(std::string& s, size_t at, std::uint32_t v) {
  // Lowest byte first: 5001 is 0x1389 and is written as 89 13 00 00.
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(ExtractZip, EachEntryMustHoldItsDeclaredSize) {
  // A deflated entry whose data ends before its declared size: the data
  // itself is intact, so only the size tells.
  Installation inst;
  ASSERT_TRUE(testing::WritePythonZip(inst.archive, {{"Tessel", Installation::Text(5000, 5), 0755, "deflated"}}));
  std::string zip = ReadText(inst.archive);
  const size_t central = CentralDirectoryOffset(zip);
  // Offset 0 also means that no directory was found, so the signature is checked before bytes
  // relative to this position are changed.
  ASSERT_EQ(zip.compare(central, 4, std::string("PK\x01\x02", 4)), 0);
  // The only entry's local header starts the file, so the field is at 22 from the beginning. Both
  // copies say 5001 while the data inflates to 5000, which leaves no disagreement between the
  // headers to be reported instead.
  Put32(zip, 22, 5001);            // local header: uncompressed size
  Put32(zip, central + 24, 5001);  // directory: uncompressed size
  WriteText(inst.archive, zip);
  const ExtractResult r = ExtractZip(inst.archive, inst.app);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("size"), std::string::npos) << r.error;
  EXPECT_EQ(TakeSnapshot(inst.app), inst.before);
}

TEST(ExtractZip, AnUpdateLargerThanTheFreeSpaceWritesNothing) {
  // 64 MiB of zeros deflate to a small archive.
  Installation inst;
  ASSERT_TRUE(testing::WritePythonZip(inst.archive,
                                      {{"data/readme.txt", "v2"}, {"lib/zeros.bin", std::string(64 << 20, '\0')}}));
  // The archive itself would fit easily into the 32 MiB reported free below; only its 64 MiB
  // unpacked do not. This keeps the test about the unpacked size.
  ASSERT_LT(fs::file_size(inst.archive), 1u << 20);
  InstallOptions o;
  o.freeSpace = [](const fs::path&) { return std::optional<std::uint64_t>(32u << 20); };
  const ExtractResult r = ExtractZip(inst.archive, inst.app, o);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("free"), std::string::npos) << r.error;
  EXPECT_EQ(TakeSnapshot(inst.app), inst.before);
}

TEST(ExtractZip, AWriteFailingPartWayLeavesTheFolderAsItWas) {
  // A child process whose files may not grow beyond 64 KiB: writing the
  // second, larger file fails as on a full disk.
  Installation inst;
  ASSERT_TRUE(testing::WritePythonZip(inst.archive,
                                      {{"Tessel", "v2 client", 0755}, {"lib/big.so", Installation::Text(200000, 6)}}));
  // The size limit applies to a whole process and, once lowered, an ordinary process cannot raise
  // its hard limit again, so it is set in a child and the other tests keep their own.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 65536 bytes: the 9-byte client fits and the 200000-byte library does not. With SIGXFSZ
    // ignored, going over the limit makes the write return an error; by default the signal would
    // end the process before ExtractZip could clean up.
    const rlimit limit{64 << 10, 64 << 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The result travels in the exit code: 0 for installed, 1 for the expected write error, 2 for
    // another failure. Leaving through _exit skips the test program's exit handlers and buffered
    // output, which the child inherited from its parent.
    const ExtractResult r = ExtractZip(inst.archive, inst.app);
    ::_exit(r.ok ? 0 : r.error.find("cannot write") != std::string::npos ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the installation fails on the write";
  EXPECT_EQ(TakeSnapshot(inst.app), inst.before);
}

TEST(ExtractZip, AFailureAtAnyStepPutsTheFolderBack) {
  Installation inst;
  const std::vector<std::string> steps = testing::InstallSteps(inst.archive, inst.app);
  // The list fixes the order the recovery depends on. All files are staged and the journal written
  // before anything in the folder changes; the new file goes in before the replaced ones, and only
  // replaced files are set aside first.
  ASSERT_EQ(steps, (std::vector<std::string>{"staged Tessel", "staged data/readme.txt", "staged lib/libx.so", "journal",
                                             "folders", "aside Tessel", "aside data/readme.txt", "in lib/libx.so",
                                             "in Tessel", "in data/readme.txt", "committed"}));
  for (size_t stop = 0; stop < steps.size(); ++stop) {
    SCOPED_TRACE(steps[stop]);
    inst.MakeOld();
    InstallOptions o;
    size_t n = 0;
    // Returning false makes the installation fail at that step. n counts the calls from 0, so with
    // stop at 3 the three staged files pass and "journal" fails.
    o.onStep = [&](const std::string&) { return n++ != stop; };
    const ExtractResult r = ExtractZip(inst.archive, inst.app, o);
    // After the commit nothing can fail any more.
    const bool committed = steps[stop] == "committed";
    EXPECT_EQ(r.ok, committed) << r.error;
    EXPECT_EQ(TakeSnapshot(inst.app), committed ? inst.after : inst.before);
  }
}

TEST(ExtractZip, AnInstallationKilledAtAnyStepIsPutBackOnTheNextStart) {
  Installation inst;
  const std::vector<std::string> steps = testing::InstallSteps(inst.archive, inst.app);
  ASSERT_FALSE(steps.empty());
  for (size_t kill = 0; kill < steps.size(); ++kill) {
    SCOPED_TRACE(steps[kill]);
    inst.MakeOld();
    // "killed" confirms that the child really ended at the chosen step. Without this check, a run
    // that finished or failed on its own would be tested as an interrupted one.
    ASSERT_EQ(testing::InstallKilledAtStep(inst.archive, inst.app, static_cast<int>(kill)), "killed");
    const bool committed = steps[kill] == "committed";
    if (steps[kill] == "in Tessel") {
      // Half old, half new: the new client beside the old readme.
      EXPECT_EQ(ReadText(inst.app / "Tessel"), Installation::Text(20000, 1));
      EXPECT_EQ(ReadText(inst.app / "data" / "readme.txt"), "v1 readme");
    }
    // The killed installation's lock went with its process.
    EXPECT_TRUE(InstallLock(inst.app, InstallLock::Wait::No).Held());
    std::string error;
    // Recovery must also succeed where there is little or nothing to put back: after a kill while
    // staging, when no file has moved, and after the commit, when the new files have to stay.
    EXPECT_TRUE(RecoverInterruptedInstall(inst.app, error)) << error;
    EXPECT_EQ(TakeSnapshot(inst.app), committed ? inst.after : inst.before);
  }
}

// A program with its helper and two libraries, installed with the options
// the upgrader uses: the program moved last, the helper at its path meanwhile.
struct ProgramInstallation {
  TempFolder dir;
  fs::path app = dir / "app";
  fs::path archive = dir / "u.zip";

  // There is no constructor to do this, so app does not exist until a test calls it. The short
  // distinct texts show which file is at a path: the old program, the new one or the helper.
  void MakeOld() {
    fs::remove_all(app);
    fs::create_directories(app / "lib");
    WriteText(app / "Tessel", "v1 program");
    WriteText(app / kRecoverFileName, "helper v1");
    WriteText(app / "lib" / "libA.so", "v1 A");
    WriteText(app / "lib" / "libB.so", "v1 B");
  }

  // Both names are relative to the program folder. With them set, the steps gain "placeholder
  // Tessel" and the program comes last; the tests that pass no options see neither.
  static InstallOptions Options() {
    InstallOptions o;
    o.program = "Tessel";
    o.helper = kRecoverFileName;
    return o;
  }
};

TEST(ExtractZip, NoPathIsEverEmptyAndTheProgramsPathHoldsTheHelperWhileFilesMove) {
  struct Case {
    const char* what;
    std::vector<testing::ZipEntry> entries;
    std::vector<std::string> steps;
    std::string newProgram;  // the program once installed
  } cases[] = {
      {"a new program, its libraries and one more",
       {{"Tessel", "v2 program"}, {"lib/libA.so", "v2 A"}, {"lib/libB.so", "v2 B"}, {"lib/libC.so", "v2 C"}},
       {"staged Tessel", "staged lib/libA.so", "staged lib/libB.so", "staged lib/libC.so", "journal",
        "aside lib/libA.so", "aside lib/libB.so", "aside Tessel", "placeholder Tessel", "in lib/libC.so",
        "in lib/libA.so", "in lib/libB.so", "in Tessel", "committed"},
       "v2 program"},
      // The program keeps its file, yet its libraries change under it.
      {"new libraries for the same program",
       {{"lib/libA.so", "v2 A"}, {"lib/libB.so", "v2 B"}},
       {"staged lib/libA.so", "staged lib/libB.so", "journal", "aside lib/libA.so", "aside lib/libB.so", "aside Tessel",
        "placeholder Tessel", "in lib/libA.so", "in lib/libB.so", "in Tessel", "committed"},
       "v1 program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramInstallation inst;
    ASSERT_TRUE(testing::WriteZip(inst.archive, c.entries));
    inst.MakeOld();
    const Snapshot before = TakeSnapshot(inst.app);
    const std::vector<std::string> steps = testing::InstallSteps(inst.archive, inst.app, inst.Options());
    ASSERT_EQ(steps, c.steps);
    const ExtractResult r = ExtractZip(inst.archive, inst.app, inst.Options());
    ASSERT_TRUE(r.ok) << r.error;
    const Snapshot after = TakeSnapshot(inst.app);
    ASSERT_EQ(ReadText(inst.app / "Tessel"), c.newProgram);

    // The index of a step in the list. A name not found would give steps.size(), but the
    // comparison with c.steps has already made sure that the names used here are present.
    const auto at = [&](const char* step) { return std::find(steps.begin(), steps.end(), step) - steps.begin(); };
    for (size_t kill = 0; kill < steps.size(); ++kill) {
      SCOPED_TRACE(steps[kill]);
      inst.MakeOld();
      ASSERT_EQ(testing::InstallKilledAtStep(inst.archive, inst.app, static_cast<int>(kill), inst.Options()), "killed");
      const Snapshot now = TakeSnapshot(inst.app);
      // Only paths that existed before are required; files the update adds may or may not be there
      // yet. A helper or a new file at an old path counts as present.
      for (const auto& [name, record] : before) EXPECT_EQ(now.count(name), 1u) << name << " is missing";
      const auto k = static_cast<std::ptrdiff_t>(kill);
      // The kill comes after the named step has taken effect. In the first case the placeholder is
      // step 8 and "in Tessel" step 12, so kills 0 to 7 leave the old program, 8 to 11 the helper,
      // and 12 and 13 the new one. Kill 7 matters: "aside Tessel" has run, yet the old program is
      // still at its path.
      EXPECT_EQ(ReadText(inst.app / "Tessel"), k < at("placeholder Tessel") ? "v1 program"
                                               : k < at("in Tessel")        ? "helper v1"
                                                                            : c.newProgram);
      std::string error;
      EXPECT_TRUE(RecoverInterruptedInstall(inst.app, error)) << error;
      // Even with every file in place after "in Tessel", the old folder returns, because only the
      // commit decides that the update stays.
      EXPECT_EQ(TakeSnapshot(inst.app), steps[kill] == "committed" ? after : before);
    }
  }
}

TEST(RecoverInterruptedInstall, KilledAtAnyStepItLeavesTheHelperAtTheProgramsPathUntilTheProgramIsBack) {
  ProgramInstallation inst;
  ASSERT_TRUE(testing::WriteZip(
      inst.archive,
      {{"Tessel", "v2 program"}, {"lib/libA.so", "v2 A"}, {"lib/libB.so", "v2 B"}, {"lib/libC.so", "v2 C"}}));
  inst.MakeOld();
  const Snapshot before = TakeSnapshot(inst.app);
  const std::vector<std::string> steps = testing::InstallSteps(inst.archive, inst.app, inst.Options());
  // At this step all files have moved but nothing is committed, so recovery has the longest way
  // back and passes through each undo step listed below.
  const auto in = std::find(steps.begin(), steps.end(), "in Tessel");
  ASSERT_NE(in, steps.end());
  // Every file moved: the whole way back.
  for (const std::string step : {"undo placeholder Tessel", "back lib/libB.so", "back lib/libA.so",
                                 "removed lib/libC.so", "back Tessel", "undone"}) {
    SCOPED_TRACE(step);
    inst.MakeOld();
    ASSERT_EQ(
        testing::InstallKilledAtStep(inst.archive, inst.app, static_cast<int>(in - steps.begin()), inst.Options()),
        "killed");
    ASSERT_EQ(ReadText(inst.app / "Tessel"), "v2 program");
    // The recovery is itself cut off here. It first puts the helper over the new program, then
    // returns the libraries, and brings back the old program after them, so the program cannot be
    // started with a mixed set of libraries.
    ASSERT_EQ(testing::RecoverKilledAtStep(inst.app, step), "killed");
    const Snapshot now = TakeSnapshot(inst.app);
    for (const auto& [name, record] : before) EXPECT_EQ(now.count(name), 1u) << name << " is missing";
    const bool back = step == "back Tessel" || step == "undone";
    EXPECT_EQ(ReadText(inst.app / "Tessel"), back ? "v1 program" : "helper v1");
    std::string error;
    // A second recovery has to finish from wherever the first stopped, so repeating undo steps
    // that were already done must do no harm.
    EXPECT_TRUE(RecoverInterruptedInstall(inst.app, error)) << error;
    EXPECT_EQ(TakeSnapshot(inst.app), before);
  }
}

TEST(ExtractZip, TheFolderIsLockedForTheWholeInstallation) {
  // Every step, from the first staged file to the commit, happens under the
  // lock; a failed installation lets it go too, and the folder holds nothing
  // more for it.
  Installation inst;
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    inst.MakeOld();
    std::vector<std::string> unlocked;
    InstallOptions o;
    o.onStep = [&](const std::string& step) {
      const InstallLock other(inst.app, InstallLock::Wait::No);
      // Busy is the one acceptable answer. If the second lock was obtained, the bare step name is
      // recorded; if it failed for another reason, the error is added, so that a broken lock is
      // not taken for a held one.
      if (!other.Busy()) unlocked.push_back(step + (other.Held() ? "" : ": " + other.Error()));
      // The failing run stops after the new client is in place, so it ends with files to move back
      // and not just staged ones to delete.
      return !fail || step != "in Tessel";
    };
    const ExtractResult r = ExtractZip(inst.archive, inst.app, o);
    EXPECT_EQ(r.ok, !fail) << r.error;
    EXPECT_EQ(unlocked, std::vector<std::string>{});
    EXPECT_TRUE(InstallLock(inst.app, InstallLock::Wait::No).Held());
    EXPECT_EQ(TakeSnapshot(inst.app), fail ? inst.before : inst.after);
  }
}

TEST(ExtractZip, LeftoversOfAnEarlierRunAreClearedAndAnInterruptedOneIsPutBackFirst) {
  Installation inst;
  // Staged files of a run that never began to move files.
  fs::create_directories(inst.app / kWorkFolderName / "staging" / "lib");
  // The update has no lib/old.so, so if this file were carried into the program folder, or its
  // work folder left behind, the snapshot would differ from inst.after.
  WriteText(inst.app / kWorkFolderName / "staging" / "lib" / "old.so", "stale");
  ExtractResult r = ExtractZip(inst.archive, inst.app);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(TakeSnapshot(inst.app), inst.after);

  // A run killed half-way, then the same update again.
  inst.MakeOld();
  const std::vector<std::string> steps = testing::InstallSteps(inst.archive, inst.app);
  const auto in = std::find(steps.begin(), steps.end(), "in Tessel");
  ASSERT_NE(in, steps.end());
  ASSERT_EQ(testing::InstallKilledAtStep(inst.archive, inst.app, static_cast<int>(in - steps.begin())), "killed");
  // The next update replaces only the readme. Had the killed run not been undone first, its new
  // client and lib/libx.so would remain, since nothing in this archive touches them.
  ASSERT_TRUE(testing::WritePythonZip(inst.archive, {{"data/readme.txt", "v3 readme"}}));
  r = ExtractZip(inst.archive, inst.app);
  ASSERT_TRUE(r.ok) << r.error;
  // Built from the state before the killed run, not from inst.after: one text changes, and the
  // readme keeps its 644 because the archive stores no permissions for it.
  Snapshot expected = inst.before;
  expected["data/readme.txt"] = "644 v3 readme";
  EXPECT_EQ(TakeSnapshot(inst.app), expected) << "the killed run's files are gone";
}

}  // namespace
}  // namespace tessel::upgrader
