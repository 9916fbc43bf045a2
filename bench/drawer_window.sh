#!/usr/bin/env bash
# The window under a peer's offers: two real programs in the lab (tests/lab, root), B paired
# with A and holding files it offers A on every connect, as a real peer does.
#   offers [N]    A with its GTK window on an Xvfb of its own, B offers N files (3,000): CPU of
#                 A's main thread, of A and of its page's WebKit processes in the 60 s after
#                 the offers begin, then with the records held and the session idle
#   deletes [N]   A with its window, the scripted peer (tests/lab/labpeer.py) paired with A
#                 floods A with FileDeletes for 20 s (after offering N files, none by
#                 default): A and its page while it lasts and in the 40 s after
#   unpaired [N]  A with its window and N files of its own (3,000); 4 unpaired hosts open QUIC
#                 connections to A:24816 as fast as they can for 20 s while B (paired) dials A
#   page [N]      the page in Chromium against A's headless shell, B offers N files (10,000):
#                 the page's round trips, A's CPU and the bridge requests still waiting
#   listing [N]   get_cached_transfers with N records (10,000) over the headless bridge
# With no case, all five. MARLUNE_BINARY runs another build (e.g. an older one); CPU_SECONDS
# sets the 60 s windows; SHOTS is where A's screenshots go (default /tmp). On a machine busy with
# other work, MARLUNE_BENCH_NICE=-15 runs the bench in a session of its own (a scheduler
# autogroup: nice alone does not weigh against other sessions) at that priority, so that the
# figures show what the programs ask for rather than what was left for them.
# Usage: bench/drawer_window.sh [offers|deletes|unpaired|page|listing] [N]
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "drawer_window: the lab's network namespaces need root"; exit 77; }
if [ -n "${MARLUNE_BENCH_NICE:-}" ]; then
  if [ -z "${MARLUNE_BENCH_SESSION:-}" ]; then
    exec env MARLUNE_BENCH_SESSION=1 setsid -w "$0" "$@"
  fi
  echo "$MARLUNE_BENCH_NICE" >/proc/self/autogroup
  renice -n "$MARLUNE_BENCH_NICE" -p $$ >/dev/null
fi
if [ -z "${MARLUNE_BINARY:-}" ]; then
  cmake --build build --target marlune marlune_lab_xping marlune_lab_peer >/dev/null
  export MARLUNE_BINARY=$(pwd)/build/marlune
fi
export MARLUNE_LAB_TOOLS=${MARLUNE_LAB_TOOLS:-$(pwd)/build/tests/lab}
export PYTHONDONTWRITEBYTECODE=1
echo "program: $MARLUNE_BINARY; priority: $(cat /proc/self/autogroup) nice $(nice); $(uptime)"
run() {
  case "$1" in
    page) shift; node bench/drawer_page.mjs "$@" ;;
    offers | deletes | unpaired | listing) python3 bench/drawer_lab.py "$@" ;;
    *) echo "no such case: $1" >&2; return 2 ;;
  esac
}
if [ $# -eq 0 ]; then
  for c in offers deletes unpaired page listing; do run "$c"; done
else
  run "$@"
fi
