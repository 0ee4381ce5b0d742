// The keep-alive pool's bookkeeping and rules
// (tools/service/http/connection_pool.h), with numbers for connections and
// a clock the test moves: what is reused, what is handed back to close,
// which answers leave a connection reusable, which failures are tried once
// more on a new connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "service/http/connection_pool.h"

namespace {

using namespace zxservice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

PoolKey Key(const char* host, uint16_t port = 443, bool https = true) {
  PoolKey k;
  k.https = https;
  k.host = host;
  k.port = port;
  return k;
}

TEST(ServicePool, GivesBackTheConnectionPutBackLastForItsKeyOnly) {
  ConnectionPool<int> pool;
  std::vector<int> close;
  pool.Put(Key("a"), 1, 0, &close);
  pool.Put(Key("a"), 2, 10, &close);
  pool.Put(Key("b"), 3, 20, &close);
  pool.Put(Key("a", 8443), 4, 20, &close);
  pool.Put(Key("a", 443, false), 5, 20, &close);
  int got = 0;
  ASSERT_TRUE(pool.Take(Key("a"), 30, &got, &close));
  EXPECT_EQ(got, 2);
  ASSERT_TRUE(pool.Take(Key("a"), 30, &got, &close));
  EXPECT_EQ(got, 1);
  EXPECT_FALSE(pool.Take(Key("a"), 30, &got, &close));
  EXPECT_FALSE(pool.Take(Key("c"), 30, &got, &close));
  EXPECT_THAT(close, IsEmpty());
  EXPECT_EQ(pool.idle(), 3u);
}

TEST(ServicePool, ClosesWhatIsIdlePastTheTimeOut) {
  PoolLimits limits;
  limits.idleMs = 1000;
  ConnectionPool<int> pool(limits);
  std::vector<int> close;
  pool.Put(Key("a"), 1, 0, &close);
  pool.Put(Key("b"), 2, 500, &close);
  pool.Put(Key("a"), 3, 900, &close);
  int got = 0;
  // At 1,001 ms the first is past its time: not given, handed back to close.
  ASSERT_TRUE(pool.Take(Key("a"), 1001, &got, &close));
  EXPECT_EQ(got, 3);
  EXPECT_THAT(close, ElementsAre(1));
  EXPECT_FALSE(pool.Take(Key("a"), 1001, &got, &close));
  close.clear();
  pool.Expire(1500, &close);
  EXPECT_THAT(close, IsEmpty());  // exactly at its time it stays
  pool.Expire(1501, &close);
  EXPECT_THAT(close, ElementsAre(2));
  // A clock that went back takes nothing away.
  pool.Put(Key("a"), 4, 5000, &close);
  close.clear();
  pool.Expire(10, &close);
  EXPECT_THAT(close, IsEmpty());
  EXPECT_EQ(pool.idle(), 1u);
}

TEST(ServicePool, KeepsToItsBoundsByClosingTheOldest) {
  PoolLimits limits;
  limits.perKey = 2;
  limits.total = 3;
  ConnectionPool<int> pool(limits);
  std::vector<int> close;
  pool.Put(Key("a"), 1, 0, &close);
  pool.Put(Key("a"), 2, 1, &close);
  pool.Put(Key("a"), 3, 2, &close);  // a third of "a": the oldest of "a" goes
  EXPECT_THAT(close, ElementsAre(1));
  pool.Put(Key("b"), 4, 3, &close);
  pool.Put(Key("c"), 5, 4, &close);  // a fourth in all: the oldest of all goes
  EXPECT_THAT(close, ElementsAre(1, 2));
  EXPECT_EQ(pool.idle(), 3u);
  close.clear();
  pool.Clear(&close);
  EXPECT_THAT(close, UnorderedElementsAre(3, 4, 5));
  EXPECT_EQ(pool.idle(), 0u);
  limits.perKey = 0;
  ConnectionPool<int> none(limits);
  close.clear();
  none.Put(Key("a"), 6, 0, &close);
  EXPECT_THAT(close, ElementsAre(6));
}

TEST(ServicePool, HoldsHandlesThatOnlyMove) {
  ConnectionPool<std::unique_ptr<int>> pool;
  std::vector<std::unique_ptr<int>> close;
  pool.Put(Key("a"), std::make_unique<int>(7), 0, &close);
  std::unique_ptr<int> got;
  ASSERT_TRUE(pool.Take(Key("a"), 1, &got, &close));
  EXPECT_EQ(*got, 7);
  EXPECT_TRUE(close.empty());
}

TEST(ServicePool, KeysSayWhatAConnectionCanServe) {
  ProxyConfig config;
  std::string why;
  ASSERT_TRUE(ParseProxyUrl("http://u:p@Proxy:3128", &config.http, &why));
  config.https = config.http;
  HttpUrl a, b, s;
  ASSERT_TRUE(ParseHttpUrl("http://A.example/x", &a));
  ASSERT_TRUE(ParseHttpUrl("http://b.example:81/y", &b));
  ASSERT_TRUE(ParseHttpUrl("https://a.example/x", &s));
  // Direct: the server; any case of its name.
  HttpUrl lower;
  ASSERT_TRUE(ParseHttpUrl("http://a.example/z", &lower));
  EXPECT_TRUE(PoolKeyFor(a, RouteFor(ProxyConfig(), a)) == PoolKeyFor(lower, RouteFor(ProxyConfig(), lower)));
  EXPECT_FALSE(PoolKeyFor(a, RouteFor(ProxyConfig(), a)) == PoolKeyFor(b, RouteFor(ProxyConfig(), b)));
  // Through a forwarding proxy: any http:// server; through a tunnel: its server only.
  EXPECT_TRUE(PoolKeyFor(a, RouteFor(config, a)) == PoolKeyFor(b, RouteFor(config, b)));
  EXPECT_FALSE(PoolKeyFor(a, RouteFor(config, a)) == PoolKeyFor(a, RouteFor(ProxyConfig(), a)));
  EXPECT_FALSE(PoolKeyFor(s, RouteFor(config, s)) == PoolKeyFor(s, RouteFor(ProxyConfig(), s)));
  EXPECT_EQ(PoolKeyFor(s, RouteFor(config, s)).host, "a.example");
}

TEST(ServicePoolRules, ReadsTheStatusLinesVersionAndConnectionTokens) {
  ResponseHead h;
  ASSERT_EQ(ParseResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 0", &h), HeadState::Done);
  EXPECT_EQ(h.httpMinor, 1);
  EXPECT_FALSE(h.connectionClose);
  ASSERT_EQ(ParseResponseHead("HTTP/1.0 200 OK\r\nConnection: keep-alive", &h), HeadState::Done);
  EXPECT_EQ(h.httpMinor, 0);
  EXPECT_FALSE(h.connectionClose);
  ASSERT_EQ(ParseResponseHead("HTTP/1.1 200 OK\r\nconnection: Upgrade\r\nConnection: Keep-Alive, CLOSE", &h),
            HeadState::Done);
  EXPECT_TRUE(h.connectionClose);
  EXPECT_TRUE(ConnectionHeaderHasClose("close"));
  EXPECT_TRUE(ConnectionHeaderHasClose(" Keep-Alive , CLOSE "));
  EXPECT_FALSE(ConnectionHeaderHasClose("keep-alive"));
  EXPECT_FALSE(ConnectionHeaderHasClose("closed, x-close"));
  EXPECT_FALSE(ConnectionHeaderHasClose(""));
}

struct ReuseCase {
  const char* label;
  AnswerEnd end;
  bool reusable;
};
AnswerEnd With(void (*change)(AnswerEnd*)) {
  AnswerEnd e;
  change(&e);
  return e;
}
class ServicePoolReuse : public ::testing::TestWithParam<ReuseCase> {};
TEST_P(ServicePoolReuse, PoolsOnlyAConnectionFitForAnotherRequest) {
  EXPECT_EQ(Reusable(GetParam().end), GetParam().reusable);
}
INSTANTIATE_TEST_SUITE_P(
    Service, ServicePoolReuse,
    ::testing::Values(
        ReuseCase{"http_1_1_whole", AnswerEnd(), true},
        ReuseCase{"http_1_0", With([](AnswerEnd* e) { e->httpMinor = 0; }), false},
        ReuseCase{"connection_close", With([](AnswerEnd* e) { e->connectionClose = true; }), false},
        ReuseCase{"body_to_the_close", With([](AnswerEnd* e) { e->framed = false; }), false},
        ReuseCase{"body_not_read_whole", With([](AnswerEnd* e) { e->bodyWhole = false; }), false},
        ReuseCase{"bytes_after_the_body", With([](AnswerEnd* e) { e->bytesAfter = true; }), false},
        ReuseCase{"closed_or_cut", With([](AnswerEnd* e) { e->transportOpen = false; }), false}),
    [](const ::testing::TestParamInfo<ReuseCase>& p) { return std::string(p.param.label); });

TEST(ServicePoolRules, TriesOnceMoreOnlyWhatAReusedConnectionLostBeforeTheAnswer) {
  EXPECT_TRUE(RetryOnNewConnection(true, false, RequestFailure::SendFailed, false));
  EXPECT_TRUE(RetryOnNewConnection(true, false, RequestFailure::ClosedEarly, false));
  EXPECT_FALSE(RetryOnNewConnection(false, false, RequestFailure::ClosedEarly, false));  // a new connection
  EXPECT_FALSE(RetryOnNewConnection(true, true, RequestFailure::ClosedEarly, false));   // the answer began
  EXPECT_FALSE(RetryOnNewConnection(true, false, RequestFailure::ClosedEarly, true));   // tried once already
  EXPECT_FALSE(RetryOnNewConnection(true, false, RequestFailure::Stalled, false));
  EXPECT_FALSE(RetryOnNewConnection(true, false, RequestFailure::Cancelled, false));
  EXPECT_FALSE(RetryOnNewConnection(true, false, RequestFailure::Other, false));
}

}  // namespace
