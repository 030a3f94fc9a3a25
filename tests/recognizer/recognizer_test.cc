#include "recognizer/recognizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quenlow {
namespace {

constexpr UnixMillis kHour = 3'600'000;
constexpr UnixMillis kDay = 24 * kHour;
// 1970-01-01T00:00:00Z, a Thursday: bucket 0.
constexpr UnixMillis kThursdayMidnight = 0;

struct BucketCase {
  const char* when;
  UnixMillis t;
  std::uint32_t bucket;
};

TEST(TimeOfWeekBucketTest, MapsUtcTimesToWindows) {
  const BucketCase cases[] = {
      {"1970-01-01T00:00:00Z Thursday", 0, 0},
      {"1970-01-03T05:00:00Z Saturday", 2 * kDay + 5 * kHour, 7},
      {"1970-01-04T23:59:59.999Z Sunday", 4 * kDay - 1, 11},
      {"1970-01-05T04:00:00Z Monday", 4 * kDay + 4 * kHour, 1},
      {"1970-01-05T03:59:59.999Z Monday", 4 * kDay + 4 * kHour - 1, 0},
      {"1970-01-02T20:00:00Z Friday", 1 * kDay + 20 * kHour, 5},
      {"1970-01-03T00:00:00Z Saturday", 2 * kDay, 6},
      {"1970-01-04T12:00:00Z Sunday", 3 * kDay + 12 * kHour, 9},
      {"2024-01-01T00:00:00Z Monday", 1'704'067'200'000, 0},
      {"2024-01-06T23:00:00Z Saturday", 1'704'067'200'000 + 5 * kDay + 23 * kHour, 11},
      {"1969-12-31T23:59:59.999Z Wednesday", -1, 5},
      {"1969-12-28T00:00:00Z Sunday", -4 * kDay, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeOfWeekBucket(c.t), c.bucket) << c.when;
  }
  EXPECT_LT(TimeOfWeekBucket(std::numeric_limits<UnixMillis>::min()), kTimeOfWeekBuckets);
  EXPECT_LT(TimeOfWeekBucket(std::numeric_limits<UnixMillis>::max()), kTimeOfWeekBuckets);
}

// A recognizer with one tracker whose window 0 is set directly.
Recognizer WithWindow(const std::string& name, Bucket bucket, bool higher_is_worse = true,
                      double threshold = SignalTracker::kDefaultThreshold,
                      double alpha = SignalTracker::kDefaultAlpha) {
  Recognizer recognizer;
  SignalTracker tracker;
  tracker.name = name;
  tracker.threshold = threshold;
  tracker.alpha = alpha;
  tracker.higher_is_worse = higher_is_worse;
  tracker.buckets[0] = bucket;
  recognizer.signals.emplace(name, tracker);
  return recognizer;
}

const Bucket& WindowZero(const Recognizer& recognizer, const std::string& name) {
  return recognizer.signals.at(name).buckets[0];
}

TEST(RecognizerTest, NewSignalGetsDefaultTrackerWithOneWindowFilled) {
  Recognizer recognizer;
  const UnixMillis saturday_morning = 2 * kDay + 5 * kHour;
  EXPECT_TRUE(recognizer.observe({{"cpu", 12.5}}, saturday_morning).empty());
  ASSERT_EQ(recognizer.signals.size(), 1u);
  const SignalTracker& tracker = recognizer.signals.at("cpu");
  EXPECT_EQ(tracker.name, "cpu");
  EXPECT_EQ(tracker.threshold, 3.5);
  EXPECT_EQ(tracker.alpha, 0.05);
  EXPECT_TRUE(tracker.higher_is_worse);
  for (std::size_t i = 0; i < kTimeOfWeekBuckets; ++i) {
    if (i == 7) {
      EXPECT_EQ(tracker.buckets[i], (Bucket{1, 12.5, 0}));
    } else {
      EXPECT_EQ(tracker.buckets[i], Bucket{}) << i;
    }
  }
}

TEST(RecognizerTest, AbsentSignalLeavesItsTrackerUntouched) {
  Recognizer recognizer = WithWindow("memory_pct", Bucket{5, 40, 2});
  const Recognizer before = recognizer;
  recognizer.observe({{"cpu", 10}}, kThursdayMidnight);
  EXPECT_EQ(recognizer.signals.at("memory_pct"), before.signals.at("memory_pct"));
  EXPECT_EQ(recognizer.signals.size(), 2u);
}

TEST(RecognizerTest, WarmUpOfTwentyEqualObservationsThenDeviation) {
  Recognizer recognizer;
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(recognizer.observe({{"cpu", 50}}, kThursdayMidnight).empty());
  }
  EXPECT_EQ(WindowZero(recognizer, "cpu"), (Bucket{20, 50, 0}));

