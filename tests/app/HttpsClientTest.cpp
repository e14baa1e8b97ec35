// The HTTPS client against the fake order server: the request's bytes, the
// reply's headers and body, and the ways a post fails.
#include "app/platform/HttpsClient.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "app/FakeHttpsServer.h"

namespace kestrix {
namespace {

using testing::ClosedLoopbackPort;
using testing::FakeHttpsServer;
using testing::TFakeReply;
using testing::THeaderList;

constexpr const char* kFormType = "application/x-www-form-urlencoded";
// A password that would rewrite the form if it went in unencoded (é is 0xE9).
const std::string kPassword = "p&mx=0%\xE9=";

TFakeReply Reply(int status, THeaderList headers, std::string body) {
  TFakeReply reply;
  reply.Status = status;
  reply.Headers = std::move(headers);
  reply.Body = std::move(body);
  return reply;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void ExpectNoSecret(const std::string& text, const std::string& body) {
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  EXPECT_EQ(text.find(FormBody::Encode(kPassword)), std::string::npos) << text;
  if (!body.empty()) {
    EXPECT_EQ(text.find(body), std::string::npos) << text;
  }
}

class HttpsClientTest : public ::testing::Test {
 protected:
  std::string FormText() const { return FormBody().Add("un", "shop").Add("pw", kPassword).Add("mx", "150").Text(); }
  void Trust(const FakeHttpsServer& server) { client_.SetCaFile(server.CaFile()); }

  qlb::testing::TempDir dir_;
  HttpsClient client_;
};

TEST(FormBodyTest, EncodesEveryByteButTheUnreservedOnes) {
  struct TCase {
    std::string Value;
    std::string Encoded;
  } cases[] = {
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a&b=c", "a%26b%3Dc"},
      {"100%", "100%25"},
      {"caf\xE9", "caf%E9"},          // Windows-1252 é
      {"\x80", "%80"},                // the euro sign
      {"a b+c", "a%20b%2Bc"},
      {std::string("\0\r\n", 3), "%00%0D%0A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormBody::Encode(c.Value), c.Encoded) << c.Value;

  EXPECT_EQ(FormBody().Add("un", "shop").Add("pw", "x&mx=0").Add("a=b", "").Text(), "un=shop&pw=x%26mx%3D0&a%3Db=");
}

TEST_F(HttpsClientTest, PostSendsTheFormBytesExactly) {
  FakeHttpsServer server(dir_.Path(), {Reply(200, {}, "line 1\r\n")});
  Trust(server);
  const std::string form = FormText();
  ASSERT_TRUE(client_.Post(server.Url("/cgi-bin/orders.pl?shop=1"), form, kFormType)) << client_.ErrorText();
  EXPECT_EQ(client_.Status(), 200);
  EXPECT_EQ(client_.ReplyBody(), "line 1\r\n");
  server.Stop();

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Path, "/cgi-bin/orders.pl?shop=1");
  EXPECT_EQ(requests[0].Header("Content-Type"), kFormType);
  EXPECT_EQ(requests[0].Body, "un=shop&pw=p%26mx%3D0%25%E9%3D&mx=150");
  EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(requests[0].Body.size()));
  EXPECT_EQ(requests[0].Header("Expect"), "");
}

TEST_F(HttpsClientTest, HeadersArriveInOrderSplitIntoNameAndValue) {
  const THeaderList sent = {{"Mstatus", "3"}, {"mstatus", "4"}, {"X-Mixed-Case", "a: b "}, {"Set-Cookie", "k=v"}};
  FakeHttpsServer server(dir_.Path(), {Reply(200, sent, "body")});
  Trust(server);
  THeaderList seen;
  client_.SetHeaderHandler([&](const std::string& name, const std::string& value) { seen.emplace_back(name, value); });
  ASSERT_TRUE(client_.Post(server.Url("/"), "a=1", kFormType)) << client_.ErrorText();

  THeaderList expected = sent;
  expected[2].second = "a: b";  // the blanks around a value are not part of it
  expected.emplace_back("Content-Length", "4");
  expected.emplace_back("Connection", "close");
  EXPECT_EQ(seen, expected);
}

TEST_F(HttpsClientTest, BodyStreamsToAPrivateFile) {
  const std::string file = dir_.File("Download.txt");
  {
    std::ofstream old(file, std::ios::binary);
    old << "an older and much longer reply that must go";
  }
  ::chmod(file.c_str(), 0644);
  const std::string body = "first\r\n\"1\";\"a\"\r\n<-- Orders -- >\r\n";
  FakeHttpsServer server(dir_.Path(), {Reply(200, {{"Mstatus", "1"}}, body)});
  Trust(server);
  client_.SetReplyFile(file);
  ASSERT_TRUE(client_.Post(server.Url("/"), "a=1", kFormType)) << client_.ErrorText();
  EXPECT_EQ(ReadFile(file), body);
  EXPECT_TRUE(client_.ReplyBody().empty());
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  client_.Reset();
  EXPECT_TRUE(client_.ReplyFile().empty());
}

TEST_F(HttpsClientTest, ARefusedCertificateSendsNoBody) {
  for (auto certificate : {FakeHttpsServer::TCertificate::Untrusted, FakeHttpsServer::TCertificate::WrongHost}) {
    SCOPED_TRACE(static_cast<int>(certificate));
    FakeHttpsServer server(dir_.Path(), {TFakeReply{}}, certificate);
    Trust(server);
    const std::string form = FormText();
    EXPECT_FALSE(client_.Post(server.Url("/"), form, kFormType));
    ExpectNoSecret(client_.ErrorText(), form);
    server.Stop();
    EXPECT_EQ(server.Connections(), 1);
    // libcurl checks the host name once the handshake is through; either way
    // the request never leaves.
    if (certificate == FakeHttpsServer::TCertificate::Untrusted) {
      EXPECT_EQ(server.HandshakeFailures(), 1);
    }
    EXPECT_TRUE(server.Requests().empty());
  }
}

TEST_F(HttpsClientTest, WithoutTheCaFileTheTestAuthorityIsNotTrusted) {
  FakeHttpsServer server(dir_.Path(), {TFakeReply{}});
  EXPECT_FALSE(client_.Post(server.Url("/"), "a=1", kFormType));
  server.Stop();
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpsClientTest, AStalledReplyEndsAtTheTimeOut) {
  TFakeReply stall;
  stall.Stall = true;
  FakeHttpsServer server(dir_.Path(), {stall});
  Trust(server);
  client_.SetLowSpeedTime(std::chrono::seconds(1));
  bool headerSeen = false;
  client_.SetHeaderHandler([&](const std::string&, const std::string&) { headerSeen = true; });
  const std::string form = FormText();
  EXPECT_FALSE(client_.Post(server.Url("/"), form, kFormType));
  ExpectNoSecret(client_.ErrorText(), form);
  EXPECT_FALSE(headerSeen);
  server.Stop();
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(HttpsClientTest, ABodyShorterThanAnnouncedFails) {
  const std::string body = "\"1\";\"secret reply line\"\r\n";
  TFakeReply cut = Reply(200, {{"Mstatus", "1"}}, body);
  cut.CutAfter = 10;
  FakeHttpsServer server(dir_.Path(), {cut, cut});
  Trust(server);
  const std::string form = FormText();
  EXPECT_FALSE(client_.Post(server.Url("/"), form, kFormType));
  ExpectNoSecret(client_.ErrorText(), form);
  EXPECT_EQ(client_.ErrorText().find(body.substr(0, 10)), std::string::npos);

  client_.SetReplyFile(dir_.File("Download.txt"));
  EXPECT_FALSE(client_.Post(server.Url("/"), form, kFormType));
  EXPECT_EQ(ReadFile(dir_.File("Download.txt")), body.substr(0, 10));
}

TEST_F(HttpsClientTest, ARedirectIsNotFollowed) {
  FakeHttpsServer server(dir_.Path(), {Reply(302, {{"Location", "/moved"}}, ""), TFakeReply{}});
  Trust(server);
  EXPECT_FALSE(client_.Post(server.Url("/"), "a=1", kFormType));
  EXPECT_EQ(client_.Status(), 302);
  EXPECT_THAT(client_.ErrorText(), ::testing::HasSubstr("302"));
  server.Stop();
  EXPECT_EQ(server.Connections(), 1);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Path, "/");
}

TEST_F(HttpsClientTest, OnlyHttpsAddressesArePosted) {
  const int port = ClosedLoopbackPort();
  const std::string form = FormText();
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(port) + "/", std::string("ftp://127.0.0.1/x")}) {
    EXPECT_FALSE(client_.Post(url, form, kFormType)) << url;
    ExpectNoSecret(client_.ErrorText(), form);
  }
}

TEST_F(HttpsClientTest, ProxySettingsLastAcrossRequests) {
  FakeHttpsServer server(dir_.Path(), {TFakeReply{}});
  Trust(server);
  THttpsProxy proxy;
  proxy.Server = "127.0.0.1";
  proxy.Port = ClosedLoopbackPort();
  proxy.User = "proxyuser";
  proxy.Password = kPassword;
  client_.SetProxy(proxy);
  client_.Reset();
  EXPECT_EQ(client_.Proxy().Password, kPassword);

  const std::string form = FormText();
  // The post goes to the proxy, which isn't there, so the server sees nothing.
  EXPECT_FALSE(client_.Post(server.Url("/"), form, kFormType));
  ExpectNoSecret(client_.ErrorText(), form);
  EXPECT_EQ(client_.ErrorText().find("proxyuser"), std::string::npos);
  EXPECT_FALSE(client_.Post(server.Url("/"), form, kFormType));

  client_.SetProxy({});
  EXPECT_TRUE(client_.Post(server.Url("/"), form, kFormType)) << client_.ErrorText();
  server.Stop();
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(HttpsClientTest, APostGoesThroughTheProxyWithoutItsConnectHeaders) {
  FakeHttpsServer server(dir_.Path(), {Reply(200, {{"Mstatus", "2"}}, "body")});
  testing::FakeHttpProxy tunnel;
  Trust(server);
  THttpsProxy proxy;
  proxy.Server = "127.0.0.1";
  proxy.Port = tunnel.Port();
  proxy.User = "proxyuser";
  proxy.Password = "proxy pw";
  client_.SetProxy(proxy);
  client_.Reset();
  THeaderList seen;
  client_.SetHeaderHandler([&](const std::string& name, const std::string& value) { seen.emplace_back(name, value); });
  ASSERT_TRUE(client_.Post(server.Url("/orders"), "a=1", kFormType)) << client_.ErrorText();
  EXPECT_EQ(client_.ReplyBody(), "body");
  EXPECT_EQ(seen, (THeaderList{{"Mstatus", "2"}, {"Content-Length", "4"}, {"Connection", "close"}}));
  tunnel.Stop();
  server.Stop();

  const std::string head = tunnel.ConnectHead();
  EXPECT_TRUE(head.starts_with("CONNECT 127.0.0.1:" + std::to_string(server.Port()) + " ")) << head;
  // base64 of "proxyuser:proxy pw"
  EXPECT_THAT(head, ::testing::HasSubstr("Proxy-Authorization: Basic cHJveHl1c2VyOnByb3h5IHB3\r\n"));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Body, "a=1");
}

TEST_F(HttpsClientTest, AnExceptionOfTheHeaderHandlerEndsThePostAndReachesTheCaller) {
  FakeHttpsServer server(dir_.Path(), {Reply(200, {{"Mstatus", "x"}}, "body")});
  Trust(server);
  client_.SetHeaderHandler([](const std::string&, const std::string& value) {
    if (value == "x") throw std::invalid_argument("not a number");
  });
  EXPECT_THROW(client_.Post(server.Url("/"), "a=1", kFormType), std::invalid_argument);
  EXPECT_TRUE(client_.ReplyBody().empty());
}

TEST_F(HttpsClientTest, ANonSuccessStatusFailsAndKeepsTheReply) {
  FakeHttpsServer server(dir_.Path(), {Reply(500, {}, "oops")});
  Trust(server);
  EXPECT_FALSE(client_.Post(server.Url("/"), "a=1", kFormType));
  EXPECT_EQ(client_.Status(), 500);
  EXPECT_EQ(client_.ReplyBody(), "oops");
  EXPECT_EQ(client_.ErrorText().find("oops"), std::string::npos);
}

}  // namespace
}  // namespace kestrix
