// The send queue: its result codes, waking of blocked writers and readers,
// ring order across wraps, and release of the pages it still holds.
#include "dicom/GenQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A page that counts the live instances, so a test sees which were released.
std::atomic<int> livePages{0};
// Every construction and destruction moves livePages, so a test can count at any moment how many
// pages are still held or have been released.
struct CountingPage : TDcmDataSet {
    explicit CountingPage(int n = 0) : number(n) { ++livePages; }
    ~CountingPage() override { --livePages; }
    int number;
};

// This is an unchecked downcast, valid only for pages created as CountingPage, which all pages in
// these tests are.
int NumberOf(TDcmDataSet* page) {
    return static_cast<CountingPage*>(page)->number;
}

// Writes pages numbered firstNumber, firstNumber+1 and so on, each with length 0 and a zero
// time-out. A queue without room therefore fails the assertion instead of blocking. The ASSERT
// ends only this helper, not the calling test.
void Fill(TGeneralQueue& queue, int count, int firstNumber = 0) {
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(queue.WriteItem(new CountingPage(firstNumber + i), 0, 0), kQueueOk);
}

// Measures elapsed whole milliseconds on the steady clock, so wall-clock changes do not disturb
// the timing checks.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// livePages is global, so it is reset before each test. After each test every page must have been
// deleted, whether by a reader, by Flush or by the queue's destructor.
class GenQueueTest : public ::testing::Test {
  protected:
    void SetUp() override { livePages = 0; }
    void TearDown() override { EXPECT_EQ(livePages, 0) << "a page was leaked"; }
};

// Describes one result-code case: a queue of the given capacity holding prefill pages, optionally
// unblocked first, then one operation. Both the returned code and the item count afterwards are
// checked.
struct CodeCase {
    const char* name;
    int capacity;
    int prefill;
    bool unblock;
    std::function<int32_t(TGeneralQueue&)> operation;
    int32_t expected;
    int expectedItemsAfter;
};

TEST_F(GenQueueTest, ResultCodes) {
    // A page handed to a write that fails stays the caller's.
    auto writeNew = [](TGeneralQueue& q, uint32_t timeOut) {
        auto* page = new CountingPage;
        int32_t rc = q.WriteItem(page, 0, timeOut);
        if (rc != kQueueOk)
            delete page;
        return rc;
    };
    // Deletes whatever was read. On failure page stays null, and deleting null does nothing.
    auto readAndRelease = [](TGeneralQueue& q, uint32_t timeOut) {
        TDcmDataSet* page = nullptr;
        int32_t length = 0;
        int32_t rc = q.ReadItem(page, length, timeOut);
        delete page;
        return rc;
    };
    const uint32_t inf = TGeneralQueue::INFINITE;
    // After UnBlockAccess only calls that would have to wait return kQueueUnblocked; a write with
    // room or a read with an item still succeeds, even with an infinite time-out. The nil item is
    // refused without changing the count of 1.
    const CodeCase cases[] = {
        {"write into room", 3, 0, false, [&](auto& q) { return writeNew(q, 0); }, kQueueOk, 1},
        {"write the last free slot", 3, 2, false, [&](auto& q) { return writeNew(q, 0); }, kQueueOk,
         3},
        {"nil item", 3, 1, false, [](auto& q) { return q.WriteItem(nullptr, 0, 0); }, kQueueNilItem,
         1},
        {"full, no wait", 3, 3, false, [&](auto& q) { return writeNew(q, 0); }, kQueueFullNoWait,
         3},
        {"capacity 0 is full from the start", 0, 0, false, [&](auto& q) { return writeNew(q, 0); },
         kQueueFullNoWait, 0},
        {"full, wait times out", 3, 3, false, [&](auto& q) { return writeNew(q, 40); },
         kQueueWriteTimedOut, 3},
        {"read from items", 3, 2, false, [&](auto& q) { return readAndRelease(q, 0); }, kQueueOk,
         1},
        {"empty, no wait", 3, 0, false, [&](auto& q) { return readAndRelease(q, 0); },
         kQueueEmptyNoWait, 0},
        {"empty, wait times out", 3, 0, false, [&](auto& q) { return readAndRelease(q, 40); },
         kQueueReadTimedOut, 0},
        {"unblocked, full write", 3, 3, true, [&](auto& q) { return writeNew(q, inf); },
         kQueueUnblocked, 3},
        {"unblocked, empty read", 3, 0, true, [&](auto& q) { return readAndRelease(q, inf); },
         kQueueUnblocked, 0},
        {"unblocked, write with room", 3, 1, true, [&](auto& q) { return writeNew(q, inf); },
         kQueueOk, 2},
        {"unblocked, read of an item", 3, 2, true, [&](auto& q) { return readAndRelease(q, inf); },
         kQueueOk, 1},
    };
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TGeneralQueue queue(c.capacity);
        Fill(queue, c.prefill);
        if (c.unblock)
            queue.UnBlockAccess();
        const auto start = Clock::now();
        EXPECT_EQ(c.operation(queue), c.expected);
        // A 40 ms wait must take at least 35 ms, leaving 5 ms for timer granularity.
        if (c.expected == kQueueWriteTimedOut || c.expected == kQueueReadTimedOut)
            EXPECT_GE(MsSince(start), 35);
        else
            EXPECT_LT(MsSince(start), 1000); // nothing else may wait
        EXPECT_EQ(queue.ItemsInQueue(), c.expectedItemsAfter);
        EXPECT_EQ(queue.Empty(), c.expectedItemsAfter == 0);
        // Full is expected whenever the count reaches capacity, so a capacity 0 queue is both
        // empty and full.
        EXPECT_EQ(queue.Full(), c.expectedItemsAfter >= c.capacity);
    }
}

