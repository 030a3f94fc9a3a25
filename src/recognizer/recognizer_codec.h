#pragma once

// The stored form of the recognizer inside the agent state, and the JSON body
// of a finding.
//
// Stored form: {"signals":{"<name>":{"name":..,"threshold":..,"alpha":..,
// "higher_is_worse":..,"buckets":[{"count":..,"centre":..,"mad":..} x 12]}}}.

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/result.h"
#include "recognizer/recognizer.h"

namespace quenlow {

// Appends the recognizer object {"signals":{...}} in declared member order
// (name, threshold, alpha, higher_is_worse, buckets[count, centre, mad]) to
// `writer`. The signals map has no defined order.
void WriteRecognizer(const Recognizer& recognizer, JsonWriter& writer);

// Reads the recognizer object back:
// - `signals` is required; other members of the recognizer object are ignored;
// - in a tracker all five members are required and unknown ones ignored;
// - `buckets` holds exactly 12 elements;
// - in a bucket `count` is a non-negative integer that fits 32 bits, `centre`
//   and `mad` are numbers of any kind (the writer prints 50.0 as 50); all
//   three are required;
// - every floating member must be finite (JSON text cannot carry anything
//   else; a number that overflowed while parsing would poison the window).
// Repeated members cannot reach this function: the document parser rejects
// them, except in `signals`, where it keeps the later tracker of a name.
// Strings are moved out of `value` (pass it with std::move to avoid a copy).
Result<Recognizer> ReadRecognizer(nlohmann::json value);

// The finding as an event body: an object whose members are held in
// ascending byte order of their names.
nlohmann::json FindingToJson(const Finding& finding);

}  // namespace quenlow
