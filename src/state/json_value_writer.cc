/*
 * Walks a JSON tree depth first and feeds it to a JsonWriter, keeping the open containers in a
 * vector instead of on the call stack. Each turn of the loop opens or writes the value at hand, if
 * there is one, then closes the innermost container or steps to its next child. Scalars go to
 * WriteScalar, which picks the writer call by the stored type.
 */
#include "state/json_value_writer.h"

#include <vector>

namespace quenlow {
namespace {

using Json = nlohmann::json;

void WriteScalar(const Json& value, JsonWriter& out) {
  switch (value.type()) {
    case Json::value_t::string:
      out.String(value.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      out.Bool(value.get<bool>());
      break;
    case Json::value_t::number_integer:
      out.Int(value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out.Uint(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      out.Double(value.get<double>());
      break;
    default:  // null, and the binary kind no JSON text can produce
      out.Null();
      break;
  }
}

}  // namespace

void WriteJsonValue(const Json& value, JsonWriter& out) {
  struct Frame {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Frame> stack;
  const Json* current = &value;
  for (;;) {
    if (current != nullptr) {
      if (current->is_object()) {
        out.BeginObject();
        stack.push_back({current, current->cbegin()});
      } else if (current->is_array()) {
        out.BeginArray();
        stack.push_back({current, current->cbegin()});
      } else {
        WriteScalar(*current, out);
      }
      current = nullptr;
    }
    if (stack.empty()) return;
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) {
        out.EndObject();
      } else {
        out.EndArray();
      }
      stack.pop_back();
      continue;
    }
    if (top.container->is_object()) out.Key(top.next.key());
    current = &*top.next;
    // The iterator moves on before the child is handled, so the frame is already right when the
    // child itself is closed. For [[1],2] the outer frame points at 2 while [1] is being written.
    ++top.next;
  }
}

}  // namespace quenlow
