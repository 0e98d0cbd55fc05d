/*
 * Tests the process-wide notice center through its public calls. addListener files a callable
 * under an owner tag and an event name. emit returns how many listeners match the argument types
 * and hands those calls to worker threads. removeListeners drops everything one tag registered.
 * The center is a singleton shared by every test in the process, so each test takes new tags from
 * freshTag, uses event names of its own and removes its tag at the end. Delivery runs on other
 * threads, so tests count calls with Latch and wait for them with a time limit before checking
 * results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "event/notice_center.h"
#include "test_timing.h"

using NS_ZToolKit::QmNoticeCenter;

namespace {

// Counts calls and lets a test wait for a number of them.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    void hit() {
        std::lock_guard<std::mutex> l(m);
        ++count;
        cv.notify_all();
    }
    // Returns false if count has not reached n within t; the default limit is
    // camera_test::bound(5000) ms. The predicate form also covers hits made before the wait began
    // and spurious wakeups.
    bool waitFor(int n, std::chrono::milliseconds t = std::chrono::milliseconds(camera_test::bound(5000))) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, t, [&] { return count >= n; });
    }
};

// Each test uses its own event names and tags: the notice center is process-wide.
char g_tags[64];
// Each freshTag call returns the address of the next byte of g_tags, so every tag is a distinct
// pointer; the 64-byte array caps how many tags one run can take.
int g_nextTag;
void* freshTag() { return &g_tags[g_nextTag++]; }

}  // namespace

// An emit with no listener returns 0, with or without arguments, and must not add an event entry,
// so eventCount stays the same.
TEST(NoticeCenter, EmitWithoutListenersReturnsZeroAndCreatesNothing) {
    auto* nc = QmNoticeCenter::getInstance();
    std::size_t before = nc->eventCount();
    EXPECT_EQ(0, nc->emit("nobody_listens"));
    EXPECT_EQ(0, nc->emit("nobody_listens", std::string("x"), true));
    EXPECT_EQ(before, nc->eventCount());
}

TEST(NoticeCenter, DeliversOnTheTwoNamedWorkers) {
    auto* nc = QmNoticeCenter::getInstance();
    void* tag = freshTag();
    Latch latch;
    // The listener runs on a worker thread while the test reads the name, so both sides take m.
    std::mutex m;
    std::string thread;
    nc->addListener(tag, "nc_thread_name", [&]() {
        char name[32] = {0};
        pthread_getname_np(pthread_self(), name, sizeof name);
        {
            std::lock_guard<std::mutex> l(m);
            thread = name;
        }
        latch.hit();
    });
    EXPECT_EQ(1, nc->emit("nc_thread_name"));
    ASSERT_TRUE(latch.waitFor(1));
    std::lock_guard<std::mutex> l(m);
    // Delivery must happen on one of exactly two workers, named with these two names.
    EXPECT_TRUE(thread == "NOTICECENTER_00" || thread == "NOTICECENTER_01") << thread;
    nc->removeListeners(tag);
}

TEST(NoticeCenter, MatchesExactArgumentTypesByValueOrConstReference) {
    auto* nc = QmNoticeCenter::getInstance();
    void* tag = freshTag();
    Latch latch;
    std::atomic<int> wrongCalls{0};
    std::mutex m;
    std::multiset<std::string> got;
    auto record = [&](const std::string& s) {
        {
            std::lock_guard<std::mutex> l(m);
            got.insert(s);
        }
        latch.hit();
    };
    // Of the four listeners, only the const-reference and by-value std::string forms match an
    // emitted std::string, so emit returns 2; the int and non-const reference forms must never
    // run.
    nc->addListener(tag, "nc_types", [&](const std::string& s) { record("cref:" + s); });
    nc->addListener(tag, "nc_types", [&](std::string s) { record("val:" + s); });
    nc->addListener(tag, "nc_types", [&](int) { ++wrongCalls; });
    nc->addListener(tag, "nc_types", [&](std::string&) { ++wrongCalls; });

    EXPECT_EQ(2, nc->emit("nc_types", std::string("a")));
    ASSERT_TRUE(latch.waitFor(2));
    // A uint8_t is not an int, and a mix of forms never matches.
    nc->addListener(tag, "nc_u8", [&](int) { ++wrongCalls; });
    nc->addListener(tag, "nc_u8", [&](uint8_t v, const bool& b) { ++wrongCalls; });
    nc->addListener(tag, "nc_u8", [&](uint8_t v, bool b) { record("u8:" + std::to_string(v) + (b ? "t" : "f")); });
    EXPECT_EQ(1, nc->emit("nc_u8", static_cast<uint8_t>(7), true));
    ASSERT_TRUE(latch.waitFor(3));
    // wrongCalls counts calls that should not happen, so no latch can wait for them; this short
    // pause gives any wrong delivery time to show up before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, wrongCalls.load());
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ((std::multiset<std::string>{"cref:a", "val:a", "u8:7t"}), got);
    nc->removeListeners(tag);
}

// Registering the same callable twice is not merged: both entries count in emit's result and both
// run.
TEST(NoticeCenter, SameCallableTwiceIsCalledTwice) {
    auto* nc = QmNoticeCenter::getInstance();
    void* tag = freshTag();
    Latch latch;
    auto fn = [&](bool) { latch.hit(); };
    nc->addListener(tag, "nc_twice", fn);
    nc->addListener(tag, "nc_twice", fn);
    EXPECT_EQ(2, nc->emit("nc_twice", true));
    EXPECT_TRUE(latch.waitFor(2));
    nc->removeListeners(tag);
}

TEST(NoticeCenter, RemoveListenersDropsTheEventAndAllowsRegisteringAgain) {
    auto* nc = QmNoticeCenter::getInstance();
    void* tag = freshTag();
    void* other = freshTag();
    Latch latch;
    std::size_t before = nc->eventCount();
    nc->addListener(tag, "nc_remove", [&]() { latch.hit(); });
    nc->addListener(other, "nc_remove_other", [&]() {});
    // eventCount counts event names that have at least one listener, here one per tag.
    EXPECT_EQ(before + 2, nc->eventCount());
    nc->removeListeners(reinterpret_cast<void*>(0xdead));  // holds nothing: no change
    EXPECT_EQ(before + 2, nc->eventCount());
    // Removing the only listener of "nc_remove" drops that event. The event of the other tag
    // stays, and emit then finds nothing.
    nc->removeListeners(tag);
    EXPECT_EQ(before + 1, nc->eventCount());
    EXPECT_EQ(0, nc->emit("nc_remove"));
    nc->addListener(tag, "nc_remove", [&]() { latch.hit(); });
    EXPECT_EQ(1, nc->emit("nc_remove"));
    EXPECT_TRUE(latch.waitFor(1));
    nc->removeListeners(tag);
    nc->removeListeners(other);
    EXPECT_EQ(before, nc->eventCount());
}

TEST(NoticeCenter, ThrowingListenerDoesNotStopOthers) {
    auto* nc = QmNoticeCenter::getInstance();
    void* tag = freshTag();
    Latch latch;
    // The throwing listener still counts in emit's result of 3, and the other two must run anyway,
    // which the latch waits for.
    nc->addListener(tag, "nc_throw", [](int) { throw std::runtime_error("boom"); });
    nc->addListener(tag, "nc_throw", [&](int) { latch.hit(); });
    nc->addListener(tag, "nc_throw", [&](int) { latch.hit(); });
    EXPECT_EQ(3, nc->emit("nc_throw", 1));
    EXPECT_TRUE(latch.waitFor(2));
    nc->removeListeners(tag);
}

TEST(NoticeCenter, SlowListenerRunsOnBothWorkersAtOnce) {
    auto* nc = QmNoticeCenter::getInstance();
    void* tag = freshTag();
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    Latch latch;
    nc->addListener(tag, "nc_slow", [&]() {
        int now = ++inside;
        int seen = maxInside.load();
        // compare_exchange_weak reloads seen when it fails, so the loop stops once maxInside is at
        // least now. That keeps maxInside as the highest number of calls that ran at the same
        // time.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        // Wait (bounded) for the other worker to enter too.
        for (int i = 0; i < camera_test::bound(200) && maxInside.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --inside;
        latch.hit();
    });
    nc->emit("nc_slow");
    nc->emit("nc_slow");
    ASSERT_TRUE(latch.waitFor(2));
    // Two emits of one listener with no strand must be able to run on both workers at once, so the
    // peak is 2.
    EXPECT_EQ(2, maxInside.load());
    nc->removeListeners(tag);
}

TEST(NoticeCenter, StrandListenersRunOneAtATimeInEmitOrder) {
    auto* nc = QmNoticeCenter::getInstance();
    void* tag = freshTag();
    auto strand = std::make_shared<NS_ZToolKit::EventStrand>();
    Latch latch;
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto record = [&](int n) {
        // overlaps counts any entry while another strand call is still inside; the strand must
        // keep it at 0.
        if (++inside > 1) ++overlaps;
        {
            std::lock_guard<std::mutex> l(m);
            order.push_back(n);
        }
        --inside;
        latch.hit();
        // The throw comes after the call is recorded and counted, so it checks that an exception
        // ends only this call and later calls on the strand still run.
        if (n % 50 == 0) throw std::runtime_error("ends this call only");
    };
    // Two events of one strand, in both argument forms, raised in turn.
    nc->addListener(tag, "nc_strand_a", strand, [&](int n) { record(n); });
    nc->addListener(tag, "nc_strand_b", strand, [&](const int& n) { record(n); });
    // A listener without the strand keeps the other worker busy meanwhile.
    nc->addListener(tag, "nc_strand_a", [](int) { std::this_thread::sleep_for(std::chrono::microseconds(100)); });
    const int kEmits = 400;
    // Even i go to "nc_strand_a", where the strand listener and the sleeper match (2). Odd i go to
    // "nc_strand_b", where only the strand listener matches (1).
    for (int i = 0; i < kEmits; ++i) ASSERT_EQ(i % 2 ? 1 : 2, nc->emit(i % 2 ? "nc_strand_b" : "nc_strand_a", i));
    ASSERT_TRUE(latch.waitFor(kEmits));
    EXPECT_EQ(0, overlaps.load());
    std::lock_guard<std::mutex> l(m);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kEmits));
    // order[i] == i shows that strand calls from two events ran in emit order with no gaps.
    for (int i = 0; i < kEmits; ++i) ASSERT_EQ(order[i], i);
    nc->removeListeners(tag);
}

// A listener may register a new listener and emit events from inside its own call. The nested
// emits must deliver, and the latch needs the inner string event plus the event registered from
// inside.
TEST(NoticeCenter, ListenerMayEmitAndRegisterFromItsOwnCall) {
    auto* nc = QmNoticeCenter::getInstance();
    void* tag = freshTag();
    Latch latch;
    nc->addListener(tag, "nc_inner", [&](const std::string& s) {
        if (s == "from outer") latch.hit();
    });
    nc->addListener(tag, "nc_outer", [&, tag]() {
        nc->addListener(tag, "nc_late", [&]() { latch.hit(); });
        nc->emit("nc_inner", std::string("from outer"));
        nc->emit("nc_late");
    });
    nc->emit("nc_outer");
    EXPECT_TRUE(latch.waitFor(2));
    nc->removeListeners(tag);
}

TEST(NoticeCenter, RegistrationRacingRemovalIsNeverLost) {
    auto* nc = QmNoticeCenter::getInstance();
    void* keeper = freshTag();
    void* churn = freshTag();
    std::atomic<bool> stop{false};
    // This thread keeps removing the churn tag, which never holds a listener, while the main
    // thread registers under keeper.
    std::thread remover([&] {
        while (!stop) nc->removeListeners(churn);
    });
    static std::atomic<int> calls{0};  // tasks may still run after the test ends
    for (int i = 0; i < 300; ++i) {
        std::string event = "nc_race_" + std::to_string(i);
        nc->addListener(keeper, event, [&]() { ++calls; });
        // Each emit comes right after its addListener and must find that listener, even though a
        // removal for another tag may be running at the same moment.
        ASSERT_EQ(1, nc->emit(event)) << event;
    }
    stop = true;
    remover.join();
    nc->removeListeners(keeper);
}
