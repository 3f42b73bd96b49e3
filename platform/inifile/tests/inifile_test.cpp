/*
 * Exercises the INI code at two levels: Document on strings held in memory, and the file functions
 * inside a TempFolder made afresh for each test. The in-memory tests compare look-ups or the whole
 * resulting text, so an unwanted change to a neighbouring line shows up too. On the file side,
 * writes go through WriteString or WriteValues and are judged by the contents, modes or names they
 * leave behind.
 */
#include "inifile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.h"

using tessel::ini::Document;
using tessel::testing::ReadText;
using tessel::testing::TempFolder;
using tessel::testing::WriteText;

namespace {

struct LookupCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  std::optional<std::string> expected;
};

TEST(IniDocument, LooksUpValuesLikeTheWindowsIniFunctions) {
  // Repeated sections are not merged: root stands only in the second [option], so it is not found.
  // A header without its closing bracket still ends the section above it, so j=2 after "[b" is not
  // seen in a.
  const std::vector<LookupCase> cases = {
      {"exact", "[option]\ndebug=1\n", "option", "debug", "1"},
      {"section and key ignore case", "[Option]\nDeBug=1\n", "OPTION", "debug", "1"},
      {"byte-order mark skipped", "\xEF\xBB\xBF[option]\ncaption=x\n", "option", "caption", "x"},
      {"CRLF line ends", "[option]\r\ncaption=abc\r\nlogo=l.png\r\n", "option", "caption", "abc"},
      {"a stray CR before the line end", "[option]\r\ncaption=abc\r\r\nlogo=l.png\r\r\n", "option", "caption", "abc"},
      {"a stray CR at the end of the file", "[option]\r\nlogo=l.png\r\r", "option", "logo", "l.png"},
      {"blanks around name and value trimmed", "[ option ]\n  logo  =  a b.png  \n", "option", "logo", "a b.png"},
      {"value kept as written", "[option]\ncaption=\"q\" ; = not a comment\n", "option", "caption",
       "\"q\" ; = not a comment"},
      {"UTF-8 value", "[const]\nTITLE=视频监控\n", "const", "TITLE", "视频监控"},
      {"empty value is present", "[option]\nroot=\n", "option", "root", ""},
      {"first key wins", "[option]\nlogo=a\nlogo=b\n", "option", "logo", "a"},
      {"first section wins", "[option]\nlogo=a\n[other]\n[option]\nlogo=b\nroot=r\n", "option", "root", std::nullopt},
      {"key of another section not seen", "[a]\nk=1\n[b]\n", "b", "k", std::nullopt},
      {"missing section", "[a]\nk=1\n", "c", "k", std::nullopt},
      {"missing key", "[a]\nk=1\n", "a", "j", std::nullopt},
      {"comment lines ignored", "[a]\n;k=1\n#k=2\nk=3\n", "a", "k", "3"},
      {"key before any section ignored", "k=1\n[a]\n", "a", "k", std::nullopt},
      {"lines after a broken header ignored", "[a]\nk=1\n[b\nk=2\n", "a", "k", "1"},
      {"broken header ends the section before it", "[a]\n[b\nj=2\n", "a", "j", std::nullopt},
      {"no line end at the end", "[a]\nk=last", "a", "k", "last"},
      {"empty file", "", "a", "k", std::nullopt},
  };
  for (const auto& c : cases) {
    const Document doc = Document::Parse(c.text);
    EXPECT_EQ(doc.Get(c.section, c.key), c.expected) << c.name;
  }
}

