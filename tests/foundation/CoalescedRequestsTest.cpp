#include "foundation/CoalescedRequests.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavro_test {
namespace {

using libkavro::CoalescedRequests;
using Requests = CoalescedRequests<int>;

// What each issued request was, by the label of the `issue` that made it; the answers of the last issue kept.
struct Issued {
    std::vector<std::string> labels;
    std::vector<Requests::Answer> answers;
    bool queues = true;

    Requests::Issue issue(std::string label) {
        return [this, label](const Requests::Answer& answer) {
            labels.push_back(label);
            if (queues) answers.push_back(answer);
            return queues;
        };
    }
    // Answers the oldest request still held.
    void answerOldest() {
        const auto answer = answers.front();
        answers.erase(answers.begin());
        answer.done();
    }
};

TEST(CoalescedRequests, ChangesWhileARequestIsUnderWayMakeOneMoreRequestWithTheNewestIssue) {
    Requests requests;
    Issued issued;
    requests.request(1, issued.issue("first"));
    for (int change = 0; change < 1000; ++change) requests.request(1, issued.issue("change " + std::to_string(change)));
    requests.request(2, issued.issue("other key"));
    EXPECT_EQ(issued.labels, (std::vector<std::string>{"first", "other key"}));
    EXPECT_EQ(requests.pending(), 2u);

    const auto first = issued.answers.front();
    issued.answerOldest(); // key 1
    EXPECT_EQ(issued.labels.back(), "change 999");
    EXPECT_EQ(requests.pending(), 2u); // the read again is under way
    first.done();                      // an answer counts once
    EXPECT_EQ(requests.pending(), 2u);
    issued.answerOldest(); // key 2
    issued.answerOldest(); // key 1, again
    EXPECT_EQ(issued.labels.size(), 3u);
    EXPECT_EQ(requests.pending(), 0u);

    requests.request(1, issued.issue("later"));
    EXPECT_EQ(issued.labels.back(), "later");
}

TEST(CoalescedRequests, AnIssueThatQueuesNothingLeavesTheKeyFreeForTheNextChange) {
    Requests requests;
    Issued issued;
    issued.queues = false;
    requests.request(1, issued.issue("refused"));
    EXPECT_EQ(requests.pending(), 0u);

    // Refused when issued again after an answer: nothing stays pending either.
    issued.queues = true;
    requests.request(1, issued.issue("queued"));
    requests.request(1, issued.issue("again"));
    issued.queues = false;
    issued.answerOldest();
    EXPECT_EQ(issued.labels, (std::vector<std::string>{"refused", "queued", "again"}));
    EXPECT_EQ(requests.pending(), 0u);
    issued.queues = true;
    requests.request(1, issued.issue("next"));
    EXPECT_EQ(issued.labels.back(), "next");
}

// A request whose answer is let go unanswered (its task dropped by a stopped queue) frees its key without issuing
// again; an answer that outlives the requests does nothing.
TEST(CoalescedRequests, AnAnswerLetGoUnansweredFreesItsKey) {
    std::optional<Requests> requests(std::in_place);
    Issued issued;
    requests->request(1, issued.issue("dropped"));
    requests->request(1, issued.issue("changed meanwhile"));
    issued.answers.clear();
    EXPECT_EQ(requests->pending(), 0u);
    EXPECT_EQ(issued.labels, std::vector<std::string>{"dropped"});
    requests->request(1, issued.issue("next"));
    EXPECT_EQ(issued.labels.back(), "next");
    requests.reset();
    issued.answerOldest();
}

TEST(CoalescedRequests, BeyondTheLimitNewKeysAreRefusedAndPendingOnesStillMerge) {
    Requests requests(2);
    Issued issued;
    EXPECT_TRUE(requests.request(1, issued.issue("one")));
    EXPECT_TRUE(requests.request(2, issued.issue("two")));
    EXPECT_FALSE(requests.request(3, issued.issue("three")));
    EXPECT_TRUE(requests.request(1, issued.issue("one again")));
    EXPECT_EQ(issued.labels, (std::vector<std::string>{"one", "two"}));
    issued.answerOldest(); // key 1 issues again, still pending
    issued.answerOldest(); // key 2 frees its place
    EXPECT_TRUE(requests.request(3, issued.issue("three")));
    EXPECT_EQ(issued.labels, (std::vector<std::string>{"one", "two", "one again", "three"}));
}

} // namespace
} // namespace kavro_test
