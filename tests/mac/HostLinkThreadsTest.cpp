/*
 * Checks the link to the host over real pipes and several threads. One test feeds an accumulator
 * from a pipe and follows its notifications on the loop that armed it. The others install a
 * FrameWriter on a pipe's write end as the shared link, send from several threads at once, and
 * take the link down by installing nullptr before that end is closed.
 */
#include "AgRCMessageAccumulator.h"
#include "DoDozORTable.h"
#include "FrameWriter.h"
#include "SendMessageToClient.h"
#include "support/HostFrames.h"
#include "support/ThreadSync.h"

#include "platform/FileHandle.h"
#include "platform/RunLoop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

using kavro_test::pythonFrames;
using kavro_test::ScopedMainLog;
using kavro_test::WaitLimit;
using Clock = NSRunLoop::Clock;

// Both ends of a pipe, closed at the end.
struct Pipe {
    Pipe() {
        // O_CLOEXEC keeps both ends out of the programs the tests start. A child holding the write
        // end would keep the reader from seeing the end of input.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        // The descriptor is set to -1 as it is closed, so the destructor does not close it a
        // second time.
        if (fds[0] >= 0) {
            ::close(std::exchange(fds[0], -1));
        }
    }
    void closeWrite() {
        if (fds[1] >= 0) {
            ::close(std::exchange(fds[1], -1));
        }
    }
    void write(const std::vector<std::byte>& bytes) {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    int fds[2] = {-1, -1};
};

TEST(HostLinkThreadsTest, FramesReadFromAPipeAreAnnouncedOnTheArmingLoopUntilTheEndOfInput) {
    NSRunLoop loop;
    Pipe pipe;
    std::vector<std::string> events;
    bool finished = false;
    const auto loopThread = std::this_thread::get_id();
    bool allOnLoop = true;
    std::unique_ptr<AgRCMessageAccumulator> accumulator;
    NSNotificationCenter::ObserverId observer = 0;
    // Declared after the pipe its thread writes to, so it is destroyed, and joined, first.
    std::jthread writer;
    loop.performBlock([&] {
        // Armed from inside the loop, so completions come back to it.
        accumulator = std::make_unique<AgRCMessageAccumulator>(NSFileHandle::create(pipe.fds[0], false));
        observer = NSNotificationCenter::defaultCenter().addObserver(
            std::nullopt, accumulator.get(), [&](const NSNotification& n) {
                allOnLoop = allOnLoop && std::this_thread::get_id() == loopThread;
                events.push_back(n.name);
                if (auto message = accumulator->getNextMessage()) {
                    events.back().append(" ").append(message->nameText());
                }
                if (n.name == AgRCMessageAccumulator::kReadHandleIsFinished) {
                    finished = true;
                }
            });
        writer = std::jthread([&] {
            for (const auto& bytes : kavro_test::pythonFrameSets(
                     {R"([{"id": 1, "name": "one"}, {"id": 2, "name": "two"}])", R"([{"id": 3, "name": "three"}])"})) {
                pipe.write(bytes);
            }
            // The end of input is what brings readHandleIsFinished, and with it the end of
            // runUntil.
            pipe.closeWrite();
        });
    });
    ASSERT_TRUE(loop.runUntil([&] { return finished; }, Clock::now() + WaitLimit));
    EXPECT_TRUE(allOnLoop);
    EXPECT_EQ(events, (std::vector<std::string>{"messageIsAvailable one", "messageIsAvailable two",
                                                "messageIsAvailable three", "readHandleIsFinished"}));
    NSNotificationCenter::defaultCenter().removeObserver(observer);
}

TEST(HostLinkThreadsTest, ThreadsSendingAtOnceWriteWholeFrames) {
    ScopedMainLog log;
    Pipe pipe;
    installHostLink(std::make_shared<FrameWriter>(NSFileHandle::create(pipe.fds[1], false)));
    std::string received;
    // Reads while the senders write. A pipe holds a limited amount, so with nobody reading the
    // senders would block. The loop ends when read returns 0, at the end of input, or an error.
    std::jthread reader([&] {
        std::array<char, 65536> buffer;
        for (ssize_t n; (n = ::read(pipe.fds[0], buffer.data(), buffer.size())) > 0;) {
            received.append(buffer.data(), static_cast<std::size_t>(n));
        }
    });
    constexpr int kThreads = 4;
    constexpr int kMessages = 40;
    {
        std::vector<std::jthread> senders;
        for (int t = 0; t < kThreads; ++t) {
            senders.emplace_back([t] {
                for (int i = 0; i < kMessages; ++i) {
                    DoDozORTable table;
                    // Sizes from a few bytes to several pipe buffers, so writes come back short.
                    const std::size_t size = (i % 4 == 0) ? 200000 + 1000 * t : static_cast<std::size_t>(i * 7);
                    std::vector<std::byte> payload(size, static_cast<std::byte>(t));
                    table.Set("thread", std::make_unique<DoDozORNumber>(t));
                    table.Set("bytes", std::make_unique<DoDozORData>(payload.data(), static_cast<int>(size)));
                    // The id carries thread and position: i = 17 on thread 2 gives 2017, which the
                    // check below splits again. This needs kMessages to stay at 1000 or less.
                    SendMessageToClient(t * 1000 + i, "objectWasAdded", i % 5 == 1 ? nullptr : &table);
                }
            });
        }
    }
    installHostLink(nullptr);
    // The senders have been joined by now. Closing the write end lets the reader see the end of
    // input, and received is read here after the reader's join.
    pipe.closeWrite();
    reader.join();
    // Judge the stream with the independent decoder.
    const std::string file = ::testing::TempDir() + "/writer-frames.bin";
    {
        FILE* out = std::fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(received.data(), 1, received.size(), out);
        std::fclose(out);
    }
    const auto lines =
        kavro_test::runCommand(kavro_test::python() + " " + kavro_test::shellQuoted(kavro_test::hostFramesScript()) +
                               " decode < " + kavro_test::shellQuoted(file) + " | wc -l");
    ASSERT_EQ(lines.status, 0) << lines.text;
    EXPECT_EQ(std::stoi(lines.text), kThreads * kMessages);
    // Each thread's frames arrive in its own order.
    AgRCMessageAccumulator accumulator(nullptr);
    accumulator.formMessagesWithData(std::as_bytes(std::span(received)));
    std::vector<int> next(kThreads, 0);
    int count = 0;
    while (auto message = accumulator.getNextMessage()) {
        const int thread = message->id / 1000;
        // Each id must be the next one for its thread, so a lost, doubled or overtaken frame fails
        // here.
        ASSERT_EQ(message->id % 1000, next[thread]++);
        ++count;
    }
    EXPECT_EQ(count, kThreads * kMessages);
}

TEST(HostLinkThreadsTest, AClosedReadEndIsLoggedOnceAndLaterFramesAreDropped) {
    ScopedMainLog log;
    Pipe pipe;
    // Closed before the link is installed, so that the first write already meets a pipe with no
    // reader.
    pipe.closeRead();
    installHostLink(std::make_shared<FrameWriter>(NSFileHandle::create(pipe.fds[1], false)));
    {
        std::vector<std::jthread> senders;
        for (int t = 0; t < 3; ++t) {
            senders.emplace_back([] {
                for (int i = 0; i < 10; ++i) {
                    SendMessageToClient(i, "cameraSettingsChanged", nullptr);
                }
            });
        }
    }
    installHostLink(nullptr);
    std::size_t failures = 0;
    for (const auto& line : log.lines()) {
        // Adds 1 for a matching line and 0 otherwise; the 30 sends from three threads must come to
        // a total of 1.
        failures += line.starts_with("error TetherTask: the host no longer reads our output");
    }
    EXPECT_EQ(failures, 1u);
}

} // namespace
