// The HTTP client's TLS channel (tools/service/http/tls_channel.h) against
// the rig's loopback TLS server (rig/tls_server.py): Schannel's handshake
// over Winsock, the service's own certificate check before any byte of a
// request goes out, whole answers ended by the server's close_notify and
// answered with ours, cuts seen as cuts, a keep-alive connection carrying
// two answers, a renegotiation asked for in the middle of a body, a server
// that speaks no TLS, a stall and a cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rig/host_fixture.h"
#include "rig/http_server.h"
#include "rig/tls_server.h"
#include "service/http/cert_check.h"
#include "service/http/tls_channel.h"
#include "service/http/http_response.h"

namespace {

using namespace zxservice;
using rig::TlsCert;

struct Answer {
  TlsOpen open = TlsOpen::HandshakeFailed;
  DWORD certificateError = 0;
  StreamStatus end = StreamStatus::Failed;  // how the reading ended
  DWORD error = 0;                          // the channel's, when it failed
  std::string protocol;
  std::string bytes;  // all that came, head and body
};

class HttpTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tls.ok()) << "the rig's TLS server did not come up (python3, openssl)";
    std::string pem, why;
    ASSERT_TRUE(rig::ReadWholeFile(tls.caFile(), &pem));
    trusted = OpenPemStore(pem, "the test CA", &why);
    ASSERT_NE(trusted, nullptr) << why;
  }
  void TearDown() override {
    if (trusted != nullptr) CertCloseStore(trusted, 0);
  }
  uint16_t Port(TlsCert cert) {
    HttpUrl u;
    EXPECT_TRUE(ParseHttpUrl(tls.Url(cert, "localhost", "/"), &u));
    return u.port;
  }
  static std::string Request(const std::string& path, bool close = true) {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
  }
  // Reads until the channel says anything but Ok; 1 MiB at a time.
  static void ReadToEnd(TlsChannel* channel, Answer* a) {
    std::vector<uint8_t> buffer(1 << 20);
    for (;;) {
      size_t got = 0;
      a->end = channel->Receive(buffer.data(), buffer.size(), &got);
      if (a->end != StreamStatus::Ok) return;
      a->bytes.append(reinterpret_cast<char*>(buffer.data()), got);
    }
  }
  // One GET on a connection of its own, read to the channel's end, then closed as a client does.
  Answer Get(TlsCert cert, const std::string& host, const std::string& path, bool withCa = true,
             DWORD stallMs = 30000) {
    Answer a;
    SocketStream socket(stallMs, &cancel);
    if (socket.Connect("127.0.0.1", Port(cert)) != StreamStatus::Ok) return a;
    TlsChannel channel(&socket);
    a.open = channel.Open(TlsPeer{host, withCa ? trusted : nullptr});
    a.certificateError = channel.certificateError();
    a.protocol = channel.protocol();
    if (a.open != TlsOpen::Ready) return a;
    const std::string request = Request(path);
    EXPECT_EQ(channel.Send(reinterpret_cast<const uint8_t*>(request.data()), request.size()), StreamStatus::Ok);
    ReadToEnd(&channel, &a);
    a.error = channel.error();
    channel.Close();
    return a;
  }
  // The head and the body of an answer, split by the service's head reader.
  static std::string BodyOf(const std::string& bytes, ResponseHead* head = nullptr) {
    HeadReader reader;
    size_t used = 0;
    if (reader.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &used) != HeadState::Done)
      return "(no head)";
    if (head != nullptr) *head = reader.head();
    return bytes.substr(used);
  }

  rig::TlsServer tls;
  HCERTSTORE trusted = nullptr;
  std::atomic<bool> cancel{false};
};

TEST_F(HttpTls, ReadsAWholeAnswerToTheServersCloseNotifyAndAnswersWithOurs) {
  const std::string body = rig::GeneratedBytes(41, 0, 300000);
  ASSERT_TRUE(tls.Serve("data.bin", body));
  const Answer a = Get(TlsCert::Good, "localhost", "/data.bin");
  ASSERT_EQ(a.open, TlsOpen::Ready);
  EXPECT_TRUE(a.protocol == "TLS 1.2" || a.protocol == "TLS 1.3") << a.protocol;
  EXPECT_EQ(a.end, StreamStatus::End) << StreamStatusName(a.end);
  ResponseHead head;
  EXPECT_EQ(BodyOf(a.bytes, &head), body);
  EXPECT_EQ(head.status, 200);
  const std::vector<std::string> connections = tls.Connections(1);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].find("requests=1 close_notify=yes"), 0u) << connections[0];
}