// Both failure paths, immediate and after a 20 ms wait, must leave the caller's pointer and length
// untouched. The page lives on the stack, so it is destroyed before TearDown counts.
TEST_F(GenQueueTest, FailedReadLeavesCallersValues) {
    TGeneralQueue queue(2);
    CountingPage mine;
    TDcmDataSet* page = &mine;
    int32_t length = 1234;
    EXPECT_EQ(queue.ReadItem(page, length, 0), kQueueEmptyNoWait);
    EXPECT_EQ(queue.ReadItem(page, length, 20), kQueueReadTimedOut);
    EXPECT_EQ(page, &mine);
    EXPECT_EQ(length, 1234);
}

// The unique_ptr overloads take no length. A successful write empties first, and a refused one
// leaves second owned. The pages left in second and out are released when the test body ends,
// before TearDown runs.
TEST_F(GenQueueTest, UniquePtrOverloadsHandOverOnlyOnSuccess) {
    TGeneralQueue queue(1);
    auto first = std::unique_ptr<TDcmDataSet>(new CountingPage(1));
    auto second = std::unique_ptr<TDcmDataSet>(new CountingPage(2));
    EXPECT_EQ(queue.WriteItem(first, 0), kQueueOk);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(queue.WriteItem(second, 0), kQueueFullNoWait);
    ASSERT_NE(second, nullptr); // still ours
    std::unique_ptr<TDcmDataSet> out;
    EXPECT_EQ(queue.ReadItem(out, 0), kQueueOk);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(NumberOf(out.get()), 1);
    EXPECT_EQ(queue.ReadItem(out, 0), kQueueEmptyNoWait);
    EXPECT_NE(out, nullptr); // a failed read leaves it alone
}

// extra is refused once with no wait, so it remains the caller's. The asynchronous write hands it
// over only when it succeeds, and the queue's destructor releases the 100 pages still held at the
// end.
TEST_F(GenQueueTest, FullQueueOfHundredTakesHundredAndBlockedWriterWakesOnRead) {
    TGeneralQueue queue(100);
    Fill(queue, 100);
    EXPECT_TRUE(queue.Full());
    auto* extra = new CountingPage(100);
    ASSERT_EQ(queue.WriteItem(extra, 0, 0), kQueueFullNoWait);

    auto writer = std::async(std::launch::async,
                             [&] { return queue.WriteItem(extra, 0, TGeneralQueue::INFINITE); });
    // The writer has still not finished after 100 ms, which shows it is blocked rather than
    // refused.
    EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout) << "writer did not wait";
    TDcmDataSet* page = nullptr;
    int32_t length = 0;
    ASSERT_EQ(queue.ReadItem(page, length, 0), kQueueOk);
    // Number 0 is the oldest page, so reads come out in write order.
    EXPECT_EQ(NumberOf(page), 0);
    delete page;
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(writer.get(), kQueueOk);
    // The count is back to 100 because the woken writer filled the slot the read freed.
    EXPECT_EQ(queue.ItemsInQueue(), 100);
}

