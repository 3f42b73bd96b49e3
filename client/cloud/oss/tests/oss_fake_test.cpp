// The group-file transfer and the alarm-picture downloader against the fake
// token and storage services: results, each failure code, one callback on
// the UI thread, and pictures that land only where they belong.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QListWidget>
#include <QTemporaryDir>
#include <QThread>
#include <filesystem>
#include <fstream>

#include "clock.h"
#include "fakeoss_fixture.h"
#include "tracelog.h"
#include "unitoss.h"

namespace tessel {
namespace {

using nlohmann::json;

const char* const kApiCode = "Api#Code123";
const char* const kGroupBucket = "tessel-groups";
const char* const kPicBucket = "alarm-pics";
const std::string kGroupKey = "tessel/acct7/group3.json";
const std::string kGroupText = R"({"grouplist":[{"id":1,"name":"大厅"}]})";

// Encodes a small red picture in memory. Tests compare saved files with a fresh call of this
// function byte for byte, so its output has to be the same on each call.
std::string PngBytes() {
  QImage img(8, 6, QImage::Format_RGB32);
  img.fill(Qt::red);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return bytes.toStdString();
}

std::string B64(const std::string& s) { return QByteArray::fromStdString(s).toBase64().toStdString(); }

// Objects are stored under "bucket/key" with the key unencoded. The last picture's key has a ".."
// segment and the URL characters "?" and "#", which reach the fake intact only if the client
// encodes them and leaves the path unfolded.
json Scenario() {
  return {
      {"api_code", kApiCode},
      {"buckets", {kGroupBucket, kPicBucket}},
      {"objects",
       {{std::string(kGroupBucket) + "/" + kGroupKey, {{"text", kGroupText}}},
        {std::string(kPicBucket) + "/D1/2024/alarm 1.png", {{"b64", B64(PngBytes())}}},
        {std::string(kPicBucket) + "/D1/../odd?#.png", {{"b64", B64(PngBytes())}}}}},
      {"read_credentials", {{{"id", "READID"}, {"secret", "READSECRET"}, {"token", "READ/TOKEN+="}}}},
  };
}

// What one callback saw. The sender's values are copied here because the sender is a one-shot
// thread that deletes itself after its run.
struct Callback {
  int code;
  std::string content;
  std::string fileName;
  bool download;
  int senderCode;
  bool onUi;
};

class OssFake : public ::testing::Test {
 protected:
  // Each test starts its own set of services, so an object overwritten in one test is back to its
  // scenario text in the next.
  void SetUp() override { ASSERT_TRUE(fake_.Start(Scenario())); }

  OssConfig Config() {
    OssConfig c;
    c.nodeBase = "http://127.0.0.1:" + std::to_string(fake_.Port("node"));
    c.apiCode = kApiCode;
    // The client puts the bucket in front of this, so requests go to
    // "tessel-groups.localhost:<port>", a name that has to resolve to this machine.
    c.endpoint = "localhost:" + std::to_string(fake_.Port("oss"));
    c.bucket = kGroupBucket;
    return c;
  }

  // Runs one transfer to its end and returns the callbacks it made. A vector rather than a single
  // value lets the tests check that exactly one came.
  std::vector<Callback> Transfer(const std::string& key, bool download, const std::string& content,
                                 const OssConfig& config) {
    std::vector<Callback> out;
    // The callback writes to the local vector by reference, so this function must not return while
    // the thread runs. The wait below covers that, and it also serves the UI events through which
    // the callback is delivered.
    TZROSSFile::CreateThread(
        key, download, content,
        [&out](TZROSSFile& sender, int code, const std::string& text) {
          out.push_back({code, text, sender.FileName(), sender.DownLoad(), sender.RetCode(),
                         QThread::currentThread() == QCoreApplication::instance()->thread()});
        },
        config);
    EXPECT_TRUE(TZROneShotThread::WaitAllDone());
    return out;
  }
  std::vector<Callback> Transfer(const std::string& key, bool download, const std::string& content = {}) {
    return Transfer(key, download, content, Config());
  }