TEST_F(HttpTls, ReadsManyRecordsInLargeReads) {
  const std::string body = rig::GeneratedBytes(42, 0, 16 << 20);
  ASSERT_TRUE(tls.Serve("big.bin", body));
  const Answer a = Get(TlsCert::Good, "localhost", "/big.bin");
  ASSERT_EQ(a.open, TlsOpen::Ready);
  EXPECT_EQ(a.end, StreamStatus::End);
  const std::string got = BodyOf(a.bytes);
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
}

// The rig's TLS front carries its HTTP server's every answer over TLS: a
// whole one as it came, a cut one as a TCP end without close_notify.
TEST_F(HttpTls, TheFrontCarriesThePlainServersAnswersAndItsCutsAsCuts) {
  rig::HttpServer http;
  ASSERT_TRUE(http.ok());
  rig::HttpResource whole;
  whole.content = rig::HttpContent::Generated(44, 100000);
  rig::HttpResource cut = whole;
  cut.cutAt = 50000;
  http.Serve("/whole.bin", whole);
  http.Serve("/cut.bin", cut);
  const uint16_t front = tls.Front(http.port());
  ASSERT_NE(front, 0);
  for (const bool cutOne : {false, true}) {
    Answer a;
    SocketStream socket(30000, &cancel);
    ASSERT_EQ(socket.Connect("127.0.0.1", front), StreamStatus::Ok);
    TlsChannel channel(&socket);
    ASSERT_EQ(channel.Open(TlsPeer{"localhost", trusted}), TlsOpen::Ready);
    const std::string request = Request(cutOne ? "/cut.bin" : "/whole.bin");
    ASSERT_EQ(channel.Send(reinterpret_cast<const uint8_t*>(request.data()), request.size()), StreamStatus::Ok);
    ReadToEnd(&channel, &a);
    EXPECT_EQ(a.end, StreamStatus::Cut) << StreamStatusName(a.end);  // the plain server closes either way
    EXPECT_EQ(BodyOf(a.bytes), rig::GeneratedBytes(44, 0, cutOne ? 50000 : 100000));
  }
  EXPECT_EQ(http.connections(), 2u);
}

struct CutCase {
  const char* name;
  const char* path;
  StreamStatus end;
};
class HttpTlsCut : public HttpTls, public ::testing::WithParamInterface<CutCase> {};
TEST_P(HttpTlsCut, SeesACutAsACutNotAnEnd) {
  const CutCase& c = GetParam();
  const std::string body = rig::GeneratedBytes(43, 0, 200000);
  ASSERT_TRUE(tls.Serve("cut.bin", body));
  const Answer a = Get(TlsCert::Good, "localhost", c.path);
  ASSERT_EQ(a.open, TlsOpen::Ready);
  EXPECT_EQ(a.end, c.end) << StreamStatusName(a.end);
  // What came is the start of the answer and less than all of it.
  const std::string got = BodyOf(a.bytes);
  EXPECT_LT(got.size(), body.size());
  EXPECT_GT(got.size(), 0u);
}
INSTANTIATE_TEST_SUITE_P(
    Http, HttpTlsCut,
    ::testing::Values(
        // The TCP end without close_notify: in the middle of a chunk, and short of a length.
        CutCase{"ChunkedBodyCutMidWay", "/chunked-cut/cut.bin", StreamStatus::Cut},
        CutCase{"LengthCut", "/cut/cut.bin", StreamStatus::Cut},
        // A clean TLS end that is still a short body: only the length tells.
        CutCase{"LengthCutWithCloseNotify", "/cut-notify/cut.bin", StreamStatus::End}),
    [](const ::testing::TestParamInfo<CutCase>& p) { return std::string(p.param.name); });

