/*
 * Builds the shapes that steer a JSON read; a factory starts from the default whole-value shape
 * and sets only the fields its kind uses, so element() is valid only on a list or map.
 */
#include "trust/json_shape.h"

namespace quenlow {

JsonShape JsonShape::Scalar() {
  JsonShape shape;
  shape.kind_ = Kind::kScalar;
  return shape;
}

JsonShape JsonShape::Record(std::vector<std::pair<std::string_view, JsonShape>> members) {
  JsonShape shape;
  shape.kind_ = Kind::kRecord;
  shape.members_ = std::move(members);
  return shape;
}

JsonShape JsonShape::List(JsonShape element, Sink sink) {
  JsonShape shape;
  shape.kind_ = Kind::kList;
  // Held by pointer because a class cannot contain itself by value; copies of this shape share the
  // one immutable element.
  shape.element_ = std::make_shared<const JsonShape>(std::move(element));
  shape.sink_ = std::move(sink);
  return shape;
}

JsonShape JsonShape::Map(JsonShape element, Sink sink, Repeats repeats) {
  JsonShape shape;
  shape.kind_ = Kind::kMap;
  shape.element_ = std::make_shared<const JsonShape>(std::move(element));
  shape.sink_ = std::move(sink);
  shape.repeats_ = repeats;
  return shape;
}

const JsonShape* JsonShape::Member(std::string_view name) const {
  // Linear search: of two equal names the first wins.
  for (const auto& [member, shape] : members_) {
    if (member == name) return &shape;
  }
  return nullptr;
}

}  // namespace quenlow
