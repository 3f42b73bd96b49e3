// Update installations killed after each of their steps, end to end. The
// program folder holds this build's client, its libraries, the upgrader and
// the helper that puts back; the upgrader program installs a new version
// from the fake update service and is killed at the step the test names
// (kKillAtVariable). Then the client is started from the folder as the
// operator would start it: it must start through its real start-up, and
// the folder must be wholly the old version or wholly the new one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "fakeupdate_fixture.h"
#include "process.h"
#include "standin_support.h"
#include "temp_folder.h"
#include "unitmain.h"
#include "zip_writer.h"

namespace tessel::upgrader {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempFolder;
using testing::WaitProgram;
using testing::WriteText;

// Files written by the runs themselves, not part of either version.
bool RunFile(const std::string& name) {
  const std::string top = name.substr(0, name.find('/'));
  return top == "logs" || top == "tmp" || top == "option.ini";
}

// Starts program from its folder, as from a desktop: no library path of the
// build, offscreen, with the variables in add.
pid_t Spawn(const fs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& add) {
  std::vector<std::string> env = testing::EnvironmentWithout([](const std::string& name) {
    return name == "LD_LIBRARY_PATH" || name == "QT_QPA_PLATFORM" || name.rfind("TESSEL_", 0) == 0;
  });
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.insert(env.end(), add.begin(), add.end());
  return testing::SpawnChild(program, args, env);
}

bool SameFile(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev;
}

// One version of the program: file name -> content.
using Version = std::map<std::string, std::string>;

// A program file of the build without its debugging data, as installed.
std::string Stripped(const fs::path& file, const fs::path& scratch) {
  process::ExecOptions o;
  o.wait = true;
  const fs::path out = scratch / file.filename();
  const auto r = process::StartProgram("/usr/bin/objcopy", {"--strip-debug", file.string(), out.string()}, o);
  EXPECT_TRUE(r.started && r.exitCode == 0) << "objcopy " << file;
  return ReadText(out);
}

class KillPoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new TempFolder;
    const fs::path scratch = *files_ / "scratch";
    fs::create_directories(scratch);
    std::vector<fs::path> programFiles{TESSEL_CLIENT_PROGRAM, TESSEL_UPGRADER, TESSEL_RECOVER};
    std::istringstream libraries(TESSEL_PROGRAM_LIBRARIES);
    for (std::string lib; std::getline(libraries, lib, ':');) programFiles.emplace_back(lib);
    old_ = new Version;
    for (const auto& f : programFiles) (*old_)[f.filename().string()] = Stripped(f, scratch);

    // The old version, which every run starts from by links to its files
    // (nothing writes into an installed file; files are only renamed).
    pristine_ = new fs::path(*files_ / "old");
    fs::create_directories(*pristine_);
    for (const auto& [name, content] : *old_) {
      WriteText(*pristine_ / name, content);
      fs::permissions(*pristine_ / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }

    // Every file changed, and a new folder with a file.
    next_ = new Version;
    for (const auto& [name, content] : *old_) (*next_)[name] = content + "\ntessel next version\n";
    (*next_)["doc/next.txt"] = "the next version";
    // The client needs a library the old version lacks.
    more_ = new Version(*old_);
    (*more_)[kClientFileName] = Stripped(TESSEL_NEXT_CLIENT, scratch);
    const fs::path probe = TESSEL_NEXT_PROBE;
    (*more_)[probe.filename().string()] = Stripped(probe, scratch);

    nlohmann::json served = nlohmann::json::object();
    for (const auto& [zip, version] : {std::pair{"next.zip", next_}, std::pair{"more.zip", more_}}) {
      std::vector<testing::ZipEntry> entries;
      for (const auto& [name, content] : *version)
        if (!old_->count(name) || old_->at(name) != content) entries.push_back({name, content, 0755});
      ASSERT_TRUE(testing::WriteZip(*files_ / zip, entries));
      served[zip] = {{"path", (*files_ / zip).string()}};
    }
    fake_ = new testing::FakeUpdate;
    ASSERT_TRUE(fake_->Start({{"sign_key", update::DefaultSignKey()}, {"app_bundle", "B"}, {"files", served}}));
  }

  static void TearDownTestSuite() {
    delete fake_;
    delete old_;
    delete next_;
    delete more_;
    delete pristine_;
    delete files_;
  }

