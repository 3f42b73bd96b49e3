/*
 * Checks the update protocol's text functions against fixed answers, then its HTTP calls against
 * the running fake service. Signing, address building, file name and nonce parsing tests need no
 * network. The fixture's tests fetch a nonce, build a signed download address from it and request
 * that address; a nonce serves one request, so each download needs a new address. The final test
 * asks for a nonce over HTTPS, to see that both the issuing CA and the host name are verified.
 */
#include "updateprotocol.h"

#include <gtest/gtest.h>

#include "fakeupdate_fixture.h"

namespace tessel::update {
namespace {

// Signatures computed independently for a fixed nonce.
TEST(UpdateSignature, KnownAnswers) {
  // The loop compares the signatures of all rows. The signed texts are compared further down
  // through cases[0] and cases[1], so those two rows have to stay first; the others leave input
  // empty.
  struct Case {
    const char* what;
    std::string url;
    std::string input;  // expected signed text
    std::string sign;
  } cases[] = {
      {"checkupgrade",
       CheckUpgradeUrl("http://u/", "5f2c9a1be04d7731", "a148faa8d76b100a", "TesselWall2026Client0001", "1.0.0.0",
                       "uPd8#Tsl!26"),
       "appbundle=TesselWall2026Client0001method=checkupgraderequest_id=5f2c9a1be04d7731version=1.0.0.0"
       "a148faa8d76b100auPd8#Tsl!26",
       "4DAC3CEDDF3C4794298FBCC6AAADF8DE"},
      {"downloadfile",
       DownloadUrl("http://u/", "5f2c9a1be04d7731", "a148faa8d76b100a", "tessel-1.2.0.0.zip", "uPd8#Tsl!26"),
       "filename=tessel-1.2.0.0.zipmethod=downloadfilerequest_id=5f2c9a1be04d7731a148faa8d76b100auPd8#Tsl!26",
       "C3BFB4EC4197F00022A947AD79D69708"},
      {"downloadfile, other key",
       DownloadUrl("http://u/", "5f2c9a1be04d7731", "a148faa8d76b100a", "tessel-1.2.0.0.zip", "ABCDEFGHIJK"), "",
       "DE5E5FE4A2855CC17F7A56111A95E46E"},
      // Values are signed as they are and encoded only in the address.
      {"values needing encoding", CheckUpgradeUrl("http://u/", "id 1", "n0nce", "B&x=1", "2.0.0.7", "ABCDEFGHIJK"), "",
       "1F6910FF7D099FDE187C45A56441F54A"},
  };
  for (const auto& c : cases) {
    // Searched for rather than expected at the end, because in a download address the file name
    // follows the signature.
    EXPECT_NE(c.url.find("&sign=" + c.sign), std::string::npos) << c.what << ": " << c.url;
  }
  // The parameters are given out of order on purpose: the signed text has them sorted by name,
  // from appbundle to version, with nothing between them, then the nonce and the key.
  EXPECT_EQ(SignInput({{"request_id", "5f2c9a1be04d7731"},
                       {"version", "1.0.0.0"},
                       {"method", "checkupgrade"},
                       {"appbundle", "TesselWall2026Client0001"}},
                      "a148faa8d76b100a", "uPd8#Tsl!26"),
            cases[0].input);
  EXPECT_EQ(
      SignInput({{"method", "downloadfile"}, {"filename", "tessel-1.2.0.0.zip"}, {"request_id", "5f2c9a1be04d7731"}},
                "a148faa8d76b100a", "uPd8#Tsl!26"),
      cases[1].input);
  EXPECT_EQ(Md5UpperHex(""), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(UpdateUrls, ParametersInTheServiceOrderWithEncodedValues) {
  EXPECT_EQ(NonceUrl("http://h:8888/"), "http://h:8888/appservice?method=getnonce");
  // The base is a prefix: without its closing "/" the paths come out wrong.
  EXPECT_EQ(NonceUrl("http://h:8888/u"), "http://h:8888/uappservice?method=getnonce");
  // The address keeps the order method, request_id, appbundle, version, unlike the sorted signed
  // text. In "B&x=1" the "&" and "=" become %26 and %3D; left alone, they would start a second
  // parameter named x.
  EXPECT_EQ(
      CheckUpgradeUrl("http://h:8888/", "id 1", "n", "B&x=1", "2.0.0.7", "ABCDEFGHIJK"),
      "http://h:8888/appservice?method=checkupgrade&request_id=id%201&appbundle=B%26x%3D1&version=2.0.0.7"
      "&sign=" +
          Sign({{"method", "checkupgrade"}, {"request_id", "id 1"}, {"appbundle", "B&x=1"}, {"version", "2.0.0.7"}},
               "n", "ABCDEFGHIJK"));
  const std::string d = DownloadUrl("http://h/x/", "r", "n", "up date.zip", "ABCDEFGHIJK");
  // The address is cut before the signature and again at the file name, so the digest need not be
  // spelled out here.
  EXPECT_EQ(d.substr(0, d.find("&sign=")), "http://h/x/appservice?method=downloadfile&request_id=r");
  EXPECT_EQ(d.substr(d.find("&filename=")), "&filename=up%20date.zip");
}

TEST(UpdateFileName, OnlyPlainNamesPass) {
  // Dots alone are refused just as the whole names "." and "..", so "..zip" passes; a slash or
  // backslash refuses the name. The last row gives its length of 3, since without it the string
  // would end at the zero byte and be the plain name "a".
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"tessel-1.2.0.0.zip", true},
      {"update..zip", true},
      {"..zip", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x.zip", false},
      {"a/b.zip", false},
      {"/abs.zip", false},
      {"..\\x.zip", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainFileName(c.name), c.plain) << c.name;
}

TEST(NonceReply, TwoStringsOrNothing) {
  // Both values must be strings in an object: a number or an array is refused, while an additional
  // member does no harm.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"request_id":"r1","nonce":"n1"})", true},
      {R"({"request_id":"r1","nonce":"n1","extra":1})", true},
      {R"({"request_id":"r1"})", false},
      {R"({"request_id":1,"nonce":"n1"})", false},
      {R"(["r1","n1"])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto n = ParseNonceReply(c.body);
    EXPECT_EQ(n.has_value(), c.ok) << c.body;
    if (n && c.ok) {
      EXPECT_EQ(n->requestId, "r1");
      EXPECT_EQ(n->nonce, "n1");
    }
  }
}

class HttpAgainstFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 5000 bytes of the file are the length and total that the progress test expects.
    ASSERT_TRUE(fake_.Start(
        {{"sign_key", kKey}, {"app_bundle", "B1"}, {"files", {{"u.zip", {{"text", std::string(5000, 'z')}}}}}}));
  }
  // A signed download address with a fresh nonce.
  std::string Download() {
    std::string body;
    EXPECT_TRUE(HttpGetText(NonceUrl(fake_.BaseUrl()), body).transferred);
    const auto n = ParseNonceReply(body);
    EXPECT_TRUE(n.has_value()) << body;
    // The expectations above do not end the function, so a missing nonce is recorded as a failure
    // and yields an empty address instead of reading an empty optional.
    return n ? DownloadUrl(fake_.BaseUrl(), n->requestId, n->nonce, "u.zip", kKey) : std::string();
  }
  static constexpr char kKey[] = "K3y!K3y!K3y";
  testing::FakeUpdate fake_;
};

TEST_F(HttpAgainstFake, ProgressWithAndWithoutALength) {
  for (bool noLength : {false, true}) {
    SCOPED_TRACE(noLength ? "without length" : "with length");
    fake_.SetFaults(noLength ? nlohmann::json{{"downloadfile", {{"nolength", true}}}} : nlohmann::json::object());
    std::vector<std::int64_t> begins, works;
    std::string body;
    HttpResult r = HttpGetText(
        Download(), body, {[&](std::int64_t e) { begins.push_back(e); }, [&](std::int64_t d) { works.push_back(d); }});
    ASSERT_TRUE(r.transferred) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body, std::string(5000, 'z'));
    // The first callback runs once either way, with 5000 when the length is announced and 0 when
    // it is not.
    EXPECT_EQ(begins, std::vector<std::int64_t>{noLength ? 0 : 5000});
    ASSERT_FALSE(works.empty());
    // How the body is divided into pieces can vary, so just the last value is fixed: it has to be
    // the total received, not the size of the last piece.
    EXPECT_EQ(works.back(), 5000);
  }
}

TEST_F(HttpAgainstFake, NoncesAreSingleUseAndFaultsAreReported) {
  const std::string url = Download();
  std::string body;
  // The first request spends the nonce, which is why the same address gets 403 next. The made-up
  // pair "x" and "y" is refused as well, since the service never issued it.
  EXPECT_EQ(HttpGetText(url, body).status, 200);
  EXPECT_EQ(HttpGetText(url, body).status, 403) << "a replayed request";
  EXPECT_EQ(HttpGetText(DownloadUrl(fake_.BaseUrl(), "x", "y", "u.zip", kKey), body).status, 403);

  fake_.SetFaults({{"getnonce", {{"drop", true}}}});
  HttpResult r = HttpGetText(NonceUrl(fake_.BaseUrl()), body);
  // A dropped connection brings no status to judge by, so transferred and error have to tell the
  // caller.
  EXPECT_FALSE(r.transferred);
  EXPECT_FALSE(r.error.empty());

  // A sink that refuses the body fails the transfer.
  fake_.SetFaults(nlohmann::json::object());
  // Download itself asks for a nonce, so the getnonce fault had to be lifted before this call.
  r = HttpGet(Download(), [](const char*, size_t) { return false; });
  EXPECT_FALSE(r.transferred);
  EXPECT_EQ(r.error, "the reply could not be stored");

  // Only http and https are spoken.
  r = HttpGetText("file:///etc/hostname", body);
  EXPECT_FALSE(r.transferred);
}

}  // namespace
}  // namespace tessel::update

