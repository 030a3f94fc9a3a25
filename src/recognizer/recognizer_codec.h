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
#include "trust/json_shape.h"

namespace quenlow {

// Appends the recognizer object {"signals":{...}} in declared member order
// (name, threshold, alpha, higher_is_worse, buckets[count, centre, mad]) to
// `writer`. The signals map has no defined order. The reader demands finite
// numbers, so a floating member that is not finite makes the writer's text
// unreadable (JsonWriter::CheckReadable).
void WriteRecognizer(const Recognizer& recognizer, JsonWriter& writer);

// Reads the recognizer object back:
// - `signals` is required; other members of the recognizer object are ignored;
// - in a tracker all five members are required and unknown ones ignored;
// - `buckets` holds exactly 12 elements;
// - in a bucket `count` is a non-negative integer that fits 32 bits, `centre`
//   and `mad` are numbers of any kind (earlier writers printed 50.0 as 50);
//   all three are required;
// - every floating member must be finite (JSON text cannot carry anything
//   else; a number that overflowed while parsing would poison the window).
// Repeated members cannot reach this function: the document parser rejects
// them, except in `signals`, where it keeps the later tracker of a name.
// Strings are moved out of `value` (pass it with std::move to avoid a copy).
Result<Recognizer> ReadRecognizer(nlohmann::json value);

// The shape in which the strict reader builds the recognizer object: only
// the members above, and each tracker of `signals` is read into `into` as
// soon as it is complete (a name given twice: the later tracker wins)
// instead of staying in the tree. ReadRecognizer on what remains of the
// value then checks the rest and finds no signal left to add.
JsonShape RecognizerShape(Recognizer& into);

// The finding as an event body: an object whose members are held in
// ascending byte order of their names.
nlohmann::json FindingToJson(const Finding& finding);

}  // namespace quenlow
