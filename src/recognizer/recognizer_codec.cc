#include "recognizer/recognizer_codec.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace quenlow {
namespace {

using Json = nlohmann::json;

void WriteBucket(const Bucket& bucket, JsonWriter& writer) {
  writer.BeginObject();
  writer.Key("count");
  writer.Uint(bucket.count);
  writer.Key("centre");
  writer.Double(bucket.centre);
  writer.Key("mad");
  writer.Double(bucket.mad);
  writer.EndObject();
}

void WriteTracker(const SignalTracker& tracker, JsonWriter& writer) {
  writer.BeginObject();
  writer.Key("name");
  writer.String(tracker.name);
  writer.Key("threshold");
  writer.Double(tracker.threshold);
  writer.Key("alpha");
  writer.Double(tracker.alpha);
  writer.Key("higher_is_worse");
  writer.Bool(tracker.higher_is_worse);
  writer.Key("buckets");
  writer.BeginArray();
  for (const Bucket& bucket : tracker.buckets) WriteBucket(bucket, writer);
  writer.EndArray();
  writer.EndObject();
}

Result<const Json*> Member(const Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) return Err("missing member " + std::string(name));
  return &*it;
}

Result<double> ReadFinite(const Json& object, std::string_view name) {
  ASSIGN_OR_RETURN(const Json* member, Member(object, name));
  if (!member->is_number()) return Err(std::string(name) + " must be a number");
  const double value = member->get<double>();
  if (!std::isfinite(value)) return Err(std::string(name) + " must be a finite number");
  return value;
}

Result<std::uint32_t> ReadCount(const Json& object) {
  ASSIGN_OR_RETURN(const Json* member, Member(object, "count"));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  bool fits = false;
  std::uint64_t count = 0;
  if (member->is_number_unsigned()) {
    count = member->get<std::uint64_t>();
    fits = count <= kMax;
  } else if (member->is_number_integer()) {
    const std::int64_t signed_count = member->get<std::int64_t>();
    fits = signed_count >= 0 && static_cast<std::uint64_t>(signed_count) <= kMax;
    count = static_cast<std::uint64_t>(signed_count);
  }
  if (!fits) return Err("count must be an unsigned integer of at most 4294967295");
  return static_cast<std::uint32_t>(count);
}

Result<Bucket> ReadBucket(const Json& value) {
  if (!value.is_object()) return Err("must be an object");
  Bucket bucket;
  ASSIGN_OR_RETURN(bucket.count, ReadCount(value));
  ASSIGN_OR_RETURN(bucket.centre, ReadFinite(value, "centre"));
  ASSIGN_OR_RETURN(bucket.mad, ReadFinite(value, "mad"));
  return bucket;
}

Result<SignalTracker> ReadTracker(const Json& value) {
  if (!value.is_object()) return Err("must be an object");
  SignalTracker tracker;
  ASSIGN_OR_RETURN(const Json* name, Member(value, "name"));
  if (!name->is_string()) return Err("name must be a string");
  tracker.name = name->get<std::string>();
  ASSIGN_OR_RETURN(tracker.threshold, ReadFinite(value, "threshold"));
  ASSIGN_OR_RETURN(tracker.alpha, ReadFinite(value, "alpha"));
  ASSIGN_OR_RETURN(const Json* direction, Member(value, "higher_is_worse"));
  if (!direction->is_boolean()) return Err("higher_is_worse must be a boolean");
  tracker.higher_is_worse = direction->get<bool>();
  ASSIGN_OR_RETURN(const Json* buckets, Member(value, "buckets"));
  if (!buckets->is_array()) return Err("buckets must be an array");
  if (buckets->size() != kTimeOfWeekBuckets) {
    return Err("buckets must hold 12 elements, found " + std::to_string(buckets->size()));
  }
  for (std::size_t i = 0; i < kTimeOfWeekBuckets; ++i) {
    ASSIGN_OR_RETURN_WRAP(tracker.buckets[i], ReadBucket((*buckets)[i]),
                          "bucket " + std::to_string(i));
  }
  return tracker;
}

}  // namespace

void WriteRecognizer(const Recognizer& recognizer, JsonWriter& writer) {
  writer.BeginObject();
  writer.Key("signals");
  writer.BeginObject();
  for (const auto& [name, tracker] : recognizer.signals) {
    writer.Key(name);
    WriteTracker(tracker, writer);
  }
  writer.EndObject();
  writer.EndObject();
}

Result<Recognizer> ReadRecognizer(const Json& value) {
  if (!value.is_object()) return Err("recognizer must be an object");
  auto signals = value.find("signals");
  if (signals == value.end()) return Err("recognizer: missing member signals");
  if (!signals->is_object()) return Err("recognizer: signals must be an object");
  Recognizer recognizer;
  for (const auto& [name, tracker_value] : signals->items()) {
    ASSIGN_OR_RETURN_WRAP(SignalTracker tracker, ReadTracker(tracker_value),
                          "recognizer: signal " + name);
    recognizer.signals.insert_or_assign(name, std::move(tracker));
  }
  return recognizer;
}

Json FindingToJson(const Finding& finding) {
  Json body = Json::object();
  body["bucket"] = finding.bucket;
  body["deviation"] = finding.deviation;
  body["expected"] = finding.expected;
  body["reason"] = finding.reason;
  body["severity"] = finding.severity;
  body["signal"] = finding.signal;
  body["value"] = finding.value;
  return body;
}

}  // namespace quenlow
