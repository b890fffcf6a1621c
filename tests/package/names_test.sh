#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every name the library defines for the linker carries its prefix, so that
# none can meet a name of the program that links it.
#
#   names_test.sh [--headers INCLUDE_DIR] LIBRARY...
#
# Each LIBRARY is the archive (every global symbol of its objects) or the
# shared object (what it exports). Names are read demangled; beside the
# library's own, only the weak instantiations of the C++ library's templates
# and the compiler's own names may be there. With --headers, each LIBRARY
# also defines every name the public headers in INCLUDE_DIR declare, under
# that name (declared_names.sh): a program that links by the prefixed names
# finds them all. NM names the nm to use (a cross build's own), CXX the
# compiler whose preprocessor reads the headers.
set -euo pipefail
nm=${NM:-nm}
here=$(cd "$(dirname "$0")" && pwd)
headers=
if [ "${1:-}" = --headers ]; then
    [ $# -ge 2 ] || { echo "usage: names_test.sh [--headers INCLUDE_DIR] LIBRARY..." >&2; exit 2; }
    headers=$2
    shift 2
fi
[ $# -gt 0 ] || { echo "usage: names_test.sh [--headers INCLUDE_DIR] LIBRARY..." >&2; exit 2; }
if [ -n "$headers" ]; then
    declared=$("$here/declared_names.sh" "$headers")
    [ -n "$declared" ] || { echo "FAIL: no declaration read from the headers in $headers" >&2; exit 1; }
fi

own='^(vyr_tcp_|vyrtcp)'
# Templates of the C++ library instantiated in the objects (and its inline
# operator new), weak so that the program's own copies and these are one:
# read with template arguments and parameters taken out, the name after its
# return type or its "typeinfo for" is in std:: or __gnu_cxx::.
instantiated='^([^ ]+ +)*(std|__gnu_cxx)::|^operator (new|delete)'
# The compiler's: the personality routine's reference, the thunks that load
# the program counter on some architectures, and names in its reserved space.
compiler='^(DW\.ref\.__gxx_personality_v0$|__x86\.get_pc_thunk\.|__)'

status=0
for library in "$@"; do
    [ -f "$library" ] || { echo "FAIL: no $library" >&2; exit 1; }
    case "$library" in
    *.a) listing=("$nm" -g --defined-only "$library") ;;
    *) listing=("$nm" -D --defined-only "$library") ;;
    esac
    # "TYPE MANGLED", the archive's member headers and blank lines aside; then
    # each name demangled, and its outline without <...> and (...).
    symbols=$("${listing[@]}" | awk 'NF == 3 && $2 ~ /^[A-Za-z]$/ { print $2 " " $3 }' | sort -u)
    [ -n "$symbols" ] || { echo "FAIL: $library: no symbol read" >&2; exit 1; }
    names=$(echo "$symbols" | cut -d' ' -f2 | c++filt)
    outlines=$(echo "$names" | sed -E ':a; s/<[^<>]*>//g; s/\([^()]*\)//g; ta')
    bad=$(paste -d '\t' <(echo "$symbols") <(echo "$outlines") <(echo "$names") | while IFS=$'\t' read -r line outline name; do
        type=${line%% *} mangled=${line#* }
        if [[ $name =~ $own || $mangled =~ $compiler ]]; then continue; fi
        if [[ $type =~ ^[VWu]$ && $outline =~ $instantiated ]]; then continue; fi
        echo "  $type $name"
    done)
    if [ -n "$bad" ]; then
        echo "FAIL: $library defines names outside the library's prefixes:" >&2
        echo "$bad" >&2
        status=1
    else
        echo "$library: $(echo "$names" | grep -cE "$own") names of the library's own, every other one a weak template instance or the compiler's"
    fi
    if [ -n "$headers" ]; then
        # Defined, not merely referenced; a C++ name without its parameters.
        missing=$(comm -23 <(echo "$declared") <(echo "$names" | sed 's/(.*//' | sort -u))
        if [ -n "$missing" ]; then
            echo "FAIL: $library does not define these names the headers declare:" >&2
            echo "$missing" | sed 's/^/  /' >&2
            status=1
        else
            echo "$library: defines each of the $(echo "$declared" | wc -l) names the headers declare"
        fi
    fi
done
exit "$status"
