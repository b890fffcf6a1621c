# SPDX-License-Identifier: MIT
# What the package tests share: a fresh WORK_DIR with its log, and the ways
# they fail. Sourced with `mode` and `work` set.
rm -rf "$work"
mkdir -p "$work"
log=$work/log.txt

fail() {
    echo "FAIL (${mode}): $*" >&2
    exit 1
}

# Commands whose own output only matters when they fail.
quiet() {
    "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; fail "$*"; }
}
