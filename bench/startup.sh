#!/usr/bin/env bash
# Start-up, stage by stage: five starts of the GTK shell under Xvfb and five headless starts
# opened by Debian's Chromium, each with an empty HOME in a network namespace of its own (root).
# Prints each "[PERF]" stage's median from the spawn and from the program's first instruction,
# the loader's share between the two, and the targets, with the machine's load before and after.
# Usage: bench/startup.sh [path of the marlune binary]
#   STARTS=n sets the number of starts per shell; STARTUP_SHELLS=gtk or headless runs one shell.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "startup bench: the network namespaces need root"; exit 77; }
[ -d frontend/node_modules/playwright-core ] || { echo "startup bench: run scripts/setup first"; exit 1; }
exec node bench/startup.mjs "${1:-$(pwd)/build/marlune}"
