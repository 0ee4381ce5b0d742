// Every export (but the message-box stub) against a hostile service whose
// replies are generated from a seed and the request: announced lengths more,
// fewer or equal to what is sent, pipes closed before, during or right after
// the reply, headers cut short, empty bodies, fields cut, items at, past and
// wrapping around the end, huge lengths. For each call the model says what a
// sound library returns; the test checks the result and everything else the
// host sees (out-parameters untouched on every failure), the bytes the
// service received, the exact chain of error lines, the completion message
// of every download, and after every round that the process holds the
// handles and heap blocks it held before.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "reliability/export_calls.h"
#include "reliability/hostile_model.h"
#include "reliability/reliability_rig.h"
#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/leak_count.h"
#include "rig/message_window.h"

namespace {

using hostile::Bytes;
using reliability::Op;

constexpr uint32_t kSmokeExchanges = 500;
constexpr uint32_t kFullExchanges = 10000;
constexpr uint32_t kBaseSeed = 0x7A5E0000;
// Generous bounds: a fault fails the run rather than hanging it.
constexpr DWORD kQuietMs = 20000;
constexpr DWORD kSettleMs = 10000;

// Waits for a condition a finished round must reach; false past the bound.
template <typename Cond>
bool Settles(Cond cond) {
  const DWORD start = GetTickCount();
  while (!cond()) {
    if (GetTickCount() - start > kSettleMs) return false;
    Sleep(1);
  }
  return true;
}

class HostileRun {
 public:
  HostileRun(rig::HostEnvironment* env, rig::FakeService* service,
             const reliability::Exports& x, reliability::Watchdog* dog)
      : env_(env), service_(service), x_(x), dog_(dog) {}

  uint32_t exchanges() const { return exchanges_; }
  uint32_t failuresExpected() const { return failuresExpected_; }
  size_t mismatches() const { return mismatches_; }
  uint32_t shapeCount(int shape) const { return shapes_[shape]; }

  // The service's answer: the plan for this round's seed. Called on the
  // service's threads while the round's call waits for it.
  rig::Reply Answer(const rig::Request& request) const {
    return reliability::ToReply(hostile::PlanReply(seed_, request.function, request.body, false));
  }

  // Every export once, in turn.
  void Round(uint32_t round, uint32_t seed, hostile::Rng* rng) {
    round_ = round;
    seed_ = seed;
    for (int op = 0; op < reliability::kOpCount; ++op) Call(static_cast<Op>(op), rng);
    std::vector<rig::Completion> stray;
    window_.Pump(&stray, 0);
    context_ = "end of round";
    if (!stray.empty()) Mismatch(std::to_string(stray.size()) + " completion(s) no download was started for");
  }

 private:
  void Mismatch(const std::string& what) {
    ++mismatches_;
    ADD_FAILURE() << "round " << round_ << " (seed " << seed_ << "), " << context_ << ": " << what;
  }

  hostile::Exchange Plan(int32_t function, const Bytes& body) {
    const hostile::ReplyPlan plan = hostile::PlanReply(seed_, function, body, false);
    context_ += std::string(", function ") + std::to_string(function) + " reply " +
                hostile::ShapeName(plan.shape);
    dog_->Beat("round " + std::to_string(round_) + ": " + context_);
    ++exchanges_;
    ++shapes_[static_cast<int>(plan.shape)];
    return hostile::ExchangeOf(plan);
  }

  void Call(Op op, hostile::Rng* rng) {
    context_ = reliability::OpName(op);
    // The log files are emptied before each call, so its lines stand alone.
    reliability::RemoveErrorLogs(env_->logDirectory());
    const reliability::CallResult call = reliability::CallExport(
        x_, op, window_.hwnd(), rng, [this](int32_t function, const Bytes& body) {
          return std::vector<hostile::Exchange>{Plan(function, body)};
        });
    if (call.matched != 0) Mismatch("the host saw " + call.wrong);
    hostile::Chain chain = call.chain;
    std::vector<std::pair<int32_t, Bytes>> requests;
    if (call.function != 0) requests.emplace_back(call.function, call.request);
    if (call.worker) {
      // The worker's wait is one more exchange, answered from the same seed;
      // it writes its lines and posts the outcome.
      const hostile::WaitOutcome wait = hostile::ExpectWait(Plan(11, call.job));
      requests.emplace_back(11, call.job);
      chain.insert(chain.end(), wait.chain.begin(), wait.chain.end());
      std::vector<rig::Completion> got;
      while (got.empty()) window_.Pump(&got, 50);  // the watchdog bounds it
      if (got.size() != 1 || got[0].number != call.number ||
          static_cast<uint32_t>(got[0].outcome) != wait.posted) {
        Mismatch("completion " + std::to_string(got[0].number) + "/" +
                 std::to_string(static_cast<uint32_t>(got[0].outcome)) + ", expected " +
                 std::to_string(call.number) + "/" + std::to_string(wait.posted));
      }
    }
    if (call.function != 0 && !chain.empty()) ++failuresExpected_;
    const std::vector<hostile::Code> lines = reliability::ErrorCodes(env_->logDirectory());
    if (!hostile::ChainMatches(chain, lines)) {
      Mismatch("error lines " + hostile::CodesText(lines) + ", expected " + hostile::ChainText(chain));
    }
    const std::vector<rig::Request> got = service_->TakeRequests();
    bool same = got.size() == requests.size();
    for (size_t i = 0; same && i < got.size(); ++i) {
      same = got[i].function == requests[i].first && got[i].body == requests[i].second &&
             got[i].announcedLength == requests[i].second.size();
    }
    if (!same) Mismatch("the service received " + std::to_string(got.size()) + " request(s), not as built");
  }

