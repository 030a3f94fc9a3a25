/*
 * Holds a map of signal trackers with twelve buckets each and turns it into JSON and back.
 * WriteRecognizer streams the nested objects to a JsonWriter; ReadRecognizer checks members before
 * taking them and returns an error at the first mismatch, so a caller gets a whole Recognizer or
 * none. The two must agree on member names and on the bucket count.
 */
#pragma once

// Stand-in for the recognizer's record and codec until that area lands.

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json_writer.h"
#include "base/result.h"

namespace quenlow {

struct Bucket {
  std::uint32_t count = 0;
  double centre = 0;
  double mad = 0;
  // Doubles compare by value, so a NaN in either field makes a bucket unequal even to itself.
  friend bool operator==(const Bucket&, const Bucket&) = default;
};

struct SignalTracker {
  std::string name;
  double threshold = 3.5;
  double alpha = 0.05;
  bool higher_is_worse = true;
  std::array<Bucket, 12> buckets{};
  friend bool operator==(const SignalTracker&, const SignalTracker&) = default;
};

struct Recognizer {
  std::map<std::string, SignalTracker> signals;
  friend bool operator==(const Recognizer&, const Recognizer&) = default;
};

inline void WriteRecognizer(const Recognizer& r, JsonWriter& w) {
  w.BeginObject();
  w.Key("signals");
  w.BeginObject();
  // The map iterates in ascending key order, so the order of insertion does not show in the
  // output.
  for (const auto& [name, t] : r.signals) {
    w.Key(name);
    w.BeginObject();
    w.Key("name");
    w.String(t.name);
    w.Key("threshold");
    w.Double(t.threshold);
    w.Key("alpha");
    w.Double(t.alpha);
    w.Key("higher_is_worse");
    w.Bool(t.higher_is_worse);
    w.Key("buckets");
    w.BeginArray();
    for (const auto& b : t.buckets) {
      w.BeginObject();
      w.Key("count");
      w.Uint(b.count);
      w.Key("centre");
      w.Double(b.centre);
      w.Key("mad");
      w.Double(b.mad);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

inline Result<Recognizer> ReadRecognizer(const nlohmann::json& j) {
  if (!j.is_object()) return Err("recognizer: expected an object");
  auto signals = j.find("signals");
  if (signals == j.end() || !signals->is_object()) return Err("recognizer: bad signals");
  Recognizer r;
  for (const auto& [name, tj] : signals->items()) {
    if (!tj.is_object()) return Err("tracker: expected an object");
    SignalTracker t;
    // Presence is settled first, because operator[] on a const JSON object requires the key to
    // exist.
    for (const char* key : {"name", "threshold", "alpha", "higher_is_worse", "buckets"}) {
      if (!tj.contains(key)) return Err("tracker: missing member");
    }
    if (!tj["name"].is_string() || !tj["threshold"].is_number() || !tj["alpha"].is_number() ||
        !tj["higher_is_worse"].is_boolean() || !tj["buckets"].is_array() ||
        tj["buckets"].size() != 12) {
      return Err("tracker: bad member");
    }
    t.name = tj["name"].get<std::string>();
    t.threshold = tj["threshold"].get<double>();
    t.alpha = tj["alpha"].get<double>();
    t.higher_is_worse = tj["higher_is_worse"].get<bool>();
    for (std::size_t i = 0; i < 12; ++i) {
      const auto& bj = tj["buckets"][i];
      // A count must be stored as an unsigned integer, so -1 and 3.0 are refused. The range test
      // precedes the narrowing cast: 4294967295 passes, while 4294967296 is an error instead of
      // becoming 0.
      if (!bj.is_object() || !bj.contains("count") || !bj["count"].is_number_unsigned() ||
          bj["count"].get<std::uint64_t>() > 0xFFFFFFFFu || !bj.contains("centre") ||
          !bj["centre"].is_number() || !bj.contains("mad") || !bj["mad"].is_number()) {
        return Err("bucket: bad member");
      }
      t.buckets[i] = {static_cast<std::uint32_t>(bj["count"].get<std::uint64_t>()),
                      bj["centre"].get<double>(), bj["mad"].get<double>()};
    }
    r.signals[name] = std::move(t);
  }
  return r;
}

}  // namespace quenlow
