#!/usr/bin/env bash
# Builds the agent and shows its command line.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target quenlow-agent
build/release/src/main/quenlow-agent help
