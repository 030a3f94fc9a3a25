#include "executor/job_verbs.h"

#include <algorithm>

namespace quenlow {

bool IsKnownJobVerb(std::string_view verb) {
  return std::find(kKnownJobVerbs.begin(), kKnownJobVerbs.end(), verb) != kKnownJobVerbs.end();
}

bool IsMutatingJobVerb(std::string_view verb) {
  return std::find(kMutatingJobVerbs.begin(), kMutatingJobVerbs.end(), verb) !=
         kMutatingJobVerbs.end();
}

}  // namespace quenlow