  test::FakeOss fake_;
};

TEST_F(OssFake, ReadsAndWritesTheGroupFile) {
  TraceCapture trace;
  auto read = Transfer(kGroupKey, true);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].code, kOssFileOk);
  EXPECT_EQ(read[0].content, kGroupText);
  EXPECT_TRUE(read[0].onUi);
  EXPECT_TRUE(read[0].download);
  EXPECT_EQ(read[0].fileName, kGroupKey);
  EXPECT_EQ(read[0].senderCode, kOssFileOk);

  const std::string updated = R"({"grouplist":[]})";
  auto write = Transfer(kGroupKey, false, updated);
  ASSERT_EQ(write.size(), 1u);
  EXPECT_EQ(write[0].code, kOssFileOk);
  bool found = false;
  // Asks the fake for the stored bytes, so the write is checked at its destination and not just by
  // its result code.
  EXPECT_EQ(fake_.Object(std::string(kGroupBucket) + "/" + kGroupKey, &found), updated);

  // Reads ask for read credentials (type 2), writes for write credentials
  // (type 1); every request passed the fake's checks.
  std::vector<std::string> types;
  for (const auto& e : fake_.Log()) {
    EXPECT_EQ(e["verdict"], "ok") << e.dump();
    // The form is logged as a list of name and value pairs; [3][1] is the value of the fourth
    // pair. Adding or reordering form fields in the request would break this index.
    if (e["path"] == "/message/sts") types.push_back(e["form"][3][1]);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"2", "1"}));
  EXPECT_FALSE(trace.Contains("tok/")) << trace.Text();
}

TEST_F(OssFake, StorageRequestsCarryTheDateTheyAreSignedWith) {
  // 1'700'000'000 is 22:13:20 UTC on 14 November 2023, the date expected in the header below. The
  // fixed clock has to be in place before the transfer starts.
  FakeClock clock(1'000, 1'700'000'000);
  ScopedClock use(clock);
  auto r = Transfer(kGroupKey, true);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, kOssFileOk);
  auto log = fake_.Log("oss");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["verdict"], "ok");
  EXPECT_EQ(log[0]["headers"]["Date"], "Tue, 14 Nov 2023 22:13:20 GMT");
  // The bucket has to show up as the first label of the host, and the path below must hold the key
  // alone, without the bucket.
  EXPECT_EQ(log[0]["headers"]["Host"], std::string(kGroupBucket) + ".localhost:" + std::to_string(fake_.Port("oss")));
  EXPECT_EQ(log[0]["path"], "/" + kGroupKey);
}

// On a failed read the callback gets back the content passed to CreateThread(), not the storage
// service's error body: first an empty text, then "kept".
TEST_F(OssFake, ReadOfAMissingObjectKeepsTheGivenContent) {
  auto r = Transfer("tessel/nobody/group3.json", true);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, kOssFileStorageStatus);
  EXPECT_EQ(r[0].content, "");
  r = Transfer("tessel/nobody/group3.json", true, "kept");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].content, "kept");
}