// The reader takes ownership through unique_ptr, so the page is released inside the thread. A
// number of -1 marks a read that returned no page.
TEST_F(GenQueueTest, BlockedReaderWakesOnWrite) {
    TGeneralQueue queue(4);
    auto reader = std::async(std::launch::async, [&] {
        TDcmDataSet* page = nullptr;
        int32_t length = 0;
        int32_t rc = queue.ReadItem(page, length, TGeneralQueue::INFINITE);
        std::unique_ptr<TDcmDataSet> owned(page);
        return std::make_pair(rc, page ? NumberOf(page) : -1);
    });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "reader did not wait";
    ASSERT_EQ(queue.WriteItem(new CountingPage(7), 0, 0), kQueueOk);
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    auto [rc, number] = reader.get();
    EXPECT_EQ(rc, kQueueOk);
    EXPECT_EQ(number, 7);
}

// A nil write on a full queue first waits for room and only then checks the item. Flush frees the
// slot, after which the write returns kQueueNilItem and the queue stays empty.
TEST_F(GenQueueTest, FullWriteWithNilWaitsForRoomThenRefuses) {
    TGeneralQueue queue(1);
    Fill(queue, 1);
    auto writer = std::async(std::launch::async,
                             [&] { return queue.WriteItem(nullptr, 0, TGeneralQueue::INFINITE); });
    EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
    queue.Flush();
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(writer.get(), kQueueNilItem);
    EXPECT_EQ(queue.ItemsInQueue(), 0);
}

TEST_F(GenQueueTest, UnBlockAccessWakesWriterAndReaderAndWaitsForThem) {
    // Capacity 0: every write waits for room and every read for an item.
    TGeneralQueue queue(0);
    // The page stays the caller's until a write succeeds, which never happens here.
    auto* page = new CountingPage;
    auto writer = std::async(std::launch::async,
                             [&] { return queue.WriteItem(page, 0, TGeneralQueue::INFINITE); });
    auto reader = std::async(std::launch::async, [&] {
        TDcmDataSet* out = nullptr;
        int32_t length = 0;
        return queue.ReadItem(out, length, TGeneralQueue::INFINITE);
    });
    EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
    // The writer's 100 ms wait has already passed, so no further wait is needed to see the reader
    // blocked too.
    EXPECT_EQ(reader.wait_for(0ms), std::future_status::timeout);

    const auto start = Clock::now();
    queue.UnBlockAccess();
    // The unblocking call itself is expected to take at least 30 ms before it returns.
    EXPECT_GE(MsSince(start), 30);
    // It returns only once both have left their waits.
    EXPECT_EQ(writer.wait_for(0ms), std::future_status::ready);
    EXPECT_EQ(reader.wait_for(0ms), std::future_status::ready);
    EXPECT_EQ(writer.get(), kQueueUnblocked);
    EXPECT_EQ(reader.get(), kQueueUnblocked);
    delete page; // refused, so still ours

    // For good: later waits end at once.
    TDcmDataSet* out = nullptr;
    int32_t length = 0;
    EXPECT_EQ(queue.ReadItem(out, length, TGeneralQueue::INFINITE), kQueueUnblocked);
}

// Capacity 3 with batches of 1, 2, 3, 1, 2, 3 over 40 rounds: rounds 0 to 38 make 13 cycles of 6
// pages and round 39 adds 1, so 79 pages pass and each index goes round the ring about 26 times.
// No batch exceeds capacity, so the zero time-out writes never find the queue full.
TEST_F(GenQueueTest, OrderHoldsAcrossManyWraps) {
    TGeneralQueue queue(3);
    int next = 0;
    int expected = 0;
    // Batches of varying size walk both indexes round the ring many times.
    for (int round = 0; round < 40; ++round) {
        const int batch = 1 + round % 3;
        for (int i = 0; i < batch; ++i)
            ASSERT_EQ(queue.WriteItem(new CountingPage(next++), 0, 0), kQueueOk);
        for (int i = 0; i < batch; ++i) {
            TDcmDataSet* page = nullptr;
            // length starts at -1 only so it holds a value; it is not checked here.
            int32_t length = -1;
            ASSERT_EQ(queue.ReadItem(page, length, 0), kQueueOk);
            EXPECT_EQ(NumberOf(page), expected++);
            delete page;
        }
    }
    EXPECT_EQ(expected, next);
}