  Recognizer same = recognizer;
  EXPECT_TRUE(same.observe({{"cpu", 50}}, kThursdayMidnight).empty());

  const auto findings = recognizer.observe({{"cpu", 50.5}}, kThursdayMidnight);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].signal, "cpu");
  EXPECT_EQ(findings[0].value, 50.5);
  EXPECT_EQ(findings[0].expected, 50);
  EXPECT_EQ(findings[0].deviation, 4.5);
  EXPECT_EQ(findings[0].severity, "warn");
  EXPECT_EQ(findings[0].bucket, 0u);
  EXPECT_EQ(findings[0].reason,
            "cpu is 50.50, 4.5x the usual deviation above this machine's normal of 50.00 for "
            "this time of week");
  EXPECT_EQ(WindowZero(recognizer, "cpu").count, 21u);
}

TEST(RecognizerTest, WarmUpNeverReportsEvenFarValues) {
  Recognizer recognizer = WithWindow("cpu", Bucket{19, 1, 0.001});
  EXPECT_TRUE(recognizer.observe({{"cpu", 1e6}}, kThursdayMidnight).empty());
  EXPECT_EQ(WindowZero(recognizer, "cpu").count, 20u);
}

TEST(RecognizerTest, RateIsRunningMeanThenAlpha) {
  // n = 1: rate 1/2.
  Recognizer second = WithWindow("s", Bucket{1, 10, 0});
  second.observe({{"s", 20}}, kThursdayMidnight);
  EXPECT_EQ(WindowZero(second, "s"), (Bucket{2, 15, 5}));

  // n = 19: rate 1/20 = 0.05.
  Recognizer twentieth = WithWindow("s", Bucket{19, 0, 0});
  twentieth.observe({{"s", 20}}, kThursdayMidnight);
  EXPECT_DOUBLE_EQ(WindowZero(twentieth, "s").centre, 1.0);
  EXPECT_DOUBLE_EQ(WindowZero(twentieth, "s").mad, 1.0);

  // n = 20: rate alpha (0.05 > 1/21).
  Recognizer mature = WithWindow("s", Bucket{20, 0, 2});
  mature.observe({{"s", 10}}, kThursdayMidnight);
  EXPECT_DOUBLE_EQ(WindowZero(mature, "s").centre, 0.5);
  EXPECT_DOUBLE_EQ(WindowZero(mature, "s").mad, 2 + 0.05 * (10 - 2));
  EXPECT_EQ(WindowZero(mature, "s").count, 21u);

  // A stored alpha is used as it is.
  Recognizer fast = WithWindow("s", Bucket{20, 0, 2}, true, 3.5, 0.25);
  fast.observe({{"s", 8}}, kThursdayMidnight);
  EXPECT_EQ(WindowZero(fast, "s"), (Bucket{21, 2, 3.5}));

  // The first observation sets the centre and a zero mad.
  Recognizer first;
  first.observe({{"s", -7.25}}, kThursdayMidnight);
  EXPECT_EQ(WindowZero(first, "s"), (Bucket{1, -7.25, 0}));
}

TEST(RecognizerTest, CountSaturatesInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  Recognizer recognizer = WithWindow("cpu", Bucket{kMax, 10, 1});
  recognizer.observe({{"cpu", 12}}, kThursdayMidnight);
  const Bucket& bucket = WindowZero(recognizer, "cpu");
  EXPECT_EQ(bucket.count, kMax);
  EXPECT_DOUBLE_EQ(bucket.centre, 10.1);
  EXPECT_DOUBLE_EQ(bucket.mad, 1.05);
}

