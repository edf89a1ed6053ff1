/*
 * Plays a host that holds a lock, and checks that waits on a peer let go of it for each slice,
 * take it back and end for the right reason. The fake hooks keep their state in process-wide
 * atomics and a per-thread flag, which the fixture resets before a test. The test's thread acts as
 * the host's: it calls Host() to install the hooks, and without that call it waits as a native
 * command would. Counts of slices, questions and living results then show what the waits did, work
 * left behind on other threads included.
 */
#include "platform/peer_wait.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/name_lookup.h"

namespace kavo {
namespace {

// A host whose lock the waits let go of, and that interrupts the
// operation once `interrupt_after` questions were asked (never for -1).
std::atomic<int> g_held{0};
std::atomic<int> g_slices{0};
std::atomic<int> g_questions{0};
std::atomic<int> g_interrupt_after{-1};
thread_local bool t_holds = false;

void* LetGo() {
  // A thread that holds nothing answers nullptr, and RunLettingGo then skips TakeBack, so g_held
  // is not raised for a lock that was never let go.
  if (!t_holds) return nullptr;
  t_holds = false;
  g_held.fetch_sub(1);
  g_slices.fetch_add(1);
  // Any non-null value would do: TakeBack ignores its argument.
  return &t_holds;
}
void TakeBack(void*) {
  t_holds = true;
  g_held.fetch_add(1);
}
bool Interrupted() {
  // fetch_add gives the count before this question: with g_interrupt_after at 2, questions 0 and 1
  // answer false and the third is the first to answer true.
  const int asked = g_questions.fetch_add(1);
  return g_interrupt_after.load() >= 0 && asked >= g_interrupt_after.load();
}

class PeerWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_held = 1;
    g_slices = 0;
    g_questions = 0;
    g_interrupt_after = -1;
    t_holds = true;
  }
  void TearDown() override {
    // The hooks are process-wide; left installed, they would turn a later test without a host into
    // one with a host.
    SetPeerWaitHooks({});
    t_holds = false;
  }
  static void Host() { SetPeerWaitHooks({LetGo, TakeBack, Interrupted}); }
};

TEST_F(PeerWaitTest, SlicesRunWithoutTheLockAndEndAsTheyShould) {
  Host();
  struct Case {
    const char* what;
    PeerDeadline deadline;
    int interrupt_after;
    int ready_at_slice;  // -1: never
    PeerWaitEnd expected;
  };
  // The deadlines start to run here, when the table is built, not when their case begins: the
  // first case already sleeps through two slices of 100 ms. The last two cases would be ready at
  // their first slice, so they prove that the interruption and the deadline are looked at before a
  // slice runs.
  const Case cases[] = {
      {"ready at the third slice", PeerDeadline(), -1, 3, PeerWaitEnd::kReady},
      {"deadline first", PeerDeadline::After(250), -1, -1, PeerWaitEnd::kTimedOut},
      {"interrupted first", PeerDeadline(), 2, -1, PeerWaitEnd::kInterrupted},
      {"interrupted before any slice", PeerDeadline::After(5000), 0, 1, PeerWaitEnd::kInterrupted},
      {"deadline already passed", PeerDeadline::After(0), -1, 1, PeerWaitEnd::kTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_questions = 0;
    g_slices = 0;
    g_interrupt_after = c.interrupt_after;
    int slices = 0;
    int longest = 0;
    const PeerWaitEnd end = WaitInSlices(c.deadline, [&](int ms) {
      EXPECT_EQ(g_held.load(), 0) << "the lock is let go of for each slice";
      longest = std::max(longest, ms);
      ++slices;
      if (slices == c.ready_at_slice) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return false;
    });
    EXPECT_EQ(end, c.expected);
    EXPECT_EQ(g_held.load(), 1);
    EXPECT_EQ(g_slices.load(), slices);
    EXPECT_LE(longest, kPeerWaitSliceMs);
    if (c.expected == PeerWaitEnd::kInterrupted) {
      // The question comes before each slice, so question number 2, counted from 0, is reached
      // after exactly two slices.
      EXPECT_EQ(slices, c.interrupt_after);
    }
  }
}

TEST_F(PeerWaitTest, PollPeerSaysWhatEndedTheWait) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  pollfd readable{pair[0], POLLIN, 0};
  // No host here: the 150 ms are cut into a slice of 100 ms and one of what is left.
  EXPECT_EQ(PollPeer({&readable, 1}, PeerDeadline::After(150)), PeerWaitEnd::kTimedOut);
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  EXPECT_EQ(PollPeer({&readable, 1}, PeerDeadline()), PeerWaitEnd::kReady);
  EXPECT_NE(readable.revents & POLLIN, 0);
  ::close(pair[0]);
  ::close(pair[1]);
}

