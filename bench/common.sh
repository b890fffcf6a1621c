# SPDX-License-Identifier: MIT
# What the benchmark's scripts share. Sourced, once $root is the project's
# folder.

# The script's usage lines (its comment lines that begin "#   bash "), then
# status 2.
usage() {
  sed -n 's/^#   bash /usage: bash /p' "$0" >&2
  exit 2
}

# The processes a script started: end_started ends them and waits for each,
# as the script's EXIT trap.
started=()
end_started() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  started=()
}

# configure FOLDER ON|OFF TARGET...: an optimised tree in FOLDER, configured
# the first time with polling on or off, then the targets built.
configure() {
  local folder=$1 poll=$2
  shift 2
  if [ ! -f "$folder/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$folder" -DCMAKE_BUILD_TYPE=Release -DVYRTCP_BUILD_TESTS=OFF -DVYRTCP_POLL="$poll" >/dev/null 2>&1
  fi
  cmake --build "$folder" --target "$@" -j 8 >/dev/null
}