// Pages 1, 2 and 3 fill the ring, 1 and 2 are read, and then 4 and 5 go into the freed slots at
// the start of the ring. The oldest page is therefore no longer in the first slot, yet the visit
// must still run 3, 4, 5.
TEST_F(GenQueueTest, VisitShowsQueuedPagesOldestFirstAcrossTheWrap) {
    TGeneralQueue queue(3);
    const auto visited = [&queue] {
        std::vector<int> numbers;
        // The visitor receives a const reference, and the cast is valid because only CountingPage
        // objects are queued.
        queue.VisitItems([&](const TDcmDataSet& page) {
            numbers.push_back(static_cast<const CountingPage&>(page).number);
        });
        return numbers;
    };
    EXPECT_TRUE(visited().empty());
    Fill(queue, 3, 1);
    for (int i = 0; i < 2; ++i) {
        TDcmDataSet* page = nullptr;
        int32_t length = 0;
        ASSERT_EQ(queue.ReadItem(page, length, 0), kQueueOk);
        delete page;
    }
    Fill(queue, 2, 4); // the ring wraps
    EXPECT_EQ(visited(), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(queue.ItemsInQueue(), 3) << "visiting takes nothing out";
}

TEST_F(GenQueueTest, LengthTravelsWithItem) {
    TGeneralQueue queue(2);
    // The length given to a write must come back with that item on the read.
    ASSERT_EQ(queue.WriteItem(new CountingPage, 42, 0), kQueueOk);
    TDcmDataSet* page = nullptr;
    int32_t length = 0;
    ASSERT_EQ(queue.ReadItem(page, length, 0), kQueueOk);
    EXPECT_EQ(length, 42);
    delete page;
}

// Sending 2000 pages through a ring of 4 forces the writer and the consumer to block on each other
// many times. Both sides use a 5 s time-out, so a stall ends in failure instead of hanging. A
// consumer that stops early leaves received short, which the size check catches; received is read
// only after join.
TEST_F(GenQueueTest, ProducerAndConsumerOnSmallRing) {
    TGeneralQueue queue(4);
    constexpr int kPages = 2000;
    std::vector<int> received;
    std::thread consumer([&] {
        for (int i = 0; i < kPages; ++i) {
            TDcmDataSet* page = nullptr;
            int32_t length = 0;
            if (queue.ReadItem(page, length, 5000) != kQueueOk)
                return;
            received.push_back(NumberOf(page));
            delete page;
        }
    });
    for (int i = 0; i < kPages; ++i)
        ASSERT_EQ(queue.WriteItem(new CountingPage(i), 0, 5000), kQueueOk);
    consumer.join();
    ASSERT_EQ(received.size(), size_t(kPages));
    for (int i = 0; i < kPages; ++i)
        ASSERT_EQ(received[size_t(i)], i);
}

// Two queued pages plus the blocked one make 3 live pages. Flush deletes the two queued ones and
// frees room for the waiting writer, leaving one item, page 99.
TEST_F(GenQueueTest, FlushReleasesPagesAndLetsOneWaitingWriterIn) {
    TGeneralQueue queue(2);
    Fill(queue, 2);
    auto* waiting = new CountingPage(99);
    auto writer = std::async(std::launch::async,
                             [&] { return queue.WriteItem(waiting, 0, TGeneralQueue::INFINITE); });
    EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(livePages, 3);

    queue.Flush();
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(writer.get(), kQueueOk);
    EXPECT_EQ(livePages, 1); // the two flushed pages are gone
    EXPECT_EQ(queue.ItemsInQueue(), 1);

    TDcmDataSet* page = nullptr;
    int32_t length = 0;
    ASSERT_EQ(queue.ReadItem(page, length, 0), kQueueOk);
    EXPECT_EQ(NumberOf(page), 99);
    delete page;
}

// When the queue goes out of scope it must delete the four pages still inside.
TEST_F(GenQueueTest, DestructionReleasesQueuedPages) {
    {
        TGeneralQueue queue(5);
        Fill(queue, 4);
        EXPECT_EQ(livePages, 4);
    }
    EXPECT_EQ(livePages, 0);
}

} // namespace