// Counts the results alive, wherever they are destroyed.
std::atomic<int> g_alive{0};
struct Counted {
  int value = 0;
  explicit Counted(int v) : value(v) { ++g_alive; }
  // A moved-from object is destroyed too and lowers the count, so the move has to raise it.
  Counted(Counted&& other) noexcept : value(other.value) { ++g_alive; }
  Counted& operator=(Counted&&) = delete;
  ~Counted() { --g_alive; }
};

TEST_F(PeerWaitTest, WorkOffThreadAnswersOrIsLeftToFinishOnItsOwn) {
  Host();
  PeerWaitEnd end = PeerWaitEnd::kFailed;
  std::optional<Counted> got = RunOffThread([] { return Counted(7); }, PeerDeadline(), end);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, 7);
  EXPECT_EQ(end, PeerWaitEnd::kReady);
  // `got` stays in scope to the end of the test; unless emptied here, it would keep g_alive above
  // 0 in the last check.
  got.reset();

  EXPECT_THROW(RunOffThread([]() -> int { throw std::runtime_error("raised on its thread"); }, PeerDeadline(), end),
               std::runtime_error);

  // Interrupted while the work waits on a peer that takes its time: the
  // caller returns at once, the work finishes later and frees what it
  // made.
  static std::atomic<bool> release{false};
  // Static, like `release`, because the threads left behind may still use them after the caller's
  // wait has ended; the lambda then refers to nothing on this stack.
  static std::atomic<int> finished{0};
  auto slow = [] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Counted made(8);
    ++finished;
    return made;
  };
  // Three slices pass, then the fourth question ends the wait after about 300 ms.
  g_interrupt_after = 3;
  g_questions = 0;
  EXPECT_FALSE(RunOffThread(slow, PeerDeadline(), end));
  EXPECT_EQ(end, PeerWaitEnd::kInterrupted);
  g_interrupt_after = -1;
  EXPECT_FALSE(RunOffThread(slow, PeerDeadline::After(150), end));
  EXPECT_EQ(end, PeerWaitEnd::kTimedOut);
  release = true;
  // Waits for both threads left behind, for some 2 seconds at least before giving up. `finished`
  // rises before the result is handed over and destroyed, so g_alive has to be waited for as well.
  for (int i = 0; i < 400 && (finished.load() != 2 || g_alive.load() != 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(g_alive.load(), 0);
}

TEST_F(PeerWaitTest, WithoutAHostOrDeadlineTheWorkRunsOnTheCallingThread) {
  PeerWaitEnd end = PeerWaitEnd::kFailed;
  const std::thread::id caller = std::this_thread::get_id();
  EXPECT_EQ(RunOffThread([] { return std::this_thread::get_id(); }, PeerDeadline(), end), caller);
  // A deadline alone is enough to move the work to another thread, even without a host.
  EXPECT_NE(RunOffThread([] { return std::this_thread::get_id(); }, PeerDeadline::After(5000), end), caller);
}

TEST_F(PeerWaitTest, NameLookupsHearTheHostAndReadNumbersAtOnce) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  NameLookup numeric = LookUpName("127.0.0.1", "389", hints);
  ASSERT_TRUE(numeric.addresses) << numeric.error;
  EXPECT_EQ(numeric.addresses->ai_family, AF_INET);
  // An interrupted lookup ends before it asks anybody.
  Host();
  // With 0 the very first question answers true.
  g_interrupt_after = 0;
  const NameLookup interrupted = LookUpName("localhost", "389", hints);
  EXPECT_FALSE(interrupted.addresses);
  EXPECT_EQ(interrupted.code, EAI_INTR);
  EXPECT_EQ(interrupted.error, "interrupted");
  // Numbers ask nobody: no wait to interrupt.
  EXPECT_TRUE(LookUpName("::1", "389", hints).addresses);
}

}  // namespace
}  // namespace kavo