  rig::HostEnvironment* env_;
  rig::FakeService* service_;
  reliability::Exports x_;
  reliability::Watchdog* dog_;
  rig::MessageWindow window_{reliability::kCompletionMessage};
  uint32_t round_ = 0;
  uint32_t seed_ = 0;
  std::string context_;
  uint32_t exchanges_ = 0;
  uint32_t failuresExpected_ = 0;
  size_t mismatches_ = 0;
  uint32_t shapes_[hostile::kShapeCount] = {};
};

TEST(ReliabilityHostile, EveryExportGetsItsRightOutcomeFromGeneratedReplies) {
  const uint32_t target = reliability::FullSize() ? kFullExchanges : kSmokeExchanges;
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  reliability::Exports x;
  ASSERT_TRUE(reliability::ResolveExports(env, &x));
  reliability::Watchdog dog("ReliabilityHostile", kQuietMs);
  rig::FakeService service(env.pipeName());
  ASSERT_TRUE(service.listening());
  HostileRun run(&env, &service, x, &dog);

  // One sound call first: what the library and the system set up once (the
  // logger's trace header, the socket library) is not any round's.
  service.SetResponder([](const rig::Request&) { return rig::Reply::Normal(rig::Le32s({1})); });
  ASSERT_EQ(x.connect(), 1u);
  ASSERT_TRUE(service.WaitIdle(kSettleMs));
  // Nor is the system thread pool, which the first awaited download sets up
  // and keeps (its own handle) for the life of the process.
  {
    rig::MessageWindow window(reliability::kCompletionMessage);
    service.SetResponder([](const rig::Request& r) {
      return rig::Reply::Normal(r.function == 10 ? rig::Le32s({1, 1, 7, 0, 0}) : rig::Le32s({1, 7}));
    });
    DWORD number = 0;
    ASSERT_EQ(x.start(window.hwnd(), reliability::kCompletionMessage, "http://warm/up", &number, 0), 1u);
    std::vector<rig::Completion> got;
    while (got.empty()) window.Pump(&got, 50);  // the watchdog bounds it
    ASSERT_TRUE(service.WaitIdle(kSettleMs));
  }
  service.SetResponder([&run](const rig::Request& r) { return run.Answer(r); });
  service.TakeRequests();

  const long long committedBefore = rig::CommittedBytes();
  const reliability::HandleCounter handles;
  const long handlesBefore = handles.Count();
  ASSERT_GT(handlesBefore, 0);
  long handlesAfter = handlesBefore;
  long heapAfter = 0;
  uint32_t rounds = 0;
  {
    rig::HeapWatch heap(env.module());
    ASSERT_TRUE(heap.active());
    hostile::Rng rng(kBaseSeed);
    while (run.exchanges() < target) {
      run.Round(rounds, kBaseSeed + rounds, &rng);
      // A failure report of GoogleTest's own may hold a handle: stop at the
      // first round that went wrong, with its messages.
      ASSERT_EQ(run.mismatches(), 0u) << "in round " << rounds;
      ++rounds;
      dog.Beat("round " + std::to_string(rounds) + ": service idle, heap and handles back");
      ASSERT_TRUE(service.WaitIdle(kSettleMs)) << "round " << rounds;
      // The download worker frees its job after posting; give it that moment.
      Settles([&heap] { return heap.live() == 0; });
      Settles([&] { return (handlesAfter = handles.Count()) == handlesBefore; });
      heapAfter = heap.live();
      ASSERT_EQ(heapAfter, 0) << "heap blocks left after round " << rounds;
      ASSERT_EQ(handlesAfter, handlesBefore) << "handles after round " << rounds;
    }
  }
  // Even the smoke size meets every kind of reply.
  static const char* const kTags[hostile::kShapeCount] = {
      "sound", "announce-fewer", "close-after", "close-before", "cut-body", "cut-header", "huge"};
  std::string shapes;
  for (int shape = 0; shape < hostile::kShapeCount; ++shape) {
    EXPECT_GT(run.shapeCount(shape), 0u) << hostile::ShapeName(static_cast<hostile::Shape>(shape));
    shapes += std::string(shape == 0 ? "" : ",") + kTags[shape] + ":" + std::to_string(run.shapeCount(shape));
  }
  const long long committedAfter = rig::CommittedBytes();
  printf("figure: hostile exchanges=%u failures-expected=%u rounds=%u mismatches=%u "
         "replies=%s handles-before=%ld handles-after=%ld heap-blocks-left=%ld "
         "committed-kib-before=%u committed-kib-after=%u\n",
         static_cast<unsigned>(run.exchanges()), static_cast<unsigned>(run.failuresExpected()),
         static_cast<unsigned>(rounds), static_cast<unsigned>(run.mismatches()), shapes.c_str(),
         handlesBefore,
         handlesAfter, heapAfter, static_cast<unsigned>(committedBefore / 1024),
         static_cast<unsigned>(committedAfter / 1024));
}

}  // namespace
