// The HEVC encoder under load for ThreadSanitizer: 10,000 small frames, the
// output buffers given back from another host thread, a size change and a
// restart mid-stream. No picture may be lost and decoding times must rise.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "hevc_fixture.h"

namespace hevctest {
namespace {

// The test thread feeds frames to a Session and collects finished records, while Releaser returns
// each output buffer from a second thread, so encoding and release overlap. Each record is copied
// twice: into a vector for the checks after the run, and into the queue shared under m_mutex. The
// Releaser's scope closes before those checks, so by then its queue is drained and its thread
// joined.
constexpr int kFrames = 10000;
constexpr int kReconfigureAt = 3000;
constexpr int kRestartAt = 6000;

// Gives output buffers back on its own thread.
class Releaser {
public:
    explicit Releaser(Session* session) : m_session(session), m_thread([this] { run(); }) {}
    ~Releaser() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_one();
        m_thread.join();
    }
    void give(const HwEncodedOutputFrame& record) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(record);
        }
        m_changed.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_done || !m_queue.empty(); });
            // Testing the queue rather than m_done makes the thread drain before it leaves: with
            // three records queued when m_done is set, it releases all three and then returns.
            if (m_queue.empty()) return;
            const HwEncodedOutputFrame record = m_queue.front();
            m_queue.pop_front();
            // The lock is dropped so that give() never waits for a release in progress. The record
            // is a copy because pop_front destroys the queue's own element.
            lock.unlock();
            m_session->releaseOutputBuffer(&record);
            lock.lock();
        }
    }

    Session* m_session;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<HwEncodedOutputFrame> m_queue;
    bool m_done = false;
    // Declared last because members are constructed in declaration order: run() may start at once
    // and needs the mutex, condition variable, queue and flag to exist.
    std::thread m_thread;
};

TEST_F(HevcTest, TenThousandFramesWithAReconfigurationAndARestart) {
    configure(makeConfig(64, 48));
    begin();
    RawPicture large = RawPicture::make(HW_FOURCC_NV12, 64, 48, 1);
    RawPicture small = RawPicture::make(HW_FOURCC_I420, 48, 32, 2);
    std::vector<HwEncodedOutputFrame> records;
    records.reserve(kFrames);
    {
        Releaser releaser(session.get());
        auto collect = [&] {
            HwEncodedOutputFrame record;
            while (session->getEncodedFrame(&record)) {
                records.push_back(record);
                releaser.give(record);
            }
        };
        for (int i = 0; i < kFrames; ++i) {
            if (i == kReconfigureAt) {
                ASSERT_TRUE(session->reconfigure(48, 32, 800, 30));
            }
            if (i == kRestartAt) {
                ASSERT_TRUE(waitIdle());
                collect();
                ASSERT_TRUE(session->restartEncode(true));
            }
            // Frames 3000 to 5999 match the 48x32 size passed to reconfigure; from frame 6000 the
            // 64x48 picture returns, as the restart goes back to the configured size.
            RawPicture& picture = (i >= kReconfigureAt && i < kRestartAt) ? small : large;
            const uint32_t flags = i + 1 == kFrames ? HW_FRAME_FLAG_END_OF_STREAM : 0;
            HwRawFrame frame = picture.frame(i, static_cast<uint32_t>(i) * 33u, flags, static_cast<uint64_t>(i));
            const bool added = nvenctest::offerUntilAdded(
                [&] { return session->addRawFrame(&frame, 0, nullptr, i % 5 - 1, i / 100); }, [&] { collect(); });
            ASSERT_TRUE(added) << i;
        }
        collect();
    }
    // A fatal check, since the loop below indexes kFrames records and would read past the end of a
    // shorter vector.
    ASSERT_EQ(records.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(records[i].frameIndex, i);
        ASSERT_EQ(records[i].userData, static_cast<uint64_t>(i));
        ASSERT_LE(records[i].dts, records[i].pts);
        if (i > 0) {
            ASSERT_GT(records[i].dts, records[i - 1].dts) << i;
        }
    }
    EXPECT_TRUE(session->m_timestamps.empty());
}

}  // namespace
}  // namespace hevctest