TEST(RecognizerTest, NonFiniteValuesAreSkipped) {
  const double kNonFinite[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
  for (double value : kNonFinite) {
    Recognizer recognizer = WithWindow("cpu", Bucket{30, 10, 1});
    const Recognizer before = recognizer;
    EXPECT_TRUE(recognizer.observe({{"cpu", value}, {"new_signal", value}}, 0).empty());
    EXPECT_EQ(recognizer, before) << value;
  }
  // Finite signals of the same cycle are still folded in.
  Recognizer recognizer;
  recognizer.observe({{"cpu", std::nan("")}, {"memory_pct", 40}}, 0);
  EXPECT_EQ(recognizer.signals.count("cpu"), 0u);
  EXPECT_EQ(WindowZero(recognizer, "memory_pct").count, 1u);
}

// Deviation boundaries on a window with centre 0 and mad 1 (scale 1.4826).
struct BoundaryCase {
  const char* what;
  double value;
  const char* severity;  // nullptr: no finding
};

TEST(RecognizerTest, DeviationThresholdAndCriticalBoundaries) {
  const double at_threshold = 3.5 * 1.4826;
  const double at_twice = 7.0 * 1.4826;
  ASSERT_EQ(at_threshold / 1.4826, 3.5);  // the boundary is representable
  ASSERT_EQ(at_twice / 1.4826, 7.0);
  const BoundaryCase cases[] = {
      {"just below the threshold", std::nextafter(at_threshold, 0.0), nullptr},
      {"exactly the threshold", at_threshold, "warn"},
      {"between", 6.0 * 1.4826, "warn"},
      {"just below twice the threshold", std::nextafter(at_twice, 0.0), "warn"},
      {"exactly twice the threshold", at_twice, "critical"},
      {"far above", 1000, "critical"},
  };
  for (const auto& c : cases) {
    Recognizer recognizer = WithWindow("cpu", Bucket{20, 0, 1});
    const auto findings = recognizer.observe({{"cpu", c.value}}, kThursdayMidnight);
    if (c.severity == nullptr) {
      EXPECT_TRUE(findings.empty()) << c.what;
    } else {
      ASSERT_EQ(findings.size(), 1u) << c.what;
      EXPECT_EQ(findings[0].severity, c.severity) << c.what;
      EXPECT_EQ(findings[0].deviation, c.value / 1.4826) << c.what;
    }
  }
}

TEST(RecognizerTest, CollapsedWindowReportsAnyChangeAsFourAndAHalf) {
  struct Case {
    double mad;
    double centre;
    double value;
    bool finding;
  };
  const Case cases[] = {
      {0, 99, 100, true},    {0, 0, 1e-9, true},  // exactly the smallest change that counts
      {0, 0, -1e-9, false},   // a change of 1e-9 downwards is in the better direction
      {0, 0, 0.5e-9, false},  // below 1e-9: deviation 0
      {0, 100, 100, false},  {5e-10, 100, 101, true},  // scale 7.4e-10 is still collapsed
  };
  for (const auto& c : cases) {
    Recognizer recognizer = WithWindow("cpu", Bucket{25, c.centre, c.mad});
    const auto findings = recognizer.observe({{"cpu", c.value}}, kThursdayMidnight);
    if (!c.finding) {
      EXPECT_TRUE(findings.empty()) << c.value;
    } else {
      ASSERT_EQ(findings.size(), 1u) << c.value;
      EXPECT_EQ(findings[0].deviation, 4.5);
      EXPECT_EQ(findings[0].severity, "warn");
    }
  }
  // With a stored threshold of 2, the collapsed deviation is critical.
  Recognizer strict = WithWindow("cpu", Bucket{25, 1, 0}, true, 2.0);
  const auto findings = strict.observe({{"cpu", 2}}, kThursdayMidnight);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].severity, "critical");
}