TEST(IniDocument, ReadsIntegersAndBooleans) {
  struct Case {
    const char* value;  // nullptr: key missing
    int integer;        // with default 7
    bool boolean;       // with default true
  };
  // The default for booleans is true, so of these rows only "0" reads as false: "abc", "1.5" and
  // the out-of-range 99999999999 fall back to the defaults 7 and true. A number followed by text,
  // as in "12abc", is not read as 12.
  const std::vector<Case> cases = {
      {nullptr, 7, true},       {"0", 0, false},  {"1", 1, true},       {"2", 2, true},   {"-3", -3, true},
      {"+5", 5, true},          {" 8 ", 8, true}, {"", 7, true},        {"abc", 7, true}, {"12abc", 7, true},
      {"99999999999", 7, true}, {"1.5", 7, true}, {"64\r\r", 64, true},
  };
  for (const auto& c : cases) {
    // A null value leaves the section without a key line. "64\r\r" becomes "k=64\r\r\n", which
    // puts the extra CRs before the line end, where parsing drops them.
    const std::string text = std::string("[s]\n") + (c.value ? std::string("k=") + c.value + "\n" : "");
    const Document doc = Document::Parse(text);
    EXPECT_EQ(doc.ReadInteger("s", "k", 7), c.integer) << (c.value ? c.value : "(missing)");
    EXPECT_EQ(doc.ReadBool("s", "k", true), c.boolean) << (c.value ? c.value : "(missing)");
  }
  EXPECT_FALSE(Document::Parse("[s]\nk=x\n").ReadBool("s", "k", false));
  EXPECT_EQ(Document::Parse("").ReadString("s", "k", "def"), "def");
}

TEST(IniDocument, ReportsUnusableLinesAndKeepsThem) {
  const std::string text =
      "\xEF\xBB\xBF; settings\r\n"
      "stray=1\r\n"
      "[a]\r\n"
      "no equals sign\r\n"
      "=no name\r\n"
      "k = v \r\n"
      "[broken\r\n"
      "[]\r\n"
      "\r\n";
  Document doc = Document::Parse(text);
  // The checks below index into the list, so a wrong count must stop the test here. Of the nine
  // lines, the comment, the header [a], the key k and the final blank one raise no issue.
  ASSERT_EQ(doc.Issues().size(), 5u);
  EXPECT_EQ(doc.Issues()[0].line, 2);
  EXPECT_EQ(doc.Issues()[1].line, 4);
  EXPECT_EQ(doc.Issues()[2].line, 5);
  EXPECT_EQ(doc.Issues()[3].line, 7);
  EXPECT_EQ(doc.Issues()[4].line, 8);
  EXPECT_EQ(doc.Get("a", "k"), "v");
  // Nothing is lost or reformatted when the document is written back.
  EXPECT_EQ(doc.Text(), text);
}

TEST(IniDocument, SetChangesOnlyTheOneKey) {
  struct Case {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  };
  // A changed line is rewritten as key=value, so the blanks in "AutoLogin = 0" go while the key's
  // spelling stays. A new section is set off by a blank line unless the file was empty. In the
  // broken-header row section a ends at "[a", so k is added above that line and the k=1 below it
  // stays.
  const std::vector<Case> cases = {
      {"replace, keeping the file's spelling of the key", "[Option]\nAutoLogin = 0\nlogo=x\n", "option", "autologin",
       "1", "[Option]\nAutoLogin=1\nlogo=x\n"},
      {"add to a section before its blank line", "[a]\nk=1\n\n[b]\nj=2\n", "a", "n", "3",
       "[a]\nk=1\nn=3\n\n[b]\nj=2\n"},
      {"add to an empty last section", "[a]\n", "a", "k", "v", "[a]\nk=v\n"},
      {"add a section", "[a]\nk=1\n", "last", "user", "41AB", "[a]\nk=1\n\n[last]\nuser=41AB\n"},
      {"into an empty file", "", "option", "debug", "1", "[option]\ndebug=1\n"},
      {"keeps BOM, CRLF and comments", "\xEF\xBB\xBF;c\r\n[a]\r\nk=1\r\n", "a", "k", "2",
       "\xEF\xBB\xBF;c\r\n[a]\r\nk=2\r\n"},
      {"a key after a broken header is not the section's", "[a]\n[a\nk=1\n", "a", "k", "2", "[a]\nk=2\n[a\nk=1\n"},
      {"a stray CR before a line end goes with it", "[a]\r\nk=64\r\r\nj=1\r\n", "a", "j", "2",
       "[a]\r\nk=64\r\nj=2\r\n"},
  };
  for (const auto& c : cases) {
    Document doc = Document::Parse(c.before);
    std::string error;
    ASSERT_TRUE(doc.Set(c.section, c.key, c.value, &error)) << c.name << ": " << error;
    EXPECT_EQ(doc.Text(), c.after) << c.name;
    EXPECT_EQ(Document::Parse(doc.Text()).Get(c.section, c.key), c.value) << c.name;
  }
}

