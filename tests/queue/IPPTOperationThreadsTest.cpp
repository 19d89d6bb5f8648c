/*
 * Checks operations where more than one thread is involved: two threads competing for the USB
 * request lock, a queue worker running an operation, and callbacks that arrive asynchronously.
 * Promises and futures carry statuses, thread ids and exceptions back to the test thread, which
 * waits on them instead of sleeping. The order in which the camera received commands is the
 * evidence for what ran and when. A queue is started before its task is added and stopped once the
 * answers are in.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "queue/engine/QueueServiceImpl.h"
#include "support/SimCameraRig.h"
#include "support/ThrowingUSBDelegate.h"

using namespace libkavro;
using Status = QCommandResult::Status;

namespace {

class IPPTOperationThreadsTest : public testing::Test {
protected:
    void SetUp() override {
        rig.openSession();
        // Opening the session sends commands too; they must not appear in the lists compared
        // later.
        rig.camera->clearLog();
    }

    // The operation codes of the commands the camera received since the last call.
    std::vector<uint16_t> commandsReceived() {
        std::vector<uint16_t> codes;
        for (const auto& container : rig.camera->received()) codes.push_back(container.code);
        // Reading also clears the record, so a second call would return only newer commands.
        rig.camera->clearLog();
        return codes;
    }

    kavro_test::SimCameraRig rig;
};

// The holder thread runs two operations under the lock while a third waits on another thread. The
// gate stops GetObject inside the camera, so the exchange is certainly under way when the test
// lets it go on.
TEST_F(IPPTOperationThreadsTest, RequestLockKeepsOtherThreadsOutOfAWholeExchange) {
    const uint32_t handle = rig.addObject(100, 3);
    auto gate = std::make_shared<simcam::Gate>();
    simcam::Fault held;
    held.gate = gate;
    rig.camera->injectFault(simcam::op::GetObject, held);
    rig.camera->clearLog();

    std::promise<void> otherStarted;
    // Declared outside the holder's lambda because the future of std::async waits for its task
    // when destroyed. As a local there it would wait while the lock is still held, for a task that
    // needs that lock.
    std::future<Status> other;
    std::thread holder([&] {
        // The holder's own operations run while it has this mutex, so the same thread must be able
        // to take it again.
        std::lock_guard exchange(rig.delegate->requestMutex); // as the application holds it for a transfer
        EXPECT_EQ(rig.operation(IPPTOpCode::GetObjectInfo, {handle})->executeTyped()->status, Status::SUCCESS);
        other = std::async(std::launch::async, [&] {
            otherStarted.set_value();
            return rig.operation(IPPTOpCode::GetStorageIds)->executeTyped()->status;
        });
        // Makes sure the other thread is running before GetObject is sent, so it really competes
        // for the lock.
        otherStarted.get_future().wait();
        EXPECT_EQ(rig.operation(IPPTOpCode::GetObject, {handle})->executeTyped()->status, Status::SUCCESS);
        // The other thread cannot finish while the lock is held, however long it is given.
        EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    });
    gate->waitUntilReached();
    gate->open();
    // The join also makes it safe to read the future, which the holder assigned.
    holder.join();
    EXPECT_EQ(other.get(), Status::SUCCESS);
    // GetStorageIDs comes last although it was requested before GetObject.
    EXPECT_EQ(commandsReceived(),
              (std::vector<uint16_t>{simcam::op::GetObjectInfo, simcam::op::GetObject, simcam::op::GetStorageIDs}));
}

TEST_F(IPPTOperationThreadsTest, RunsTheSameOperationQueuedAndSynchronously) {
    const uint32_t handle = rig.addObject(70000, 11);
    auto operation = rig.operation(IPPTOpCode::GetObject, {handle});
    std::promise<std::thread::id> finishedOn;
    // A promise takes one value, so a second call of this callback would throw.
    operation->onFinished = [&finishedOn](const IPPTOperationResult&) {
        finishedOn.set_value(std::this_thread::get_id());
    };

    QueueServiceImpl queue;
    queue.start();
    auto task = queue.createQTask({operation}, Priority::NORMAL, QTask::Tag::NONE);
    std::promise<Status> taskDone;
    task->onFinished = [&taskDone](const QTaskResult& result) { taskDone.set_value(result.status); };
    queue.getQHandler()->add(task);
    EXPECT_EQ(taskDone.get_future().get(), Status::SUCCESS);
    EXPECT_NE(finishedOn.get_future().get(), std::this_thread::get_id()); // the worker ran it
    // The worker is stopped first, so the second run below has only this thread.
    queue.stop();

    // A finished operation has to be reset before it can run again.
    operation->reset();
    const auto again = operation->executeTyped();
    ASSERT_EQ(again->status, Status::SUCCESS);
    EXPECT_EQ(again->getSucceededData()->size(), 70000u);
    EXPECT_EQ(commandsReceived(), (std::vector<uint16_t>{simcam::op::GetObject, simcam::op::GetObject}));
}

TEST_F(IPPTOperationThreadsTest, TransportExceptionFailsTheQueuedTask) {
    auto throwing = std::make_shared<kavro_test::ThrowingUSBDelegate>();
    Dependencies dependencies;
    dependencies.usbDelegate = throwing;
    auto connection = std::make_shared<IPPTConnectionServiceImpl>(dependencies);
    // The delegate has to exist before the connection built on it, so this link is made last.
    throwing->connection = connection;
    auto operation =
        IPPTQOperationBuilder().operationCode(IPPTOpCode::GetDeviceInfo).disableKeepaliveTimeout().build(connection);
    std::promise<Status> operationAnswer;
    operation->onFinishedAsync = [&operationAnswer](const IPPTOperationResult& result) {
        operationAnswer.set_value(result.status);
    };
    QueueServiceImpl queue;
    queue.start();
    auto task = queue.createQTask({operation}, Priority::HIGH, QTask::Tag::NONE);
    std::promise<std::exception_ptr> failure;
    task->onFinished = [&failure](const QTaskResult& result) {
        const auto& failed = result.getFailedData();
        // A result without failure data passes on a null pointer, which ends the wait and fails
        // the assertion below.
        failure.set_value(failed ? failed->exception : nullptr);
    };
    queue.getQHandler()->add(task);
    const auto exception = failure.get_future().get();
    ASSERT_TRUE(exception);
    // The exception crosses from the worker with its type intact, not wrapped in another.
    EXPECT_THROW(std::rethrow_exception(exception), std::runtime_error);
    EXPECT_TRUE(throwing->suspendedDuringRequest);
    EXPECT_FALSE(connection->isKeepAliveTimeoutSuspended());
    EXPECT_EQ(operationAnswer.get_future().get(), Status::FAILED); // its own callback is answered too
    queue.stop();
}

TEST_F(IPPTOperationThreadsTest, AThrowingAsynchronousCallbackLeavesTheResultAlone) {
    // Waits for the one FATAL line, which the callback's own thread writes after the callback has thrown.
    struct FatalLatch : LogClient {
        void log(LogLevel level, const std::string&, const std::string& message) override {
            // Lower levels are ignored, since an operation may log them as well and the promise
            // can be set only once.
            if (level == LogLevel::FATAL) line.set_value(message);
        }
        std::promise<std::string> line;
    };
    auto latch = std::make_shared<FatalLatch>();
    setLogClient(latch);
    auto operation = rig.operation(IPPTOpCode::GetStorageIds);
    operation->onFinishedAsync = [](const IPPTOperationResult&) { throw std::logic_error("listener broke"); };

    EXPECT_EQ(operation->executeTyped()->status, Status::SUCCESS);
    EXPECT_EQ(latch->line.get_future().get(), "Exception thrown from onFinishedAsync: listener broke");
    // The log client is global, so the latch is taken out again before the next test.
    setLogClient(nullptr);
}

} // namespace