TEST(RecognizerTest, OnlyTheWorseDirectionIsReported) {
  // Higher is worse: far below gives nothing, but the window still learns.
  Recognizer higher = WithWindow("cpu", Bucket{20, 50, 1});
  EXPECT_TRUE(higher.observe({{"cpu", -1000}}, kThursdayMidnight).empty());
  EXPECT_EQ(WindowZero(higher, "cpu").count, 21u);

  // Lower is worse (set in the stored state): only values below are reported.
  Recognizer lower = WithWindow("free", Bucket{20, 50, 1}, false);
  EXPECT_TRUE(lower.observe({{"free", 1000}}, kThursdayMidnight).empty());
  Recognizer lower_again = WithWindow("free", Bucket{20, 50, 1}, false);
  const auto findings = lower_again.observe({{"free", 10}}, kThursdayMidnight);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].reason,
            "free is 10.00, 27.0x the usual deviation below this machine's normal of 50.00 for "
            "this time of week");
  EXPECT_EQ(findings[0].severity, "critical");
}

TEST(RecognizerTest, ExampleSentence) {
  EXPECT_EQ(FindingReason("cpu", 97.25, 5.3, true, 12.4),
            "cpu is 97.25, 5.3x the usual deviation above this machine's normal of 12.40 for "
            "this time of week");
  // The same sentence from a window: centre 12.4, mad 10.8 gives 84.85 / 16.01208.
  Recognizer recognizer = WithWindow("cpu", Bucket{40, 12.4, 10.8});
  const UnixMillis monday_noon = 4 * kDay + 12 * kHour;
  recognizer.signals.at("cpu").buckets[3] = recognizer.signals.at("cpu").buckets[0];
  const auto findings = recognizer.observe({{"cpu", 97.25}}, monday_noon);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].bucket, 3u);
  EXPECT_EQ(findings[0].expected, 12.4);
  EXPECT_EQ(findings[0].severity, "warn");
  EXPECT_EQ(findings[0].reason,
            "cpu is 97.25, 5.3x the usual deviation above this machine's normal of 12.40 for "
            "this time of week");
}

TEST(RecognizerTest, ReasonRoundsExactBinaryValuesHalfToEven) {
  // Ties only occur for values exact in binary; like printf, they go to even.
  EXPECT_EQ(FindingReason("x", 0.125, 3.25, true, 0.375),
            "x is 0.12, 3.2x the usual deviation above this machine's normal of 0.38 for this "
            "time of week");
  EXPECT_EQ(FindingReason("x", -0.004, 1e20, false, 2.675),
            "x is -0.00, 100000000000000000000.0x the usual deviation below this machine's "
            "normal of 2.67 for this time of week");
}

TEST(RecognizerTest, SeveralSignalsInOneCycle) {
  Recognizer recognizer = WithWindow("cpu", Bucket{20, 10, 1});
  recognizer.signals.emplace("memory_pct", recognizer.signals.at("cpu"));
  recognizer.signals.at("memory_pct").name = "memory_pct";
  const auto findings = recognizer.observe({{"cpu", 90}, {"memory_pct", 11}, {"disk_used_pct", 70}},
                                           kThursdayMidnight);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].signal, "cpu");
  EXPECT_EQ(recognizer.signals.size(), 3u);
}

TEST(RecognizerTest, StateBytes) {
  Recognizer recognizer;
  EXPECT_EQ(recognizer_state_bytes(recognizer), 0u);
  for (int i = 0; i < 12; ++i) recognizer.observe({{"s" + std::to_string(i), 1}}, 0);
  EXPECT_EQ(recognizer_state_bytes(recognizer), 4032u);
  EXPECT_EQ(StateBytesForTrackers(12'782'640), 4'294'967'040u);
  EXPECT_EQ(StateBytesForTrackers(12'782'641), 4'294'967'295u);
  EXPECT_EQ(StateBytesForTrackers(std::numeric_limits<std::size_t>::max()), 4'294'967'295u);
}

}  // namespace
}  // namespace quenlow