TEST_F(HttpTls, TheChunkedCutIsShortOfItsLastChunk) {
  const std::string body = rig::GeneratedBytes(44, 0, 200000);
  ASSERT_TRUE(tls.Serve("cut.bin", body));
  const Answer a = Get(TlsCert::Good, "localhost", "/chunked-cut/cut.bin");
  ASSERT_EQ(a.end, StreamStatus::Cut);
  ResponseHead head;
  const std::string chunked = BodyOf(a.bytes, &head);
  ASSERT_TRUE(head.chunked);
  ChunkDecoder decoder;
  std::string decoded;
  size_t used = 0;
  EXPECT_EQ(decoder.Feed(reinterpret_cast<const uint8_t*>(chunked.data()), chunked.size(), &decoded, &used),
            ChunkState::More);
  EXPECT_EQ(decoded, body.substr(0, decoded.size()));
}

struct TrustCase {
  const char* name;
  TlsCert cert;
  const char* host;
  bool withCa;
  DWORD refused;  // 0: trusted
};
class HttpTlsTrust : public HttpTls, public ::testing::WithParamInterface<TrustCase> {};
TEST_P(HttpTlsTrust, ChecksTheCertificateBeforeAnyByteOfTheRequest) {
  const TrustCase& c = GetParam();
  ASSERT_TRUE(tls.Serve("data.bin", "payload"));
  const Answer a = Get(c.cert, c.host, "/data.bin", c.withCa);
  if (c.refused == 0) {
    ASSERT_EQ(a.open, TlsOpen::Ready);
    EXPECT_EQ(BodyOf(a.bytes), "payload");
    return;
  }
  EXPECT_EQ(a.open, TlsOpen::CertificateRefused);
  EXPECT_EQ(a.certificateError, c.refused);
  // The server saw a handshake and no request.
  const std::vector<std::string> connections = tls.Connections(1);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].find("requests=0 "), 0u) << connections[0];
  EXPECT_TRUE(tls.Requests().empty());
}
INSTANTIATE_TEST_SUITE_P(
    Http, HttpTlsTrust,
    ::testing::Values(
        TrustCase{"GoodName", TlsCert::Good, "localhost", true, 0},
        // An IP entry counts (WinHTTP under Wine reads none).
        TrustCase{"GoodAddress", TlsCert::Good, "127.0.0.1", true, 0},
        TrustCase{"OtherName", TlsCert::OtherName, "localhost", true, kCertificateNotForHost},
        TrustCase{"AddressOnlyAsDnsEntry", TlsCert::WrongIp, "127.0.0.1", true, kCertificateNotForHost},
        TrustCase{"Expired", TlsCert::Expired, "localhost", true, kCertificateOutOfTime},
        TrustCase{"RootSentAlong", TlsCert::OtherCa, "localhost", true, kCertificateUntrustedRoot},
        TrustCase{"SystemRootsOnly", TlsCert::Good, "localhost", false, kCertificateUntrustedRoot}),
    [](const ::testing::TestParamInfo<TrustCase>& p) { return std::string(p.param.name); });

