#!/usr/bin/env bash
# Fails when code outside the platform implementations includes an
# operating-system header: all other code must stay portable.
set -euo pipefail
root=$1
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(unistd\.h|fcntl\.h|sys/[^>]*|windows\.h|winsock2?\.h|ws2tcpip\.h|aclapi\.h|sddl\.h|winsvc\.h|signal\.h|dirent\.h|pthread\.h|dlfcn\.h|poll\.h|termios\.h|pwd\.h|grp\.h|spawn\.h|netinet/[^>]*|arpa/[^>]*|netdb\.h|mntent\.h|io\.h|direct\.h)>'
hits=$(grep -rnE "$pattern" "$root/src" "$root/bench" "$root/fuzz" 2>/dev/null \
  | grep -v -E "^$root/src/platform/(posix|windows)/" || true)
if [[ -n "$hits" ]]; then
  echo "operating-system headers outside src/platform/{posix,windows}:"
  echo "$hits"
  exit 1
fi
echo "no operating-system headers above the platform layer"