TEST(IniDocument, SetRefusesWhatTheFormatCannotHold) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // A key starting with ';' or '[' would be read back as a comment or a header, and a value with a
  // line break would turn into lines of its own: "1\n[b]" would open a section b.
  const std::vector<Case> cases = {
      {"", "k", "v"},   {"a]b", "k", "v"},    {"a\nb", "k", "v"}, {" a", "k", "v"},
      {"a", "", "v"},   {"a", "k=j", "v"},    {"a", " k", "v"},   {"a", ";k", "v"},
      {"a", "[k", "v"}, {"a", "k", "1\n[b]"}, {"a", "k", "x\ry"},
  };
  for (const auto& c : cases) {
    Document doc = Document::Parse("[a]\nk=old\n");
    std::string error;
    EXPECT_FALSE(doc.Set(c.section, c.key, c.value, &error)) << c.section << "/" << c.key;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(doc.Text(), "[a]\nk=old\n");
  }
}

TEST(IniDocument, EntriesListWhatLookupsSee) {
  // k=0 comes before any section, K=2 repeats k, x=4 follows a broken header and m=5 sits in a
  // second [a] spelt [A], so look-ups reach three of the seven keys.
  const Document doc = Document::Parse("k=0\n[a]\nk=1\nK=2\nj=3\n[b\nx=4\n[A]\nm=5\n[c]\nn=6\n");
  std::vector<std::string> seen;
  for (const auto& e : doc.Entries()) seen.push_back(e.section + "/" + e.key + "=" + e.value);
  EXPECT_EQ(seen, (std::vector<std::string>{"a/k=1", "a/j=3", "c/n=6"}));
}

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Counts hidden names as well, which matters because the temporary files start with a dot; "." and
// ".." are not listed by the iterator.
size_t EntriesIn(const std::filesystem::path& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(IniFile, WritesReachTheFileAndKeepEverythingElse) {
  TempFolder dir;
  const auto file = dir / "option.ini";
  WriteText(file, "\xEF\xBB\xBF[option]\r\nlogo=a.png\r\n; note\r\n[user1]\r\nuser=41\r\n");
  ASSERT_TRUE(tessel::ini::WriteString(file, "OPTION", "autologin", "1"));
  ASSERT_TRUE(tessel::ini::WriteString(file, "user1", "USER", "42"));
  ASSERT_TRUE(tessel::ini::WriteString(file, "last", "user", "43"));
  // autologin goes right after logo, above the comment, and the added lines take the file's CRLF
  // ends.
  EXPECT_EQ(ReadText(file),
            "\xEF\xBB\xBF[option]\r\nlogo=a.png\r\nautologin=1\r\n; note\r\n[user1]\r\nuser=42\r\n"
            "\r\n[last]\r\nuser=43\r\n");
  EXPECT_EQ(EntriesIn(dir.path()), 1u) << "no temporary file is left behind";
}

TEST(IniFile, OwnerOnlyFilesAreCreatedAndTightened) {
  TempFolder dir;
  const auto fresh = dir / "fresh.ini";
  ASSERT_TRUE(tessel::ini::WriteString(fresh, "a", "k", "1", {.ownerOnly = true}));
  EXPECT_EQ(ModeOf(fresh), 0600u);

  const auto open = dir / "open.ini";
  WriteText(open, "[a]\nk=0\n");
  ::chmod(open.c_str(), 0644);
  ASSERT_TRUE(tessel::ini::WriteString(open, "a", "k", "1", {.ownerOnly = true}));
  EXPECT_EQ(ModeOf(open), 0600u);

  const auto shared = dir / "shared.ini";
  WriteText(shared, "[a]\nk=0\n");
  ::chmod(shared.c_str(), 0640);
  // A write puts a new file in place of the old one, so 0640 survives only when the mode is
  // carried over.
  ASSERT_TRUE(tessel::ini::WriteString(shared, "a", "k", "1"));
  EXPECT_EQ(ModeOf(shared), 0640u) << "other files keep their mode";
}

std::set<std::string> Names(const TempFolder& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  return names;
}

TEST(IniFile, TemporariesOfKilledWritesAreRemovedByTheNextWrite) {
  TempFolder dir;
  const auto file = dir / "option.ini";
  WriteText(file, "[option]\nlastuser=alice\n");
  // What a write killed part-way leaves: owner-only files with a part of the
  // text, scrambled credentials included.
  for (const char* left : {".option.ini.a1B2c3", ".option.ini.ZZZZZZ"}) {
    WriteText(dir / left, "[option]\nlastpwd=c2NyYW1ibGVk");
    ::chmod((dir / left).c_str(), 0600);
  }
  // A write under way in another process holds its temporary file locked.
  const auto live = dir / ".option.ini.Live01";
  WriteText(live, "[option]\n");
  // A flock lock belongs to the open file description, so one taken here also conflicts with a
  // later open of the file by this same process. That lets the test play the other writer without
  // starting one.
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Names that only look alike are not ours.
  for (const char* other : {".option.ini.toolong7", ".other.ini.a1B2c3", "option.ini.a1B2c3", ".option.ini.a1-2c3"})
    WriteText(dir / other, "x");

  ASSERT_TRUE(tessel::ini::WriteString(file, "option", "debug", "1"));
  // The two unlocked leftovers are gone. Live01 stays because it is locked, toolong7 because its
  // ending has eight characters instead of six, and a1-2c3 because of the '-' in it.
  EXPECT_EQ(Names(dir), (std::set<std::string>{"option.ini", ".option.ini.Live01", ".option.ini.toolong7",
                                               ".other.ini.a1B2c3", "option.ini.a1B2c3", ".option.ini.a1-2c3"}));
  EXPECT_EQ(ReadText(file), "[option]\nlastuser=alice\ndebug=1\n");
  ::close(held);
  // This name has the 12-character prefix plus six more, 18 in all, so it would trip the check at
  // the end of each round though no write made it.
  std::filesystem::remove(dir / ".option.ini.a1-2c3");

  // Writers killed at any point: the next write leaves nothing of theirs.
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    // A child of -1 must not reach kill, where -1 addresses every process this one may signal.
    ASSERT_GE(child, 0);
    // Each round uses its own key, so finding it in the file proves that this round's child has
    // written and not an earlier one.
    const std::string key = "n" + std::to_string(round);
    if (child == 0) {
      // The child loops until it is killed and so never returns into the test runner, where it
      // would go on with the tests a second time.
      for (int i = 0;; ++i) tessel::ini::WriteString(file, "option", key, std::to_string(i));
    }
    // Killed while it writes: once its first write is in place, at a
    // different moment each round.
    bool writing = false;
    for (int i = 0; i < 10000 && !writing; ++i) {
      writing = ReadText(file).find(key + "=") != std::string::npos;
      if (!writing) ::usleep(1000);
    }
    ::usleep(static_cast<useconds_t>(2000 + 1000 * round));
    ::kill(child, SIGKILL);
    // Waiting makes sure the child is gone, and its locks with it, before the next write decides
    // which temporary files are still held.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked after the kill so that a failed round leaves no endless writer behind.
    ASSERT_TRUE(writing) << "round " << round << ": the writer never wrote";
    ASSERT_TRUE(tessel::ini::WriteString(file, "option", "debug", "2"));
    std::set<std::string> names = Names(dir);
    EXPECT_EQ(names.count(".option.ini.Live01"), 0u) << "no write holds it any more";
    for (const auto& n : names) EXPECT_FALSE(n.size() == 18 && n.rfind(".option.ini.", 0) == 0) << n;
  }
}