TEST_F(HttpTls, CarriesTwoAnswersOnOneConnection) {
  const std::string first = rig::GeneratedBytes(45, 0, 70000), second = rig::GeneratedBytes(46, 0, 5);
  ASSERT_TRUE(tls.Serve("a.bin", first));
  ASSERT_TRUE(tls.Serve("b.bin", second));
  SocketStream socket(30000, &cancel);
  ASSERT_EQ(socket.Connect("127.0.0.1", Port(TlsCert::Good)), StreamStatus::Ok);
  TlsChannel channel(&socket);
  ASSERT_EQ(channel.Open(TlsPeer{"localhost", trusted}), TlsOpen::Ready);
  const std::pair<const char*, const std::string*> answers[] = {{"/keep/a.bin", &first}, {"/keep/b.bin", &second}};
  for (const auto& [path, expected] : answers) {
    const std::string request = Request(path, false);
    ASSERT_EQ(channel.Send(reinterpret_cast<const uint8_t*>(request.data()), request.size()), StreamStatus::Ok);
    // This answer: its head, then its Content-Length (the next request goes only after it).
    HeadReader reader;
    HeadState state = HeadState::NeedMore;
    std::string body;
    uint8_t buffer[4096];
    while (state != HeadState::Done || body.size() < reader.head().length) {
      size_t got = 0, used = 0;
      ASSERT_EQ(channel.Receive(buffer, sizeof(buffer), &got), StreamStatus::Ok);
      if (state == HeadState::Done) {
        body.append(reinterpret_cast<char*>(buffer), got);
        continue;
      }
      state = reader.Feed(buffer, got, &used);
      ASSERT_TRUE(state == HeadState::Done || state == HeadState::NeedMore);
      body.append(reinterpret_cast<char*>(buffer) + used, got - used);
    }
    EXPECT_TRUE(body == *expected) << path << ": " << body.size() << " bytes";
  }
  channel.Close();
  socket.Close();
  const std::vector<std::string> connections = tls.Connections(1);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].find("requests=2 close_notify=yes"), 0u) << connections[0];
}

TEST_F(HttpTls, ARenegotiationInTheBodyGivesTheWholeBodyOrAFailureNeverAShortEnd) {
  const std::string body = rig::GeneratedBytes(47, 0, 300000);
  ASSERT_TRUE(tls.Serve("data.bin", body));
  const Answer a = Get(TlsCert::Good, "localhost", "/renegotiate/data.bin", true, 10000);
  ASSERT_EQ(a.open, TlsOpen::Ready);
  const std::string got = BodyOf(a.bytes);
  if (a.end == StreamStatus::End) {
    EXPECT_TRUE(got == body);
  } else {
    // Under Wine 8 the package cannot take application data after the
    // server's HelloRequest (docs/wine.md): the transfer fails, with what
    // came before exactly the start of the body.
    EXPECT_TRUE(a.end == StreamStatus::Failed || a.end == StreamStatus::Cut) << StreamStatusName(a.end);
    EXPECT_LT(got.size(), body.size());
    EXPECT_EQ(got, body.substr(0, got.size()));
  }
  printf("figure: renegotiation in the body over %s ended %s (error %08lX) after %zu of %zu body bytes\n",
         a.protocol.c_str(), StreamStatusName(a.end), a.error, got.size(), body.size());
}

TEST_F(HttpTls, RefusesAServerThatSpeaksNoTls) {
  // A plain HTTP server that answers at once, whatever it was sent.
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  std::thread server([listener] {
    const SOCKET c = accept(listener, nullptr, nullptr);
    const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    send(c, answer, sizeof(answer) - 1, 0);
    Sleep(2000);
    closesocket(c);
  });
  SocketStream stream(30000, &cancel);
  ASSERT_EQ(stream.Connect("127.0.0.1", ntohs(address.sin_port)), StreamStatus::Ok);
  TlsChannel channel(&stream);
  EXPECT_EQ(channel.Open(TlsPeer{"localhost", trusted}), TlsOpen::HandshakeFailed);
  EXPECT_EQ(channel.error(), static_cast<DWORD>(SEC_E_ILLEGAL_MESSAGE));
  server.join();
  closesocket(listener);
}

TEST_F(HttpTls, StallsWhenTheServerSendsNothingAndStopsAtACancel) {
  ASSERT_TRUE(tls.Serve("slow.bin", rig::GeneratedBytes(48, 0, 200000)));
  const Answer held = Get(TlsCert::Good, "localhost", "/hold/slow.bin", true, 3000);
  ASSERT_EQ(held.open, TlsOpen::Ready);
  EXPECT_EQ(held.end, StreamStatus::Stalled);
  EXPECT_GE(BodyOf(held.bytes).size(), 1024u);

  std::thread canceller([this] {
    Sleep(1000);
    cancel = true;
  });
  const Answer cancelled = Get(TlsCert::Good, "localhost", "/trickle/slow.bin");
  canceller.join();
  EXPECT_EQ(cancelled.end, StreamStatus::Cancelled);
  EXPECT_LT(BodyOf(cancelled.bytes).size(), 200000u);
}

}  // namespace
