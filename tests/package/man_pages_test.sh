#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every manual page in DIR renders with man(1) as Debian's checker runs it,
# without a single warning, and names itself where man and apropos look: a
# title line with the file's own name and section, a NAME line "name \- what",
# and the sections a reader expects.
#
#   man_pages_test.sh DIR
set -euo pipefail
dir=$1
command -v man >/dev/null || { echo "FAIL: man is missing (scripts/setup.sh installs man-db)" >&2; exit 1; }

failed=0
count=0
for page in "$dir"/*.[1-8]; do
    [ -e "$page" ] || continue
    count=$((count + 1))
    file=$(basename "$page")
    name=${file%.*} section=${file##*.}
    bad() {
        echo "FAIL: $file: $*" >&2
        failed=1
    }

    [ "$(head -n 1 "$page")" = '.\" SPDX-License-Identifier: MIT' ] || bad "the first line is not the SPDX line"
    read -r _ title_name title_section _ < <(grep -m 1 '^\.TH ' "$page" || true)
    [ "${title_name:-}" = "${name^^}" ] && [ "${title_section:-}" = "$section" ] ||
        bad "its .TH line does not name ${name^^} in section $section"
    for heading in NAME DESCRIPTION '"SEE ALSO"'; do
        grep -qx "\.SH $heading" "$page" || bad "no $heading section"
    done
    # The line apropos reads: the page's own name first.
    sed -n '/^\.SH NAME$/{n;p;q}' "$page" | grep -q "^${name}[ ,]" || bad "its NAME line does not begin with $name"

    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) || bad "man failed"
    [ -z "$warnings" ] || bad "man warns: $warnings"
done
[ "$count" -gt 0 ] || { echo "FAIL: no manual page in $dir" >&2; exit 1; }
[ "$failed" -eq 0 ] || exit 1
echo "$count manual pages render without a warning"
