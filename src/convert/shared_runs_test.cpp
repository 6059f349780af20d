#include "convert/shared_runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::convert {
namespace {

using Runs = SharedRuns<int, std::string>;

// An asker whose probe reads `there` (none when null), recording what it is answered.
struct Asker {
    bool there = true;
    std::vector<std::string> answers;
    Delivery<std::string> delivery(bool probed = true) {
        Delivery<std::string> d{
            [this](Result<std::string> r) { answers.push_back(r ? *r : "error: " + r.error()); },
            {}};
        if (probed) d.wanted = [this] { return there; };
        return d;
    }
};

// The run a join started, if it started one.
struct Started {
    int count = 0;
    Delivery<std::string> run;
    auto start() {
        return [this](Delivery<std::string> d) {
            ++count;
            run = std::move(d);
        };
    }
};

TEST(SharedRuns, AskersShareARunThatIsGivenUpWhenTheLastOfThemHasGone) {
    Runs runs;
    Asker a, b, other;
    Started first, second, third;
    runs.join(1, a.delivery(), first.start());
    runs.join(1, b.delivery(), second.start());
    runs.join(2, other.delivery(), third.start());
    EXPECT_EQ(first.count, 1);
    EXPECT_EQ(second.count, 0);  // b joined the run of a
    EXPECT_EQ(third.count, 1);   // another key, another run
    EXPECT_EQ(runs.in_flight(), 2u);

    EXPECT_TRUE(first.run.wanted());
    a.there = false;
    EXPECT_TRUE(first.run.wanted());  // b still waits
    b.there = false;
    EXPECT_FALSE(first.run.wanted());
    a.there = b.there = true;  // a client that has left does not come back
    EXPECT_FALSE(first.run.wanted());
    EXPECT_EQ(runs.in_flight(), 1u);

    // The next asker of the key starts a run of its own; one without a probe always waits.
    Asker c, d;
    Started fourth, fifth;
    runs.join(1, c.delivery(false), fourth.start());
    runs.join(1, d.delivery(), fifth.start());
    EXPECT_EQ(fourth.count, 1);
    EXPECT_EQ(fifth.count, 0);
    d.there = false;
    EXPECT_TRUE(fourth.run.wanted());

    // Each asker is answered once, by its own run; those of a run given up too.
    fourth.run.done(std::string("new"));
    first.run.done(fail(std::string("given up")));
    third.run.done(std::string("other"));
    EXPECT_EQ(a.answers, std::vector<std::string>{"error: given up"});
    EXPECT_EQ(b.answers, std::vector<std::string>{"error: given up"});
    EXPECT_EQ(c.answers, std::vector<std::string>{"new"});
    EXPECT_EQ(d.answers, std::vector<std::string>{"new"});
    EXPECT_EQ(other.answers, std::vector<std::string>{"other"});
    EXPECT_EQ(runs.in_flight(), 0u);
    EXPECT_FALSE(fourth.run.wanted());

    // A run answered while it starts (its queue refused it) answers its asker and is gone.
    Asker e;
    runs.join(1, e.delivery(), [](Delivery<std::string> run) { run.done(fail("refused")); });
    EXPECT_EQ(e.answers, std::vector<std::string>{"error: refused"});
    EXPECT_EQ(runs.in_flight(), 0u);
}

}  // namespace
}  // namespace kiv::convert
