#include "recognizer/recognizer_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "trust/strict_json.h"

namespace quenlow {
namespace {

using Json = nlohmann::json;

std::string Encode(const Recognizer& recognizer) {
  JsonWriter writer;
  WriteRecognizer(recognizer, writer);
  return std::string(writer.text().view());
}

Recognizer Sample() {
  Recognizer recognizer;
  SignalTracker cpu;
  cpu.name = "cpu";
  cpu.buckets[0] = {21, 50.5, 0.125};
  cpu.buckets[11] = {1, 50, 0};
  SignalTracker free_space;
  free_space.name = "free \"space\"";
  free_space.threshold = 2;
  free_space.alpha = 0.1;
  free_space.higher_is_worse = false;
  free_space.buckets[3] = {std::numeric_limits<std::uint32_t>::max(), -1e-300, 1e300};
  recognizer.signals.emplace(cpu.name, cpu);
  recognizer.signals.emplace(free_space.name, free_space);
  return recognizer;
}

TEST(RecognizerCodecTest, WritesDeclaredMemberOrder) {
  Recognizer recognizer;
  SignalTracker tracker;
  tracker.name = "cpu";
  tracker.buckets[1] = {2, 50, 0.5};
  recognizer.signals.emplace("cpu", tracker);
  // Floating members are written as floats even when whole (0.0, 50.0).
  std::string empty_bucket = R"({"count":0,"centre":0.0,"mad":0.0})";
  std::string expected = R"({"signals":{"cpu":{"name":"cpu","threshold":3.5,"alpha":0.05,)"
                         R"("higher_is_worse":true,"buckets":[)" +
                         empty_bucket + R"(,{"count":2,"centre":50.0,"mad":0.5})";
  for (int i = 2; i < 12; ++i) expected += "," + empty_bucket;
  expected += "]}}}";
  EXPECT_EQ(Encode(recognizer), expected);
  EXPECT_EQ(Encode(Recognizer{}), R"({"signals":{}})");
}

TEST(RecognizerCodecTest, RoundTrips) {
  const Recognizer recognizer = Sample();
  auto read = ReadRecognizer(Json::parse(Encode(recognizer)));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, recognizer);
}

TEST(RecognizerCodecTest, IgnoresUnknownMembersAndAcceptsIntegerCentres) {
  Json value = Json::parse(Encode(Sample()));
  value["extra"] = Json::array({1, 2});
  value["signals"]["cpu"]["future"] = "x";
  value["signals"]["cpu"]["buckets"][0]["centre"] = 7;  // signed integer
  value["signals"]["cpu"]["buckets"][0]["mad"] = 8u;    // unsigned integer
  value["signals"]["cpu"]["buckets"][0]["count"] = 5;   // non-negative signed integer
  value["signals"]["cpu"]["buckets"][0]["extra"] = nullptr;
  auto read = ReadRecognizer(value);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->signals.at("cpu").buckets[0], (Bucket{5, 7, 8}));
}

TEST(RecognizerCodecTest, LaterTrackerOfARepeatedNameWins) {
  // The document parser keeps the later tracker of a repeated signal name
  // (nlohmann's own parser does the same); the reader takes what it holds.
  Json sample = Json::parse(Encode(Sample()));
  std::string first = sample["signals"]["cpu"].dump();
  sample["signals"]["cpu"]["threshold"] = 9;
  std::string second = sample["signals"]["cpu"].dump();
  auto read =
      ReadRecognizer(Json::parse(R"({"signals":{"cpu":)" + first + R"(,"cpu":)" + second + "}}"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->signals.at("cpu").threshold, 9);
}

TEST(RecognizerCodecTest, ThroughTheStrictReader) {
  // As the state document is read: a repeated signal name keeps the later
  // tracker; a repeated member inside a tracker rejects the document.
  StrictJsonOptions options;
  options.allow_repeated = [](const std::vector<std::string>& path) {
    return path.size() >= 2 && path[path.size() - 2] == "recognizer" && path.back() == "signals";
  };
  Json sample = Json::parse(Encode(Sample()));
  const std::string first = sample["signals"]["cpu"].dump();
  sample["signals"]["cpu"]["alpha"] = 0.5;
  const std::string second = sample["signals"]["cpu"].dump();
  const std::string document =
      R"({"recognizer":{"signals":{"cpu":)" + first + R"(,"cpu":)" + second + "}}}";
  auto parsed = ParseStrictJson(document, options);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  auto read = ReadRecognizer((*parsed)["recognizer"]);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->signals.at("cpu").alpha, 0.5);

  std::string repeated_member = second;
  repeated_member.insert(1, R"("alpha":0.25,)");
  EXPECT_FALSE(
      ParseStrictJson(R"({"recognizer":{"signals":{"cpu":)" + repeated_member + "}}}", options)
          .has_value());

  // Integers written for whole centres arrive as unsigned numbers and read back.
  auto round_trip = ParseStrictJson(Encode(Sample()));
  ASSERT_TRUE(round_trip.has_value());
  auto again = ReadRecognizer(*round_trip);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, Sample());
}

struct BadCase {
  const char* what;
  std::function<void(Json&)> spoil;
};

