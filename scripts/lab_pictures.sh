#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Remakes the pictures of vyrtcp-lab in the documents: its ladder as a terminal
# shows it (run under tmux, the screen turned into SVG, then PNG), the SVG
# drawing of the same run, the drawing of each lesson (docs/lesson-NAME.svg),
# and the page of a run at 1024x768 in a headless
# chromium (the browser test takes it). Every record and capture the drawing's
# test reads, drawn and screenshot, goes to a folder with
#     /usr/bin/python3 tests/tools/test_drawing.py build/default/vyrtcp-ladder FOLDER
# Needs tmux, rsvg-convert (librsvg2-bin), chromium, chromium-driver and
# python3-selenium; the lab comes from build/default, or VYRTCP_BUILD_DIR.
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
# A lesson that shows a fault of the channel ends with status 1, on purpose.
lessons=$("${lab}" --lesson list | awk '{print $1}')
for lesson in ${lessons}; do
  "${lab}" --lesson "${lesson}" --svg "docs/lesson-${lesson}.svg" </dev/null >/dev/null || true
done
/usr/bin/python3 tests/tools/test_page.py "${lab}" "$(dirname "${lab}")/vyrtcp-ladder" docs/lab-page.png >"${work}/page.log" 2>&1 ||
  { cat "${work}/page.log" >&2; exit 1; }
# To look at: each SVG as PNG at 1400 px across, as a wall shows it, in
# VYRTCP_LOOK_DIR when it is set.
if [ -n "${VYRTCP_LOOK_DIR:-}" ]; then
  mkdir -p "${VYRTCP_LOOK_DIR}"
  for svg in docs/lab-run.svg docs/lesson-*.svg; do
    rsvg-convert -w 1400 -o "${VYRTCP_LOOK_DIR}/$(basename "${svg}" .svg).png" "${svg}"
  done
fi
echo "docs/lab-terminal.png, docs/lab-run.svg, docs/lab-run.jsonl, docs/lab-page.png and docs/lesson-"{$(echo ${lessons} | tr ' ' ,)}".svg"
