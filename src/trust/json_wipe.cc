/*
 * Walks a JSON value with an explicit stack of node pointers, wiping strings in place.
 */
#include "trust/json_wipe.h"

#include <vector>

#include "base/secret.h"

namespace quenlow {

void WipeJsonStrings(nlohmann::json& value) {
  std::vector<nlohmann::json*> pending = {&value};
  while (!pending.empty()) {
    nlohmann::json* node = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      WipeString(node->get_ref<std::string&>());
    } else if (node->is_object() || node->is_array()) {
      for (auto& child : *node) pending.push_back(&child);
    }
  }
  // Frees the tree only after the walk, since `pending` points into it.
  value = nullptr;
}

}  // namespace quenlow
