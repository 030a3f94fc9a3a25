// Enrollment keeps its own copy of the known verbs (transport may not depend
// on the executor); the two tables must name the same verbs.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "executor/job_verbs.h"
#include "transport/enrollment.h"

namespace quenlow {
namespace {

TEST(JobVerbTableTest, EnrollmentKnowsExactlyTheExecutorsVerbs) {
  for (std::string_view verb : kKnownJobVerbs) {
    EXPECT_TRUE(IsKnownVerb(verb)) << verb;
    EXPECT_TRUE(IsKnownJobVerb(verb)) << verb;
  }
  // Near misses of each verb are unknown to both.
  for (std::string_view verb : kKnownJobVerbs) {
    const std::string near_misses[] = {std::string(verb) + " ", std::string(verb.substr(1)),
                                       std::string(verb.substr(0, verb.size() - 1)),
                                       "X" + std::string(verb)};
    for (const std::string& miss : near_misses) {
      EXPECT_FALSE(IsKnownVerb(miss)) << miss;
      EXPECT_FALSE(IsKnownJobVerb(miss)) << miss;
    }
  }
  EXPECT_FALSE(IsKnownVerb(""));
  EXPECT_FALSE(IsKnownJobVerb(""));
}

TEST(JobVerbTableTest, TheMutatingVerbsAreSevenOfTheKnownOnes) {
  EXPECT_EQ(kMutatingJobVerbs.size(), 7u);
  for (std::string_view verb : kMutatingJobVerbs) {
    EXPECT_TRUE(IsKnownJobVerb(verb)) << verb;
    EXPECT_TRUE(IsMutatingJobVerb(verb)) << verb;
  }
  const auto read_only =
      std::count_if(kKnownJobVerbs.begin(), kKnownJobVerbs.end(),
                    [](std::string_view verb) { return !IsMutatingJobVerb(verb); });
  EXPECT_EQ(read_only, 6);
  EXPECT_FALSE(IsMutatingJobVerb("metrics.report"));
  EXPECT_FALSE(IsMutatingJobVerb("shell.exec"));
}

}  // namespace
}  // namespace quenlow