// Puts a fault into one stage at a time (nonce, token, storage) and checks which code comes out.
// The given content must come back unchanged in each case.
TEST_F(OssFake, FailureCodes) {
  struct Case {
    const char* name;
    json faults;
    bool download;
    int want;
  };
  // A well-formed 200 reply whose fields carry the "device_" names. A read has to reject it, so a
  // good status alone doesn't make the credentials usable.
  const json otherKind = {
      {"status", 200},
      {"body", {{"device_access_key_id", "a"}, {"device_access_key_secret", "b"}, {"device_security_token", "c"}}}};
  // The stages differ in how they report a status. A nonce reply of 202 has its own code, while
  // 500, which counts as an error status, gives the general one. The token stage gives the general
  // code for 201 and 503 alike. Storage reports 500 and 403 as a storage status, but a dropped
  // connection, which has no status, as the general error.
  const Case cases[] = {
      {"nonce: another success status", {{"node:/message/nonce", {{"status", 202}}}}, true, kOssFileNonceStatus},
      {"nonce: error status", {{"node:/message/nonce", {{"status", 500}}}}, true, kOssFileError},
      {"nonce: dropped", {{"node:/message/nonce", {{"drop", true}}}}, false, kOssFileError},
      {"nonce: not JSON", {{"node:/message/nonce", {{"status", 200}, {"raw", "{\"nonce\":"}}}}, true, kOssFileError},
      {"token: error status", {{"node:/message/sts", {{"status", 503}}}}, true, kOssFileError},
      {"token: another success status", {{"node:/message/sts", {{"status", 201}}}}, false, kOssFileError},
      {"token: credentials of the other kind", {{"node:/message/sts", otherKind}}, true, kOssFileError},
      {"storage: error status", {{"oss", {{"status", 500}}}}, true, kOssFileStorageStatus},
      {"storage: write refused", {{"oss", {{"status", 403}}}}, false, kOssFileStorageStatus},
      {"storage: dropped", {{"oss", {{"drop", true}}}}, false, kOssFileError},
  };
  for (const Case& c : cases) {
    // The faults of one case must replace those of the case before; otherwise an earlier stage
    // would still fail first and hide the later one.
    fake_.SetFaults(c.faults);
    auto r = Transfer(kGroupKey, c.download, "given");
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].code, c.want) << c.name;
    EXPECT_EQ(r[0].content, "given") << c.name;
    EXPECT_TRUE(r[0].onUi) << c.name;
  }
  // Clears the faults, so the wrong API code is the sole reason for the next failure.
  fake_.SetFaults(json::object());
  OssConfig wrongCode = Config();
  wrongCode.apiCode = "not-the-code";
  auto r = Transfer(kGroupKey, true, "", wrongCode);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, kOssFileError);
  // The group file was never overwritten by a failed write.
  bool found = false;
  // The failing writes above carried "given", so finding the scenario's text shows that none of
  // them reached the store.
  EXPECT_EQ(fake_.Object(std::string(kGroupBucket) + "/" + kGroupKey, &found), kGroupText);
}

// Adds a temporary picture folder and list items to the services of OssFake, for the picture
// downloader tests.
class ThumbFake : public OssFake {
 protected:
  // Signs with the read credentials listed in Scenario(). Passing another secret yields a
  // well-formed link whose signature the fake should refuse.
  std::string Url(const std::string& key, const std::string& secret = "READSECRET") {
    return GetOSSSignedURL(kPicBucket, "localhost:" + std::to_string(fake_.Port("oss")), key, "READID", secret,
                           "READ/TOKEN+=", "GET");
  }
  std::filesystem::path Folder() { return std::filesystem::path(dir_.path().toStdString()); }
  // A list whose items keep the given picture files.
  void Fill(QListWidget& list, const std::vector<std::filesystem::path>& files) {
    list.clear();
    for (const auto& f : files) {
      // Giving the list as parent appends the item and makes the list its owner, so clear() or the
      // list's destructor deletes it.
      auto* item = new QListWidgetItem("alarm", &list);
      item->setData(kThumbPathRole, QString::fromStdString(f.string()));
    }
  }
  // An item starts without an icon, so a non-null one means that a download reached it.
  static bool HasPicture(QListWidget& list, int i) { return !list.item(i)->icon().isNull(); }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The folder and whatever was saved in it are removed together with the fixture.
  QTemporaryDir dir_;
};

TEST_F(ThumbFake, SavesThePictureAndShowsItInItsItem) {
  // The names end in .jpg although the bytes are PNG, so a picture appears only if its format is
  // recognised from the content.
  const auto a = Folder() / "1710000100.jpg", b = Folder() / "1710000200.jpg";
  QListWidget list;
  Fill(list, {a, b});
  TZRMessageThumbDownloader::CreateThread(Url("D1/2024/alarm 1.png"), b, &list, 1);
  ASSERT_TRUE(TZROneShotThread::WaitAllDone());
  EXPECT_EQ(Read(b), PngBytes());
  EXPECT_TRUE(HasPicture(list, 1));
  // Index 1 was asked for; its neighbour must stay untouched.
  EXPECT_FALSE(HasPicture(list, 0));
  // A key with dot segments and URL characters is fetched as it was signed.
  TZRMessageThumbDownloader::CreateThread(Url("D1/../odd?#.png"), a, &list, 0);
  ASSERT_TRUE(TZROneShotThread::WaitAllDone());
  EXPECT_TRUE(HasPicture(list, 0));
  for (const auto& e : fake_.Log("oss")) EXPECT_EQ(e["verdict"], "ok") << e.dump();
}