TEST(IniFile, FailedWritesLeaveTheFileAlone) {
  TempFolder dir;
  const auto file = dir / "option.ini";
  WriteText(file, "[a]\nk=0\n");
  std::string error;
  EXPECT_FALSE(tessel::ini::WriteString(file, "a", "k", "1\n[evil]", {}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(ReadText(file), "[a]\nk=0\n");

  // Something that exists but cannot be read as a file is never replaced.
  const auto folder = dir / "folder.ini";
  std::filesystem::create_directory(folder);
  // Cleared so that the message of the first failure cannot satisfy the check below.
  error.clear();
  EXPECT_FALSE(tessel::ini::WriteString(folder, "a", "k", "1", {}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  // A folder that does not exist: the write fails and nothing is created.
  EXPECT_FALSE(tessel::ini::WriteString(dir / "none" / "x.ini", "a", "k", "1"));
  EXPECT_EQ(EntriesIn(dir.path()), 2u);
}

TEST(IniFile, SeveralValuesAreWrittenAllOrNone) {
  TempFolder dir;
  const auto file = dir / "option.ini";
  WriteText(file, "[option]\nusercount=1\n");
  ASSERT_TRUE(tessel::ini::WriteValues(
      file, {{"user2", "user", "41"}, {"user2", "password", "42"}, {"option", "usercount", "2"}}));
  EXPECT_EQ(ReadText(file), "[option]\nusercount=2\n\n[user2]\nuser=41\npassword=42\n");

  // The first entry alone could be written; the line break in the second must hold back both, so
  // usercount stays 2.
  EXPECT_FALSE(tessel::ini::WriteValues(file, {{"option", "usercount", "3"}, {"user3", "user", "bad\nvalue"}}));
  EXPECT_EQ(tessel::ini::ReadFile(file).ReadInteger("option", "usercount", 0), 2);
}

TEST(IniFile, LoadTellsMissingFromUnreadable) {
  TempFolder dir;
  EXPECT_EQ(tessel::ini::LoadFile(dir / "none.ini").status, tessel::ini::LoadStatus::Missing);
  EXPECT_EQ(tessel::ini::LoadFile(dir.path()).status, tessel::ini::LoadStatus::Failed);
  WriteText(dir / "a.ini", "[a]\nk=1\n");
  const auto loaded = tessel::ini::LoadFile(dir / "a.ini");
  EXPECT_EQ(loaded.status, tessel::ini::LoadStatus::Ok);
  EXPECT_EQ(loaded.document.Get("a", "k"), "1");
  EXPECT_FALSE(tessel::ini::ReadFile(dir.path()).HasSection("a"));
}

TEST(IniFile, WritersOnSeveralThreadsLoseNoKey) {
  TempFolder dir;
  const auto file = dir / "option.ini";
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  // Every write reads the whole file and replaces it, so two overlapping writes could start from
  // the same text and the later one would drop the other's key. Three threads with 25 keys each,
  // in sections of their own, must leave all 75.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        tessel::ini::WriteString(file, "s" + std::to_string(t), "k" + std::to_string(i), std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  const Document doc = tessel::ini::ReadFile(file);
  for (int t = 0; t < 3; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      // The results of the writes are not checked in the threads; a failed or lost one shows here
      // as -1, which no thread writes.
      EXPECT_EQ(doc.ReadInteger("s" + std::to_string(t), "k" + std::to_string(i), -1), i);
    }
  }
}

}  // namespace
