/*
 * Checks how the queue service numbers, builds and queues tasks. No test here starts the queue, so
 * tasks stay where they were put and can be inspected directly. A handle carries a priority and a
 * list of tasks: those made from it take the priority, join the list and are reached by its
 * cancel. A sub-task is wrapped in a single task under a new handle and queued in the same call.
 */
#include "queue/engine/QueueServiceImpl.h"
#include "support/ScriptedCommand.h"

#include <gtest/gtest.h>

using namespace libkavro;
using kavro_test::Journal;
using kavro_test::scripted;
using Commands = std::vector<std::shared_ptr<QCommand>>;

namespace {

TEST(QueueServiceTest, idsComeFromOneCounterInOrder) {
    QueueServiceImpl queue;
    auto handle = queue.createTask(Priority::LOW);
    // Elements of a braced list are evaluated left to right, so one list can pin the order of the
    // ids; as function arguments the same calls would have no fixed order.
    std::vector<uint64_t> ids{
        static_cast<uint64_t>(queue.getNextTaskId()),
        queue.createQTask(Commands{}, Priority::HIGH, QTask::Tag::NONE)->id,
        queue.createQTask(DynamicQTask::Generator{}, Priority::HIGH, QTask::Tag::NONE)->id,
        queue
            .createSynchronousQTask([] { return SynchronousQTask::Result::SUCCESS; }, Priority::HIGH, QTask::Tag::NONE)
            ->id,
        queue.createQTaskFromTask(handle, Commands{}, QTask::Tag::KEEP_ALIVE)->id,
        static_cast<uint64_t>(queue.getNextTaskId())};
    // The first value is 0 although a handle was created before it, so createTask takes no id from
    // this counter.
    EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
}

TEST(QueueServiceTest, tasksMadeFromAHandleTakeItsPriorityAndItsCancel) {
    QueueServiceImpl queue;
    auto handle = queue.createTask(Priority::REAL_TIME);
    auto fromCommands = queue.createQTaskFromTask(handle, Commands{}, QTask::Tag::LIVE_VIEW_STREAM);
    auto generated = queue.createQTaskFromTask(
        handle, DynamicQTask::Generator{[] { return std::vector<std::shared_ptr<QCommand>>{}; }}, QTask::Tag::NONE);
    auto synchronous = queue.createSynchronousQTaskFromTask(
        handle, [] { return SynchronousQTask::Result::SUCCESS; }, QTask::Tag::NONE);
    EXPECT_EQ(handle->getQCommands(), (Commands{fromCommands, generated, synchronous}));
    for (const auto& task : std::vector<std::shared_ptr<QTask>>{fromCommands, generated, synchronous}) {
        EXPECT_EQ(task->getPriority(), Priority::REAL_TIME);
    }
    EXPECT_EQ(fromCommands->getTag(), QTask::Tag::LIVE_VIEW_STREAM);
    // The tasks were never queued, so their flags can only come from the handle reaching its own
    // list.
    handle->cancel();
    EXPECT_TRUE(fromCommands->isCancelled() && generated->isCancelled() && synchronous->isCancelled());
    EXPECT_THROW(queue.createQTaskFromTask(nullptr, Commands{}, QTask::Tag::NONE), std::invalid_argument);
}

TEST(QueueServiceTest, subTaskIsQueuedAsOneTaskOfItsHandle) {
    auto journal = std::make_shared<Journal>();
    QueueServiceImpl queue;
    // Neither sub-task has commands to run: one is empty, the other already holds its result. No
    // handle comes back and the queue stays at size 0.
    EXPECT_FALSE(queue.executeSubTask(SubTask(), Priority::HIGH, QTask::Tag::NONE));
    EXPECT_FALSE(queue.executeSubTask(SubTask::make(Result(ResultCode::SUCCESS)), nullptr, QTask::Tag::NONE));
    EXPECT_EQ(queue.getQHandler()->getTaskQueue().size(), 0u);

    auto a = scripted("A", journal), b = scripted("B", journal);
    auto handle = queue.executeSubTask(SubTask({a, b}), nullptr, QTask::Tag::NONE);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->getPriority(), Priority::NORMAL);
    ASSERT_EQ(handle->getQCommands().size(), 1u);
    auto task = std::dynamic_pointer_cast<QTask>(handle->getQCommands()[0]);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->getOperations(), (Commands{a, b}));
    EXPECT_EQ(queue.getQueueSizeByPriority(Priority::NORMAL), 1u);

    auto urgent = queue.executeSubTask(SubTask({scripted("C", journal)}), Priority::REAL_TIME, QTask::Tag::NONE);
    EXPECT_EQ(urgent->getPriority(), Priority::REAL_TIME);
    EXPECT_EQ(queue.getQueueSizeByPriority(Priority::REAL_TIME), 1u);
}

} // namespace