namespace tessel::update {
namespace {

// An https base address is spoken with the server's certificate and host
// name verified.
TEST(HttpsUpdateAddress, VerifiesTheServer) {
  testing::FakeUpdate fake;
  ASSERT_TRUE(fake.Start({{"sign_key", "K3y!K3y!K3y"}, {"app_bundle", "B1"}}, true));
  const std::string base = fake.BaseUrl();
  // The host name test below depends on the base using "localhost", the name in the certificate.
  ASSERT_EQ(base.rfind("https://localhost:", 0), 0u);
  HttpConfig trusted;
  trusted.caFile = fake.CaFile();
  std::string body;
  // This request has to succeed first; it shows the service is up, so the refusals below come from
  // the verification.
  HttpResult r = HttpGetText(NonceUrl(base), body, {}, trusted);
  ASSERT_TRUE(r.transferred) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(ParseNonceReply(body).has_value());

  // Not trusted: the system's CAs do not know the test CA.
  EXPECT_FALSE(HttpGetText(NonceUrl(base), body).transferred);
  // A host name the certificate does not carry.
  const std::string byAddress = "https://127.0.0.1:" + std::to_string(fake.Port()) + "/";
  // Port and CA are those of the request that succeeded, leaving the host name as the sole
  // difference.
  EXPECT_FALSE(HttpGetText(NonceUrl(byAddress), body, {}, trusted).transferred);
}

}  // namespace
}  // namespace tessel::update
