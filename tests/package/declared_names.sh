#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The symbols of what the public headers declare, read from the headers as
# the compiler sees them with the prefixed names alone: every declaration
# that the export attribute marks, by its name (a C++ one with its
# namespace), one a line, sorted.
#
#   declared_names.sh INCLUDE_DIR
#
# CXX names the compiler whose preprocessor reads them (c++ by default).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: declared_names.sh INCLUDE_DIR" >&2; exit 2; }
printf '#include "vyrtcp.h"\n#include "api/vyrtcp_core.h"\n' |
    ${CXX:-c++} -E -P -DVYRTCP_NO_SHORT_NAMES -I"$1" -x c++ - |
    python3 -c '
import re, sys
text = " ".join(sys.stdin.read().split())
for statement in text.split(";"):
    m = re.search(r"visibility\(\"default\"\)\)\)\s*(?:extern\s+)?[^(]*?([A-Za-z_]\w*)\s*(\(|$)", statement)
    if m:
        space = re.search(r"namespace (\w+) \{[^}]*$", statement)
        print((space.group(1) + "::" if space else "") + m.group(1))
' | sort -u
