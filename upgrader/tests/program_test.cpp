// The tesselupgrade program itself, copied into a program folder with the
// stand-in client, against the fake update service.
#include <gtest/gtest.h>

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

TEST(UpgraderProgram, TheClientItEndsAndStartsIsTheOneTheBuildMakes) {
  EXPECT_EQ(fs::path(TESSEL_CLIENT_PROGRAM).filename().string(), kClientFileName);
}

TEST(UpgraderProgram, ReplacesTheInstallationIncludingItselfAndRestartsTheClient) {
  TempFolder files, root;
  const fs::path app = root / "app";
  fs::create_directories(app);
  const std::string client = ReadText(TESSEL_STANDIN);
  // The update also carries a new upgrader: the running one is replaced
  // (its open file stays in use until it ends).
  ASSERT_TRUE(testing::WriteZip(files / "u.zip", {{kClientFileName, client, 0755},
                                                  {"tesselupgrade", "#!/bin/sh\necho new\n", 0755},
                                                  {"lang/language.dat", "[const]\n"}}));
  testing::FakeUpdate fake;
  ASSERT_TRUE(fake.Start({{"sign_key", "uPd8#Tsl!26"},  // the built-in constant of this build
                          {"app_bundle", "B"},
                          {"files", {{"update 2.zip", {{"path", (files / "u.zip").string()}}}}}}));
  fs::copy_file(TESSEL_UPGRADER, app / "tesselupgrade");
  fs::permissions(app / "tesselupgrade", fs::perms::owner_all);
  testing::CopyStandin(TESSEL_STANDIN, app, kClientFileName);
  WriteText(app / "option.ini", "[option]\nupdateurl=" + fake.BaseUrl() + "\n");
  const pid_t clientPid = testing::SpawnChild(app / kClientFileName);
  ASSERT_EQ(testing::WaitStarted(app, 1).size(), 1u);

  const pid_t upgrader = testing::SpawnChild(app / "tesselupgrade", {std::to_string(clientPid), "update 2.zip"});
  ASSERT_GT(upgrader, 0);
  EXPECT_EQ(WaitProgram(upgrader), "exit 0") << "the upgrader ends itself with exit code 0";
  EXPECT_EQ(testing::WaitChild(clientPid), "signal 9");
  const auto started = testing::WaitStarted(app, 2);
  ASSERT_EQ(started.size(), 2u) << "the client was not started again";
  EXPECT_EQ(process::ExecutableName(started[1]), kClientFileName);
  process::KillTask(kClientFileName, started[1]);
  EXPECT_EQ(ReadText(app / "tesselupgrade"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(ReadText(app / "lang" / "language.dat"), "[const]\n");
  EXPECT_EQ(ReadText(app / "tmp" / "update 2.zip"), ReadText(files / "u.zip"));
}

}  // namespace
}  // namespace tessel::upgrader
