#pragma once

// The baseline recognizer: learns, per signal and per time-of-week window,
// what is normal for this machine and reports observations that lie unusually
// far from that normal in the worse direction. It keeps no raw history: each
// window holds a count, a running centre and a running mean absolute deviation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/unix_millis.h"

namespace quenlow {

inline constexpr std::size_t kTimeOfWeekBuckets = 12;

// Time-of-week window of a UTC time: 0-5 are the four-hour blocks of Monday to
// Friday, 6-11 the same blocks of Saturday and Sunday.
std::uint32_t TimeOfWeekBucket(UnixMillis t);

struct Bucket {
  std::uint32_t count = 0;
  double centre = 0;  // 0 while count is 0
  double mad = 0;     // mean absolute deviation around the centre; 0 while count is 0

  bool operator==(const Bucket&) const = default;
};

struct SignalTracker {
  static constexpr double kDefaultThreshold = 3.5;
  static constexpr double kDefaultAlpha = 0.05;

  std::string name;
  // Deviation at and above which an observation is unusual.
  double threshold = kDefaultThreshold;
  // Floor of the learning rate.
  double alpha = kDefaultAlpha;
  bool higher_is_worse = true;
  std::array<Bucket, kTimeOfWeekBuckets> buckets{};

  bool operator==(const SignalTracker&) const = default;
};

// One unusual observation. As a JSON value its members are written in
// ascending byte order of their names.
struct Finding {
  std::string signal;
  double value = 0;
  double expected = 0;  // the window's centre before the observation
  double deviation = 0;
  std::string severity;  // "warn" or "critical"
  std::uint32_t bucket = 0;
  std::string reason;

  bool operator==(const Finding&) const = default;
};

// A cycle's signals: name to value.
using SignalMap = std::map<std::string, double>;

struct Recognizer {
  // One tracker per signal name ever observed.
  std::map<std::string, SignalTracker> signals;

  // Folds the cycle's signals into the window of `now` and returns the
  // unusual ones. A value that is not finite is skipped: it would poison the
  // window's centre for good (and the stored form cannot hold it).
  std::vector<Finding> observe(const SignalMap& signal_values, UnixMillis now);

  bool operator==(const Recognizer&) const = default;
};

// Size estimate for the heartbeat: 336 bytes per tracker, saturated at the
// largest 32-bit value.
std::uint32_t recognizer_state_bytes(const Recognizer& recognizer);
// The fixed size the heartbeat and `status` count for one learned signal.
inline constexpr std::uint64_t kRecognizerBytesPerTracker = 336;

std::uint32_t StateBytesForTrackers(std::size_t trackers);

// The reason sentence of a finding, e.g. "cpu is 97.25, 5.3x the usual
// deviation above this machine's normal of 12.40 for this time of week".
std::string FindingReason(const std::string& name, double value, double deviation, bool above,
                          double expected);

}  // namespace quenlow