TEST(RecognizerCodecTest, RejectsWhatBreaksTheReadingRules) {
  const BadCase cases[] = {
      {"not an object", [](Json& v) { v = Json::array(); }},
      {"no signals", [](Json& v) { v.erase("signals"); }},
      {"signals not an object", [](Json& v) { v["signals"] = Json::array(); }},
      {"tracker not an object", [](Json& v) { v["signals"]["cpu"] = 1; }},
      {"no name", [](Json& v) { v["signals"]["cpu"].erase("name"); }},
      {"no threshold", [](Json& v) { v["signals"]["cpu"].erase("threshold"); }},
      {"no alpha", [](Json& v) { v["signals"]["cpu"].erase("alpha"); }},
      {"no direction", [](Json& v) { v["signals"]["cpu"].erase("higher_is_worse"); }},
      {"no buckets", [](Json& v) { v["signals"]["cpu"].erase("buckets"); }},
      {"name not a string", [](Json& v) { v["signals"]["cpu"]["name"] = 3; }},
      {"threshold a string", [](Json& v) { v["signals"]["cpu"]["threshold"] = "3.5"; }},
      {"alpha null", [](Json& v) { v["signals"]["cpu"]["alpha"] = nullptr; }},
      {"direction a number", [](Json& v) { v["signals"]["cpu"]["higher_is_worse"] = 1; }},
      {"buckets an object", [](Json& v) { v["signals"]["cpu"]["buckets"] = Json::object(); }},
      {"11 buckets", [](Json& v) { v["signals"]["cpu"]["buckets"].erase(0); }},
      {"13 buckets",
       [](Json& v) {
         v["signals"]["cpu"]["buckets"].push_back(v["signals"]["cpu"]["buckets"][0]);
       }},
      {"bucket not an object", [](Json& v) { v["signals"]["cpu"]["buckets"][4] = 0; }},
      {"no count", [](Json& v) { v["signals"]["cpu"]["buckets"][4].erase("count"); }},
      {"no centre", [](Json& v) { v["signals"]["cpu"]["buckets"][4].erase("centre"); }},
      {"no mad", [](Json& v) { v["signals"]["cpu"]["buckets"][4].erase("mad"); }},
      {"negative count", [](Json& v) { v["signals"]["cpu"]["buckets"][4]["count"] = -1; }},
      {"count above 32 bits",
       [](Json& v) { v["signals"]["cpu"]["buckets"][4]["count"] = 4294967296u; }},
      {"fractional count", [](Json& v) { v["signals"]["cpu"]["buckets"][4]["count"] = 1.5; }},
      {"float count", [](Json& v) { v["signals"]["cpu"]["buckets"][4]["count"] = 1.0; }},
      {"count a string", [](Json& v) { v["signals"]["cpu"]["buckets"][4]["count"] = "1"; }},
      {"centre a boolean", [](Json& v) { v["signals"]["cpu"]["buckets"][4]["centre"] = true; }},
      {"mad null", [](Json& v) { v["signals"]["cpu"]["buckets"][4]["mad"] = nullptr; }},
      {"centre not finite",
       [](Json& v) {
         v["signals"]["cpu"]["buckets"][4]["centre"] = std::numeric_limits<double>::infinity();
       }},
      {"threshold not a number", [](Json& v) { v["signals"]["cpu"]["threshold"] = std::nan(""); }},
  };
  const Json good = Json::parse(Encode(Sample()));
  ASSERT_TRUE(ReadRecognizer(good).has_value());
  for (const auto& c : cases) {
    Json value = good;
    c.spoil(value);
    auto read = ReadRecognizer(value);
    EXPECT_FALSE(read.has_value()) << c.what;
    if (!read.has_value()) {
      EXPECT_EQ(read.error().rfind("recognizer", 0), 0u) << read.error();
    }
  }
}

TEST(RecognizerCodecTest, ErrorNamesTheSignalAndBucket) {
  Json value = Json::parse(Encode(Sample()));
  value["signals"]["cpu"]["buckets"][4]["count"] = -1;
  auto read = ReadRecognizer(value);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(),
            "recognizer: signal cpu: bucket 4: count must be an unsigned integer of at most "
            "4294967295");
}

TEST(RecognizerCodecTest, CountAtTheLargest32BitValueIsAccepted) {
  Json value = Json::parse(Encode(Sample()));
  value["signals"]["cpu"]["buckets"][4]["count"] = 4294967295u;
  auto read = ReadRecognizer(value);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->signals.at("cpu").buckets[4].count, 4294967295u);
}

TEST(RecognizerCodecTest, FindingBodyHasSortedMembers) {
  Finding finding;
  finding.signal = "cpu";
  finding.value = 50.5;
  finding.expected = 50;
  finding.deviation = 4.5;
  finding.severity = "warn";
  finding.bucket = 7;
  finding.reason = "r";
  EXPECT_EQ(FindingToJson(finding).dump(),
            R"({"bucket":7,"deviation":4.5,"expected":50.0,"reason":"r","severity":"warn",)"
            R"("signal":"cpu","value":50.5})");
  EXPECT_TRUE(FindingToJson(finding)["bucket"].is_number_unsigned());
}

}  // namespace
}  // namespace quenlow
