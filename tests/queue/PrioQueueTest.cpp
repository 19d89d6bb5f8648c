/*
 * Checks the order in which prio_queue hands out tasks: higher priority first, and insertion order
 * within one priority, also after removals. Tasks carry ids chosen so that the drained ids can be
 * compared with a plain list.
 */
#include "queue/engine/PrioQueue.h"

#include <gtest/gtest.h>

using namespace libkavro;

namespace {

// Has no commands, since only the priority and the id matter to these tests.
std::shared_ptr<QTask> task(Priority priority, uint64_t id) {
    return std::make_shared<QTask>(priority, std::vector<std::shared_ptr<QCommand>>{}, id, QTask::Tag::NONE);
}

std::vector<uint64_t> ids(const std::vector<std::shared_ptr<QTask>>& tasks) {
    std::vector<uint64_t> result;
    for (const auto& t : tasks) {
        result.push_back(t->id);
    }
    return result;
}

TEST(PrioQueueTest, ordersByPriorityThenInsertion) {
    // id = the order in which they must come out
    const std::pair<Priority, uint64_t> pushed[] = {
        {Priority::NORMAL, 4}, {Priority::BACKGROUND, 8}, {Priority::HIGH, 2},
        {Priority::NORMAL, 5}, {Priority::REAL_TIME, 0},  {Priority::LOW, 7},
        {Priority::HIGH, 3},   {Priority::NORMAL, 6},     {Priority::REAL_TIME, 1}};
    prio_queue<std::shared_ptr<QTask>> queue;
    for (const auto& [priority, id] : pushed) {
        queue.push(task(priority, id));
    }
    // Looking at the top must not take it out: id 0 is expected again in the drain that follows.
    EXPECT_EQ(queue.top()->id, 0u);
    EXPECT_EQ(ids(queue.drain()), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(queue.empty());
}

TEST(PrioQueueTest, removalKeepsTheOrderOfTheRest) {
    prio_queue<std::shared_ptr<QTask>> queue;
    std::vector<std::shared_ptr<QTask>> tasks;
    for (uint64_t id = 0; id < 6; ++id) {
        // Even ids are HIGH and odd ones LOW, so the queue starts as 0, 2, 4, 1, 3, 5.
        tasks.push_back(task(id % 2 ? Priority::LOW : Priority::HIGH, id));
        queue.push(tasks.back());
    }
    EXPECT_TRUE(queue.remove(tasks[2]));  // inside the heap
    EXPECT_TRUE(queue.remove(tasks[0]));  // the top
    EXPECT_FALSE(queue.remove(tasks[0])); // gone already
    EXPECT_FALSE(queue.remove(nullptr));
    queue.push(task(Priority::HIGH, 6)); // later than 4, though pushed after the removals
    // With 2 and 0 removed, 4 is the only HIGH task left; 6 joins behind it, and the LOW tasks 1,
    // 3, 5 follow in their old order.
    EXPECT_EQ(ids(queue.drain()), (std::vector<uint64_t>{4, 6, 1, 3, 5}));
}

} // namespace
