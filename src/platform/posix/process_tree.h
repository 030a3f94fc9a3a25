#pragma once

// Ending a child's whole tree on Linux. A process group is not enough: a
// descendant may move to another group or session and would then outlive a
// kill of the group. These helpers follow parent links in /proc instead.

#include <sys/types.h>

#include <vector>

namespace quenlow::posix {

// Stops every descendant of `root` (SIGSTOP, round after round, so that
// nothing keeps starting new ones while the tree is read) and then kills
// them all. A stopped parent cannot reap, so a member that ends meanwhile
// stays a zombie and its pid cannot be taken by another process before its
// SIGKILL arrives. `root` itself is neither stopped nor killed here.
void KillDescendants(pid_t root);

// The children of this process as /proc shows them now.
struct OwnChild {
  pid_t pid;
  bool zombie;
};
std::vector<OwnChild> OwnChildren();

}  // namespace quenlow::posix
