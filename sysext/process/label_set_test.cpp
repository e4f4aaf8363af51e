#include "sysext/process/label_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sysext/process/process_test_support.h"

namespace tarvelon::sysext {
namespace {

using common::ProcessRule;
using Set = LabelSet::Set;

std::vector<ProcessRule> inOrder(const Set& set) { return {set.begin(), set.end()}; }

// The same steps on a LabelSet and on the set it stands for give the same elements in the same
// order: the order decides the order of exported tags.
TEST(LabelSet, FollowsTheSetItHolds) {
    std::vector<ProcessRule> rules;
    for (int i = 0; i < 40; ++i)
        rules.push_back(test_support::nameRule("tag " + std::to_string(i), "p" + std::to_string(i)));

    LabelSet labels;
    Set plain;
    EXPECT_TRUE(labels.empty());
    EXPECT_EQ(labels, plain);
    labels.insert(rules.begin(), rules.begin());  // nothing to add
    for (int i = 0; i < 30; ++i) {
        labels.insert(rules[static_cast<std::size_t>(i)]);
        plain.insert(rules[static_cast<std::size_t>(i)]);
    }
    labels.insert(rules.begin() + 25, rules.end());
    plain.insert(rules.begin() + 25, rules.end());
    EXPECT_EQ(inOrder(labels), inOrder(plain));
    EXPECT_EQ(labels.size(), 40u);
    EXPECT_TRUE(labels.contains(rules[39]));

    // Copies, assignments and a clear that keeps the buckets, each beside the set's own.
    LabelSet copy(labels);
    Set plainCopy(plain);
    EXPECT_EQ(inOrder(copy), inOrder(plainCopy));
    LabelSet assigned;
    Set plainAssigned;
    assigned = labels;
    plainAssigned = plain;
    EXPECT_EQ(inOrder(assigned), inOrder(plainAssigned));
    assigned = LabelSet();
    plainAssigned = Set();
    EXPECT_TRUE(assigned.empty());
    labels.clear();
    plain.clear();
    for (auto rule = rules.rbegin(); rule != rules.rend(); ++rule) {
        labels.insert(*rule);
        plain.insert(*rule);
        assigned.insert(*rule);
        plainAssigned.insert(*rule);
    }
    EXPECT_EQ(inOrder(labels), inOrder(plain));
    EXPECT_EQ(inOrder(assigned), inOrder(plainAssigned));
    labels = {rules[3], rules[1], rules[2]};
    plain = {rules[3], rules[1], rules[2]};
    EXPECT_EQ(inOrder(labels), inOrder(plain));
}

}  // namespace
}  // namespace tarvelon::sysext