TEST_F(ThumbFake, FailuresLeaveNoFileAndNoPicture) {
  struct Case {
    const char* name;
    std::string url;
    std::filesystem::path path;
    json faults;
  };
  // The last case matters because 203 is below 400 and so no error status: its body must still not
  // be saved as a picture. In the missing-folder case the download itself could succeed, but there
  // is nowhere to put the file.
  const Case cases[] = {
      {"missing object", Url("D1/none.png"), Folder() / "1.jpg", json::object()},
      {"wrong signature", Url("D1/2024/alarm 1.png", "WRONG"), Folder() / "2.jpg", json::object()},
      {"folder missing", Url("D1/2024/alarm 1.png"), Folder() / "no-such-folder" / "3.jpg", json::object()},
      {"connection dropped", Url("D1/2024/alarm 1.png"), Folder() / "4.jpg", {{"oss", {{"drop", true}}}}},
      {"another success status",
       Url("D1/2024/alarm 1.png"),
       Folder() / "5.jpg",
       {{"oss", {{"status", 203}, {"raw", "not the picture"}}}}},
  };
  // The list is local to one round, and the wait at the end of the round keeps it alive until the
  // downloader has finished.
  for (const Case& c : cases) {
    fake_.SetFaults(c.faults);
    QListWidget list;
    Fill(list, {c.path});
    TZRMessageThumbDownloader::CreateThread(c.url, c.path, &list, 0);
    ASSERT_TRUE(TZROneShotThread::WaitAllDone()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(c.path)) << c.name;
    EXPECT_FALSE(HasPicture(list, 0)) << c.name;
  }
  // Nothing half written stays behind.
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files).size(), 0)
      << QDir(dir_.path()).entryList().join(",").toStdString();
}

// Changes the list between starting the download and showing its picture. The result is handed
// over on the UI thread, which is the test's own thread, so it can't arrive before WaitAllDone()
// serves events. That makes the order certain without any sleeping.
TEST_F(ThumbFake, AListChangedOrGoneMeanwhileIsLeftAlone) {
  const auto p = Folder() / "1710000300.jpg", other = Folder() / "1710000999.jpg";
  const std::string url = Url("D1/2024/alarm 1.png");
  {
    // Refilled: the stored index now names another message's item.
    QListWidget list;
    Fill(list, {p});
    TZRMessageThumbDownloader::CreateThread(url, p, &list, 0);
    Fill(list, {other});
    ASSERT_TRUE(TZROneShotThread::WaitAllDone());
    // Index 0 exists again but its item keeps another file's path, so the index alone is not
    // enough to choose the item; the stored path has to match too.
    EXPECT_FALSE(HasPicture(list, 0));
    EXPECT_EQ(Read(p), PngBytes());  // the cache file is still saved
  }
  {
    // Cleared: the index is out of range.
    QListWidget list;
    Fill(list, {p});
    TZRMessageThumbDownloader::CreateThread(url, p, &list, 0);
    list.clear();
    ASSERT_TRUE(TZROneShotThread::WaitAllDone());
    EXPECT_EQ(list.count(), 0);
  }
  {
    // The list itself is gone before the picture arrives.
    auto* list = new QListWidget;
    Fill(*list, {p});
    TZRMessageThumbDownloader::CreateThread(url, p, list, 0);
    // The downloader was given a plain pointer to this list. It must notice the deletion by
    // itself, since nothing tells it; a mistake here would show up as a crash rather than a failed
    // check.
    delete list;
    ASSERT_TRUE(TZROneShotThread::WaitAllDone());
  }
}

// Two threads fetch the same picture to the same path at once. Whichever ends last, the file must
// be complete, not a mix of both.
TEST_F(ThumbFake, TwoDownloadsOfOnePictureLeaveOneWholeFile) {
  const auto p = Folder() / "1710000400.jpg";
  QListWidget list;
  Fill(list, {p});
  for (int i = 0; i < 2; ++i) TZRMessageThumbDownloader::CreateThread(Url("D1/2024/alarm 1.png"), p, &list, 0);
  ASSERT_TRUE(TZROneShotThread::WaitAllDone());
  EXPECT_EQ(Read(p), PngBytes());
  EXPECT_TRUE(HasPicture(list, 0));
  // The listing must hold just the final name, so a temporary file left by either thread would
  // fail the test.
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files), QStringList{"1710000400.jpg"});
}

}  // namespace
}  // namespace tessel
