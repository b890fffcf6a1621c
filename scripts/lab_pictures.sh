#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Remakes the two pictures of vyrtcp-lab in the README: its ladder as a
# terminal shows it (run under tmux, the screen turned into SVG, then PNG)
# and the SVG drawing of the same run. Needs tmux and rsvg-convert
# (librsvg2-bin); the lab comes from build/default, or VYRTCP_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${VYRTCP_BUILD_DIR:-build/default}
lab=${build_dir}/vyrtcp-lab
[ -x "${lab}" ] || { echo "no ${lab}: build it first" >&2; exit 1; }
mkdir -p docs
work=$(mktemp -d)
socket=vyrtcp-lab-pictures-$$
cleanup() {
  tmux -L "${socket}" kill-server 2>/dev/null || true
  rm -rf "${work}"
}
trap cleanup EXIT

run="${lab} --messages 4 --drop client:3,server:5 --seed 7 --timeout 50 --svg docs/lab-run.svg --events docs/lab-run.jsonl"
tmux -L "${socket}" new-session -d -x 80 -y 36 "TERM=xterm-256color ${run}; echo; touch ${work}/done; sleep 600"
for _ in $(seq 100); do
  [ -e "${work}/done" ] && break
  sleep 0.1
done
tmux -L "${socket}" capture-pane -p -e -t 0 >"${work}/screen.txt"
python3 scripts/ansi_to_svg.py <"${work}/screen.txt" >"${work}/screen.svg"
rsvg-convert -o docs/lab-terminal.png "${work}/screen.svg"
echo "docs/lab-terminal.png and docs/lab-run.svg"
