#include "recognizer/recognizer_codec.h"

#include <limits>
#include <string>

#include "trust/json_member_reader.h"

namespace quenlow {
namespace {

using Json = nlohmann::json;

void WriteBucket(const Bucket& bucket, JsonWriter& writer) {
  writer.BeginObject();
  writer.Key("count");
  writer.Uint(bucket.count);
  writer.Key("centre");
  writer.FiniteDouble(bucket.centre);
  writer.Key("mad");
  writer.FiniteDouble(bucket.mad);
  writer.EndObject();
}

void WriteTracker(const SignalTracker& tracker, JsonWriter& writer) {
  writer.BeginObject();
  writer.Key("name");
  writer.String(tracker.name);
  writer.Key("threshold");
  writer.FiniteDouble(tracker.threshold);
  writer.Key("alpha");
  writer.FiniteDouble(tracker.alpha);
  writer.Key("higher_is_worse");
  writer.Bool(tracker.higher_is_worse);
  writer.Key("buckets");
  writer.BeginArray();
  for (const Bucket& bucket : tracker.buckets) WriteBucket(bucket, writer);
  writer.EndArray();
  writer.EndObject();
}

// The tracker and bucket readers leave the place to their callers, who wrap
// their errors ("signal cpu: bucket 4: ...").
Result<JsonMemberReader> OpenUnnamed(Json& value) {
  return JsonMemberReader::Open(value, "", JsonMemberWording::kSentence);
}

Result<Bucket> ReadBucket(Json& value) {
  ASSIGN_OR_RETURN(JsonMemberReader in, OpenUnnamed(value));
  Bucket bucket;
  ASSIGN_OR_RETURN(std::uint64_t count,
                   in.Unsigned("count", std::numeric_limits<std::uint32_t>::max()));
  bucket.count = static_cast<std::uint32_t>(count);
  ASSIGN_OR_RETURN(bucket.centre, in.FiniteNumber("centre"));
  ASSIGN_OR_RETURN(bucket.mad, in.FiniteNumber("mad"));
  return bucket;
}

Result<SignalTracker> ReadTracker(Json& value) {
  ASSIGN_OR_RETURN(JsonMemberReader in, OpenUnnamed(value));
  SignalTracker tracker;
  ASSIGN_OR_RETURN(tracker.name, in.TakeString("name"));
  ASSIGN_OR_RETURN(tracker.threshold, in.FiniteNumber("threshold"));
  ASSIGN_OR_RETURN(tracker.alpha, in.FiniteNumber("alpha"));
  ASSIGN_OR_RETURN(tracker.higher_is_worse, in.Bool("higher_is_worse"));
  ASSIGN_OR_RETURN(Json * buckets, in.RequiredArray("buckets"));
  if (buckets->size() != kTimeOfWeekBuckets) {
    return Err("buckets must hold 12 elements, found " + std::to_string(buckets->size()));
  }
  for (std::size_t i = 0; i < kTimeOfWeekBuckets; ++i) {
    ASSIGN_OR_RETURN_WRAP(tracker.buckets[i], ReadBucket((*buckets)[i]),
                          "bucket " + std::to_string(i));
  }
  return tracker;
}

// The tracker stored under `name` in the signal map.
Status ReadSignalInto(std::string_view name, Json& value, Recognizer& into) {
  std::string place = "recognizer: signal ";
  place.append(name);
  ASSIGN_OR_RETURN_WRAP(SignalTracker tracker, ReadTracker(value), place);
  into.signals.insert_or_assign(std::string(name), std::move(tracker));
  return Ok();
}

// A tracker as the reader builds it: its own members only.
JsonShape TrackerShape() {
  return JsonShape::Record({
      {"name", JsonShape::Scalar()},
      {"threshold", JsonShape::Scalar()},
      {"alpha", JsonShape::Scalar()},
      {"higher_is_worse", JsonShape::Scalar()},
      {"buckets", JsonShape::List(JsonShape::Record({
                      {"count", JsonShape::Scalar()},
                      {"centre", JsonShape::Scalar()},
                      {"mad", JsonShape::Scalar()},
                  }))},
  });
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

Result<Recognizer> ReadRecognizer(Json value) {
  ASSIGN_OR_RETURN(JsonMemberReader in,
                   JsonMemberReader::Open(value, "recognizer", JsonMemberWording::kSentence));
  ASSIGN_OR_RETURN(Json * signals, in.RequiredObject("signals"));
  Recognizer recognizer;
  for (auto it = signals->begin(); it != signals->end(); ++it) {
    RETURN_IF_ERROR(ReadSignalInto(it.key(), it.value(), recognizer));
  }
  return recognizer;
}

JsonShape RecognizerShape(Recognizer& into) {
  return JsonShape::Record({
      {"signals", JsonShape::Map(
                      TrackerShape(),
                      [&into](std::string_view name, std::size_t, Json& tracker) {
                        return ReadSignalInto(name, tracker, into);
                      },
                      JsonShape::Repeats::kLaterWins)},
  });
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
