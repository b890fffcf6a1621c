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

# start_server OUT ERR PROGRAM...: the server program started, its output to
# OUT and its errors to ERR, and waited for until it has bound its port (five
# seconds at most); its process id in $server, and in started.
start_server() {
  local out=$1 err=$2 port_hex
  shift 2
  port_hex=$(printf '%04X' 13484)
  "$@" >"$out" 2>"$err" &
  server=$!
  started+=("$server")
  for _ in $(seq 500); do
    grep -q ":$port_hex " /proc/net/udp && return 0
    kill -0 "$server" 2>/dev/null || { echo "$(basename "$0"): the server ended at its start" >&2; exit 1; }
    sleep 0.01
  done
}

# configure FOLDER ON|OFF TARGET...: an optimised tree in FOLDER, configured
# the first time with polling on or off and the options in configure_flags,
# then the targets built.
configure_flags=()
configure() {
  local folder=$1 poll=$2
  shift 2
  if [ ! -f "$folder/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$folder" -DCMAKE_BUILD_TYPE=Release -DVYRTCP_BUILD_TESTS=OFF -DVYRTCP_POLL="$poll" \
      "${configure_flags[@]}" >/dev/null 2>&1
  fi
  cmake --build "$folder" --target "$@" -j 8 >/dev/null
}

# write_inputs FOLDER LINES SIZES: the client's input for each size of the
# comma-separated SIZES, FOLDER/in-SIZE.txt, LINES lines long. Each line as the
# benchmark's: size - 2 characters and the newline (the client adds the NUL).
write_inputs() {
  local folder=$1 lines=$2 size
  for size in ${3//,/ }; do
    awk -v n="$lines" -v len=$((size - 2)) 'BEGIN {
      line = sprintf("%*s", len, ""); gsub(/ /, "x", line)
      for (i = 0; i < n; i++) print line
    }' >"$folder/in-$size.txt"
  done
}

# check_sizes SIZES: each of the comma-separated message sizes from 2 to 1000
# bytes, or the script stops with status 2.
check_sizes() {
  local size
  for size in ${1//,/ }; do
    if [ "$size" -lt 2 ] || [ "$size" -gt 1000 ]; then
      echo "$(basename "$0"): message sizes go from 2 to 1000 bytes" >&2
      exit 2
    fi
  done
}

# make_scratch KEEP: a new scratch folder in $scratch, removed as the script
# exits, or kept and named when KEEP is 1. An interruption exits with 130.
make_scratch() {
  scratch=$(mktemp -d)
  if [ "$1" = 1 ]; then
    trap 'echo "$(basename "$0"): scratch folder kept: $scratch" >&2' EXIT
  else
    trap 'rm -rf "$scratch"' EXIT
  fi
  trap 'exit 130' INT TERM
}

# Whether callgrind can count the programs' instructions.
have_callgrind() {
  command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null
}

# instructions BENCH SERVER CLIENT FOLDER: the programs' user-space
# instructions per message under callgrind, the records in FOLDER, as
# report.py lays them out. In a network namespace of its own.
instructions() {
  mkdir -p "$4"
  "$root/tests/netns-run" "$1" instr --server "$2" --client "$3" --dir "$4" >"$4/list.txt"
  python3 "$here/report.py" instr "$4/list.txt"
}
