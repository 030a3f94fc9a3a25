#pragma once

// What the strict reader builds of a document. By default it builds the whole
// value. A record builds only the members it names, each by its own shape;
// any other member is read and checked like the rest of the document, then
// dropped without ever being built, so padding of unknown members costs no
// memory. A list or a map gives one shape to all of its elements and, given a
// sink, hands each element over as soon as it is complete instead of keeping
// it, so a large document never exists as one tree.
//
// A shape says what to build, never what is valid: where a value has another
// JSON type than its shape expects, a container is kept empty and a scalar as
// it is, and the caller's own type check reports it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quenlow {

class JsonShape {
 public:
  enum class Kind : std::uint8_t { kWhole, kScalar, kRecord, kList, kMap };
  enum class Repeats : std::uint8_t { kRefused, kLaterWins };

  // Receives a complete element of a list (`name` empty) or member of a map,
  // with its position among its siblings. An error ends the read with that
  // error, unchanged.
  using Sink =
      std::function<Status(std::string_view name, std::size_t index, nlohmann::json& element)>;

  // The whole value, whatever it holds.
  JsonShape() = default;
  // A string, number, boolean or null.
  static JsonShape Scalar();
  // An object; only the named members are built. The names must outlive
  // the shape (string literals).
  static JsonShape Record(std::vector<std::pair<std::string_view, JsonShape>> members);
  // An array whose every element has `element`'s shape.
  static JsonShape List(JsonShape element, Sink sink = nullptr);
  // An object whose every member value has `element`'s shape. With
  // kLaterWins a repeated name is not an error (the sink sees both members).
  static JsonShape Map(JsonShape element, Sink sink = nullptr, Repeats repeats = Repeats::kRefused);

  Kind kind() const { return kind_; }
  // kRecord: the shape of member `name`, or nullptr when it is not built.
  const JsonShape* Member(std::string_view name) const;
  // kList, kMap.
  const JsonShape& element() const { return *element_; }
  const Sink& sink() const { return sink_; }
  Repeats repeats() const { return repeats_; }

 private:
  Kind kind_ = Kind::kWhole;
  Repeats repeats_ = Repeats::kRefused;
  std::vector<std::pair<std::string_view, JsonShape>> members_;
  std::shared_ptr<const JsonShape> element_;
  Sink sink_;
};

}  // namespace quenlow
