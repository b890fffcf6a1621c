#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every name the library defines for the linker carries its prefix, so that
# none can meet a name of the program that links it.
#
#   names_test.sh LIBRARY...
#
# Each LIBRARY is the archive (every global symbol of its objects) or the
# shared object (what it exports). Names are read demangled; beside the
# library's own, only the weak instantiations of the C++ library's templates
# and the compiler's own names may be there.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: names_test.sh LIBRARY..." >&2; exit 2; }

own='^(vyr_tcp_|vyrtcp)'
# Templates of the C++ library instantiated in the objects, weak so that the
# program's own copies and these are one.
instantiated='^((typeinfo|typeinfo name|vtable|VTT|guard variable) for )?(std::|__gnu_cxx::)'
# The compiler's: the personality routine's reference, the thunks that load
# the program counter on some architectures, and names in its reserved space.
compiler='^(DW\.ref\.__gxx_personality_v0$|__x86\.get_pc_thunk\.|__)'

status=0
for library in "$@"; do
    [ -f "$library" ] || { echo "FAIL: no $library" >&2; exit 1; }
    case "$library" in
    *.a) listing=(nm -g --defined-only -C "$library") ;;
    *) listing=(nm -D --defined-only -C "$library") ;;
    esac
    # "ADDRESS TYPE NAME", the archive's member headers and blank lines aside.
    symbols=$("${listing[@]}" | awk 'NF >= 3 && $2 ~ /^[A-Za-z]$/ { type = $2; $1 = ""; $2 = ""; sub(/^  /, ""); print type " " $0 }' | sort -u)
    [ -n "$symbols" ] || { echo "FAIL: $library: no symbol read" >&2; exit 1; }
    bad=$(while read -r type name; do
        if [[ $name =~ $own || $name =~ $compiler ]]; then continue; fi
        if [[ $type =~ ^[VWu]$ && $name =~ $instantiated ]]; then continue; fi
        echo "  $type $name"
    done <<<"$symbols")
    if [ -n "$bad" ]; then
        echo "FAIL: $library defines names outside the library's prefixes:" >&2
        echo "$bad" >&2
        status=1
    else
        echo "$library: $(echo "$symbols" | grep -cE " (vyr_tcp_|vyrtcp)") names of the library's own, every other one a weak template instance or the compiler's"
    fi
done
exit "$status"
