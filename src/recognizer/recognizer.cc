#include "recognizer/recognizer.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace quenlow {
namespace {

constexpr std::uint32_t kWarmUpObservations = 20;
// Scales a mean absolute deviation to a standard-deviation-like spread.
constexpr double kMadScale = 1.4826;
// Below this spread a window counts as collapsed.
constexpr double kCollapsedScale = 1e-9;
// Deviation reported for any change of a collapsed window.
constexpr double kCollapsedDeviation = 4.5;

constexpr std::int64_t kMillisPerDay = 86'400'000;

// Floor division and a remainder in [0, divisor): times before the epoch
// still land in a real window instead of a negative index.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}
std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

double Deviation(const Bucket& bucket, double value) {
  if (bucket.count < kWarmUpObservations) return 0;
  const double distance = std::fabs(value - bucket.centre);
  const double scale = bucket.mad * kMadScale;
  if (scale < kCollapsedScale) return distance < kCollapsedScale ? 0 : kCollapsedDeviation;
  return distance / scale;
}

void Update(Bucket& bucket, double alpha, double value) {
  const std::uint32_t n = bucket.count;
  if (n == 0) {
    bucket.centre = value;
    bucket.mad = 0;
  } else {
    // A plain running mean while 1/(n+1) is above alpha, then an
    // exponential average with rate alpha.
    double rate = std::fmax(alpha, 1.0 / (static_cast<double>(n) + 1.0));
    if (std::isnan(rate)) rate = alpha;
    const double diff = value - bucket.centre;
    bucket.centre = bucket.centre + rate * diff;
    bucket.mad = bucket.mad + rate * (std::fabs(diff) - bucket.mad);
  }
  // Saturates: a wrapped count would restart the warm-up of a mature window.
  if (n != std::numeric_limits<std::uint32_t>::max()) bucket.count = n + 1;
}

void AppendFixed(std::string& out, double value, int decimals) {
  char buffer[400];  // the largest double has 309 integer digits
  auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals);
  out.append(buffer, result.ptr);
}

}  // namespace

std::uint32_t TimeOfWeekBucket(UnixMillis t) {
  const std::int64_t day = FloorDiv(t, kMillisPerDay);
  const std::int64_t weekday = FloorMod(day + 3, 7);  // Monday is 0
  const std::int64_t hour = FloorMod(FloorDiv(t, 1000), 86'400) / 3'600;
  std::int64_t bucket = hour / 4;
  if (weekday == 5 || weekday == 6) bucket += 6;
  return static_cast<std::uint32_t>(bucket);
}

std::string FindingReason(const std::string& name, double value, double deviation, bool above,
                          double expected) {
  std::string text = name;
  text.append(" is ");
  AppendFixed(text, value, 2);
  text.append(", ");
  AppendFixed(text, deviation, 1);
  text.append("x the usual deviation ");
  text.append(above ? "above" : "below");
  text.append(" this machine's normal of ");
  AppendFixed(text, expected, 2);
  text.append(" for this time of week");
  return text;
}

std::vector<Finding> Recognizer::observe(const SignalMap& signal_values, UnixMillis now) {
  std::vector<Finding> findings;
  const std::uint32_t bucket_index = TimeOfWeekBucket(now);
  for (const auto& [name, value] : signal_values) {
    if (!std::isfinite(value)) continue;
    auto it = signals.find(name);
    if (it == signals.end()) {
      SignalTracker fresh;
      fresh.name = name;
      it = signals.emplace(name, std::move(fresh)).first;
    }
    SignalTracker& tracker = it->second;
    Bucket& bucket = tracker.buckets[bucket_index];
    const double mu = bucket.centre;
    const double d = Deviation(bucket, value);
    Update(bucket, tracker.alpha, value);

    if (d < tracker.threshold) continue;
    if (tracker.higher_is_worse ? mu > value : value > mu) continue;

    const bool above = value > mu;
    Finding finding;
    finding.signal = name;
    finding.value = value;
    finding.expected = mu;
    finding.deviation = d;
    finding.severity = d >= 2 * tracker.threshold ? "critical" : "warn";
    finding.bucket = bucket_index;
    finding.reason = FindingReason(name, value, d, above, mu);
    findings.push_back(std::move(finding));
  }
  return findings;
}

std::uint32_t StateBytesForTrackers(std::size_t trackers) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (trackers > kMax / kRecognizerBytesPerTracker) return static_cast<std::uint32_t>(kMax);
  return static_cast<std::uint32_t>(trackers * kRecognizerBytesPerTracker);
}

std::uint32_t recognizer_state_bytes(const Recognizer& recognizer) {
  return StateBytesForTrackers(recognizer.signals.size());
}

}  // namespace quenlow
