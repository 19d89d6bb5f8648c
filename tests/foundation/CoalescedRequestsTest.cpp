#include "foundation/CoalescedRequests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavro_test {
namespace {

using libkavro::CoalescedRequests;

// What each issued request was, by the label of the `issue` that made it.
struct Issued {
    std::vector<std::string> labels;
    bool queues = true;

    CoalescedRequests<int>::Issue issue(std::string label) {
        return [this, label] {
            labels.push_back(label);
            return queues;
        };
    }
};

TEST(CoalescedRequests, ChangesWhileARequestIsUnderWayMakeOneMoreRequestWithTheNewestIssue) {
    CoalescedRequests<int> requests;
    Issued issued;
    requests.request(1, issued.issue("first"));
    for (int change = 0; change < 1000; ++change) requests.request(1, issued.issue("change " + std::to_string(change)));
    requests.request(2, issued.issue("other key"));
    EXPECT_EQ(issued.labels, (std::vector<std::string>{"first", "other key"}));
    EXPECT_EQ(requests.pending(), 2u);

    requests.answered(1);
    EXPECT_EQ(issued.labels.back(), "change 999");
    EXPECT_EQ(requests.pending(), 2u); // the read again is under way
    requests.answered(1);
    requests.answered(2);
    EXPECT_EQ(issued.labels.size(), 3u);
    EXPECT_EQ(requests.pending(), 0u);

    requests.answered(1); // a stray answer issues nothing
    requests.request(1, issued.issue("later"));
    EXPECT_EQ(issued.labels.back(), "later");
}

TEST(CoalescedRequests, AnIssueThatQueuesNothingLeavesTheKeyFreeForTheNextChange) {
    CoalescedRequests<int> requests;
    Issued issued;
    issued.queues = false;
    requests.request(1, issued.issue("refused"));
    EXPECT_EQ(requests.pending(), 0u);

    // Refused when issued again after an answer: nothing stays pending either.
    issued.queues = true;
    requests.request(1, issued.issue("queued"));
    requests.request(1, issued.issue("again"));
    issued.queues = false;
    requests.answered(1);
    EXPECT_EQ(issued.labels, (std::vector<std::string>{"refused", "queued", "again"}));
    EXPECT_EQ(requests.pending(), 0u);
    issued.queues = true;
    requests.request(1, issued.issue("next"));
    EXPECT_EQ(issued.labels.back(), "next");
}

} // namespace
} // namespace kavro_test