  void MakeOld() {
    fs::remove_all(app_);
    fs::create_directories(app_);
    for (const auto& [name, content] : *old_) fs::create_hard_link(*pristine_ / name, app_ / name);
    WriteText(app_ / "option.ini", "[option]\nupdateurl=" + fake_->BaseUrl() + "\n");
  }

  // "old" or "new" when the folder is wholly that version, else what differs.
  std::string Wholly(const Version& next) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(app_)) {
      const std::string name = fs::relative(e.path(), app_).string();
      if (!RunFile(name) && !e.is_directory()) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::string oldDiff, newDiff;
    for (const auto& name : names) {
      if (!old_->count(name)) oldDiff += " extra " + name;
      if (!next.count(name)) newDiff += " extra " + name;
    }
    for (const auto& [name, content] : *old_)
      if (!SameFile(app_ / name, *pristine_ / name)) oldDiff += " " + name;
    for (const auto& [name, content] : next)
      if (ReadText(app_ / name) != content) newDiff += " " + name;
    if (oldDiff.empty()) return "old";
    if (newDiff.empty()) return "new";
    return "mixed: not old:" + oldDiff + "; not new:" + newDiff;
  }

  static TempFolder* files_;
  static fs::path* pristine_;
  static Version *old_, *next_, *more_;
  static testing::FakeUpdate* fake_;
  TempFolder root_;
  fs::path app_ = root_ / "app";
};

TempFolder* KillPoint::files_ = nullptr;
fs::path* KillPoint::pristine_ = nullptr;
Version* KillPoint::old_ = nullptr;
Version* KillPoint::next_ = nullptr;
Version* KillPoint::more_ = nullptr;
testing::FakeUpdate* KillPoint::fake_ = nullptr;

TEST_F(KillPoint, TheClientStartsAfterAKillAtAnyStepAndTheFolderIsWhollyOldOrNew) {
  MakeOld();
  ASSERT_EQ(WaitProgram(Spawn(app_ / kClientFileName, {}, {"TESSEL_QUIT_AFTER_SHOW=1"})), "exit 0")
      << "the old version starts from its folder";
  const std::string client = kClientFileName;
  const std::string probe = fs::path(TESSEL_NEXT_PROBE).filename().string();
  struct Case {
    const char* archive;
    const Version* version;
    std::vector<std::string> moves;  // the steps from the journal on
  } cases[] = {
      {"next.zip",
       next_,
       {"journal", "folders", "aside libZR_Media.so", "aside libZR_Util.so", "aside libnexaclient.so",
        "aside tesselrecover", "aside tesselupgrade", "aside " + client, "placeholder " + client, "in doc/next.txt",
        "in libZR_Media.so", "in libZR_Util.so", "in libnexaclient.so", "in tesselrecover", "in tesselupgrade",
        "in " + client, "committed"}},
      {"more.zip",
       more_,
       {"journal", "aside " + client, "placeholder " + client, "in " + probe, "in " + client, "committed"}},
  };
  InstallOptions options;
  options.program = kClientFileName;
  options.helper = kRecoverFileName;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    MakeOld();
    const std::vector<std::string> steps = testing::InstallSteps(*files_ / c.archive, app_, options);
    const auto journal = std::find(steps.begin(), steps.end(), "journal");
    // Every move is covered (the steps before the journal unpack into the
    // work folder and are killed at all the same).
    ASSERT_EQ(std::vector<std::string>(journal, steps.end()), c.moves);
    for (const std::string& step : steps) {
      SCOPED_TRACE(step);
      MakeOld();
      const pid_t upgrader =
          Spawn(app_ / update::kUpgraderFileName, {"0", c.archive}, {std::string(kKillAtVariable) + "=" + step});
      ASSERT_EQ(WaitProgram(upgrader), "signal 9") << "the upgrader was not killed at the step";

      fs::remove_all(app_ / "logs");
      const pid_t started = Spawn(app_ / kClientFileName, {}, {"TESSEL_QUIT_AFTER_SHOW=1"});
      EXPECT_EQ(WaitProgram(started), "exit 0");
      const std::string log = ReadText(app_ / "logs" / "tessel.log");
      EXPECT_NE(log.find("quit after show"), std::string::npos) << log;
      EXPECT_EQ(Wholly(*c.version), step == "committed" ? "new" : "old") << log;
      EXPECT_FALSE(fs::exists(app_ / kWorkFolderName));
    }
  }
}

}  // namespace
}  // namespace tessel::upgrader
