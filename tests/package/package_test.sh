#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# VYR-TCP as another project gets it. Builds the consumer programs of
# consumer/ and subproject/ against it, then lets each one send a file to
# itself (server role and client role in two processes) and checks that the
# file arrived whole and that nothing was printed.
#
#   package_test.sh MODE SOURCE_DIR BUILD_DIR WORK_DIR
#
#   prefix      `cmake --install` of BUILD_DIR; consumers in C and in C++, with
#               find_package() and with pkg-config
#   shared      a shared-library build: its SONAME, its exported symbols, its
#               names, and consumers of either library through find_package()
#               and pkg-config, each checked with ldd
#   subproject  add_subdirectory() from a project with a `server` target
#   deb         the packages in BUILD_DIR (deb_test.sh build), unpacked into
#               WORK_DIR: the names of their libraries, consumers of either
#               library (checked with ldd) and the examples they install
set -euo pipefail
mode=$1 source=$2 build=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
cmake=${CMAKE:-cmake}
cpack=${CPACK:-cpack}
jobs=3

# shellcheck source=common.sh
. "$here/common.sh"

messages=$work/messages.txt
{
    echo "Bonjour"
    echo
    echo "élève à l'école, 1 €"
    printf '%01000d\n' 7
    echo "the last line"
} >"$messages"

# MAJOR.MINOR.PATCH, as the public header has it.
version=$(sed -n 's/^#define VYRTCP_VERSION_[A-Z]* \([0-9]*\)$/\1/p' "$source/include/vyrtcp.h" | paste -sd.)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "no version in the public header: '$version'"

servers=()
trap 'for p in "${servers[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

# exchange NAME PROGRAM: PROGRAM's server role and client role send the
# messages from one process to the other.
exchange() {
    local name=$1 program=$2 dir=$work/exchange.$1 status=0
    mkdir -p "$dir"
    timeout 60 "$program" server "$(wc -l <"$messages")" "$dir/received" >"$dir/server.out" 2>"$dir/server.err" &
    local server=$!
    servers+=("$server")
    timeout 60 "$program" client "$messages" >"$dir/client.out" 2>"$dir/client.err" || status=$?
    [ "$status" -eq 0 ] || { kill "$server" 2>/dev/null || true; fail "$name: client ended with status $status"; }
    wait "$server" || fail "$name: server ended with status $?"
    cmp "$messages" "$dir/received" || fail "$name: the server did not receive exactly what was sent"
    for stream in server.out server.err client.out client.err; do
        if [ -s "$dir/$stream" ]; then
            fail "$name printed on ${stream#*.}: $(head -c 400 "$dir/$stream")"
        fi
    done
    echo "${name}: exchange complete, nothing printed"
}

# run_examples PREFIX [EXAMPLES]: the programs of EXAMPLES (examples/ by
# default), built against PREFIX as the README shows, pass one message from
# the C client to the C++ server.
run_examples() {
    local dir=$work/examples out=$work/examples.out status=0
    quiet "$cmake" -S "${2:-$source/examples}" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$1"
    quiet "$cmake" --build "$dir" -j "$jobs"
    timeout 60 "$dir/receive" >"$out" 2>&1 &
    local server=$!
    servers+=("$server")
    timeout 60 "$dir/send" || status=$?
    [ "$status" -eq 0 ] || { kill "$server" 2>/dev/null || true; fail "examples: send ended with status $status"; }
    wait "$server" || fail "examples: receive ended with status $?"
    [ "$(cat "$out")" = "received 13 bytes: hello from C" ] || fail "examples: receive printed: $(head -c 300 "$out")"
    echo "examples: send passed its message to receive"
}

# Configures and builds a CMake project of the consumer's, with the compiler
# warnings that a header which is not valid C or C++ would raise.
build_project() {
    local dir=$1
    shift
    quiet "$cmake" -S "$dir" -B "$work/consumer" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    quiet "$cmake" --build "$work/consumer" -j "$jobs"
}

# pkg_config_build ROOT: the consumers compiled by hand, with the flags of the
# vyrtcp.pc found under ROOT, as C11 (pc_c) and as C++11 (pc_cxx), and with
# those of vyrtcp-static.pc, which names the archive (pc_static). The
# run-time path only matters for a shared library outside the loader's
# folders.
pkg_config_build() {
    local pc flags static_flags libdir
    pc=$(find "$1" -name vyrtcp.pc)
    [ -n "$pc" ] || fail "no vyrtcp.pc under $1"
    export PKG_CONFIG_PATH
    PKG_CONFIG_PATH=$(dirname "$pc")
    flags=$(pkg-config --cflags --libs vyrtcp) || fail "pkg-config refused vyrtcp.pc"
    static_flags=$(pkg-config --cflags --libs vyrtcp-static) || fail "pkg-config refused vyrtcp-static.pc"
    for module in vyrtcp vyrtcp-static; do
        [ "$(pkg-config --modversion "$module")" = "$version" ] ||
            fail "$module.pc gives version $(pkg-config --modversion "$module"), the header $version"
    done
    libdir=$(pkg-config --variable=libdir vyrtcp)
    # shellcheck disable=SC2086 # the flags are words
    quiet cc -std=c11 -Wall -Wextra -Wpedantic -Wstrict-prototypes -Werror "$here/consumer/consumer.c" \
        -o "$work/pc_c" ${flags} "-Wl,-rpath,$libdir"
    # shellcheck disable=SC2086
    quiet c++ -std=c++11 -Wall -Wextra -Wpedantic -Werror "$here/consumer/consumer.cpp" \
        -o "$work/pc_cxx" ${flags} "-Wl,-rpath,$libdir"
    # shellcheck disable=SC2086
    quiet cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$here/consumer/consumer.c" -o "$work/pc_static" ${static_flags}
}

# name_clashes: a program with a name of its own among the headers' short
# ones (consumer/own_short_names.c, one case per macro) is refused where the
# compiler can tell, its message naming VYRTCP_NO_SHORT_NAMES; through
# vyrtcp-prefixed.pc it compiles, links with the library that module names
# and with the archive, and runs with its names and the library's apart.
# Run after pkg_config_build, with PKG_CONFIG_PATH set.
name_clashes() {
    local file=$here/consumer/own_short_names.c flags prefixed static_flags out
    flags=$(pkg-config --cflags vyrtcp)
    prefixed=$(pkg-config --cflags --libs vyrtcp-prefixed) || fail "pkg-config refused vyrtcp-prefixed.pc"
    static_flags=$(pkg-config --libs vyrtcp-static)
    [ "$(pkg-config --modversion vyrtcp-prefixed)" = "$version" ] || fail "vyrtcp-prefixed.pc has another version"
    for refused in "cc -std=c11 -DOWN_STATIC_TIMEOUT" "cc -std=c11 -DOWN_LISTENING" "c++ -x c++ -std=c++11 -DOWN_TIMEOUT" \
        "c++ -x c++ -std=c++11 -DOWN_STATIC_TIMEOUT" "c++ -x c++ -std=c++11 -DOWN_ERROR"; do
        # shellcheck disable=SC2086 # the flags are words
        if out=$($refused ${flags} -c "$file" -o "$work/refused.o" 2>&1); then
            fail "$refused: a name of the program's own that is a short one compiled"
        fi
        grep -q 'VYRTCP_NO_SHORT_NAMES' <<<"$out" || fail "$refused: the compiler's message does not name the remedy: $out"
    done
    echo "name clashes: each refused, the message naming VYRTCP_NO_SHORT_NAMES"
    for case in OWN_TIMEOUT OWN_STATIC_TIMEOUT OWN_LISTENING; do
        # shellcheck disable=SC2086
        quiet cc -std=c11 -Wall -Wextra -Wpedantic -Werror -D$case "$file" -o "$work/own.$case" ${prefixed} \
            "-Wl,-rpath,$(pkg-config --variable=libdir vyrtcp)"
        # shellcheck disable=SC2086
        quiet cc -std=c11 -Wall -Wextra -Wpedantic -Werror -DVYRTCP_NO_SHORT_NAMES -D$case "$file" \
            -o "$work/own_static.$case" ${flags} ${static_flags}
        loads "$work/own_static.$case" >/dev/null
        for program in "$work/own.$case" "$work/own_static.$case"; do
            out=$("$program" 2>&1) || fail "$(basename "$program") ended with status $?: $out"
            [ -z "$out" ] || fail "$(basename "$program") printed: $out"
        done
    done
    # A listening() with the library's parameters, under the short names: C
    # takes it for the library's, so it is run against the shared library
    # alone (the archive refuses it as a duplicate symbol).
    if [ -n "$(find "$(pkg-config --variable=libdir vyrtcp)" -name 'libvyrtcp.so.1')" ]; then
        # shellcheck disable=SC2086
        quiet cc -std=c11 -Wall -Wextra -Wpedantic -Werror -D_POSIX_C_SOURCE=200809L -DOWN_SAME_LISTENING "$file" \
            -o "$work/own.OWN_SAME_LISTENING" $(pkg-config --cflags --libs vyrtcp) \
            "-Wl,-rpath,$(pkg-config --variable=libdir vyrtcp)"
        out=$("$work/own.OWN_SAME_LISTENING" 2>&1) || fail "own.OWN_SAME_LISTENING ended with status $?: $out"
        [ -z "$out" ] || fail "own.OWN_SAME_LISTENING printed: $out"
        echo "name clashes: a listening() of the program's own with the library's parameters stays its own"
    fi
    # shellcheck disable=SC2086
    quiet c++ -x c++ -std=c++11 -Wall -Wextra -Wpedantic -Werror -DVYRTCP_NO_SHORT_NAMES -DOWN_ERROR -c "$file" \
        -o "$work/own_error.o" ${flags}
    # shellcheck disable=SC2086
    quiet c++ "$work/own_error.o" -o "$work/own.OWN_ERROR" ${static_flags}
    out=$("$work/own.OWN_ERROR" 2>&1) || fail "own.OWN_ERROR ended with status $?: $out"
    echo "name clashes: with the prefixed names alone, each links with the library and the archive and runs"
}

# loads PROGRAM LIBDIR: PROGRAM loads libvyrtcp.so.1, found in LIBDIR.
# loads PROGRAM: PROGRAM loads no libvyrtcp (it holds the archive's code).
loads() {
    local found
    found=$(ldd "$1" | sed -n 's/^[[:space:]]*libvyrtcp\.so[^ ]* => \([^ ]*\) .*/\1/p')
    if [ $# -eq 1 ]; then
        [ -z "$found" ] || fail "$(basename "$1") loads $found, not the archive's code"
        echo "ldd: $(basename "$1") loads no libvyrtcp"
    else
        [ -n "$found" ] || fail "$(basename "$1") does not load libvyrtcp.so.1: $(ldd "$1" | tr '\n' ' ')"
        [ "$(realpath "$found")" = "$(realpath "$2/libvyrtcp.so.1")" ] || fail "$(basename "$1") loads $found, not $2/libvyrtcp.so.1"
        echo "ldd: $(basename "$1") loads $found"
    fi
}

# Every form a consumer may take of a tree that holds both libraries (ROOT),
# run and checked with ldd: through find_package() the shared library and
# the archive, the C++ consumer and the one with names of its own; through
# pkg-config the shared library and the archive.
both_forms() {
    local libdir
    build_project "$here/consumer" -DCMAKE_PREFIX_PATH="$1"
    pkg_config_build "$1"
    libdir=$(dirname "$(find "$1" -name 'libvyrtcp.so.1')")
    for program in consumer_c consumer_cxx own_names; do loads "$work/consumer/$program" "$libdir"; done
    loads "$work/consumer/consumer_static"
    loads "$work/pc_c" "$libdir"
    loads "$work/pc_static"
    exchange find_package.c "$work/consumer/consumer_c"
    exchange find_package.c++ "$work/consumer/consumer_cxx"
    exchange find_package.own_names "$work/consumer/own_names"
    exchange find_package.static "$work/consumer/consumer_static"
    exchange pkg-config.c "$work/pc_c"
    exchange pkg-config.static "$work/pc_static"
    exchange find_package.prefixed "$work/consumer/consumer_prefixed"
    name_clashes
}

# The symbols of what the public headers declare (see declared_names.sh).
declared_symbols() {
    "$here/declared_names.sh" "$source/include"
}

# The symbols a shared object exports, by name (a C++ one without its
# parameters).
exported_symbols() {
    nm -D -C --defined-only "$1" | cut -d' ' -f3- | sed 's/(.*//' | sort -u
}

expect_files() {
    local root=$1
    shift
    for file in "$@"; do
        [ -e "$root/$file" ] || fail "missing $file under $root"
    done
}

case "$mode" in
prefix)
    prefix=$work/prefix
    quiet "$cmake" --install "$build" --prefix "$prefix"
    expect_files "$prefix" bin/vyrtcp-server bin/vyrtcp-client bin/vyrtcp-ladder include/vyrtcp/vyrtcp.h \
        include/vyrtcp/api/vyrtcp_core.h
    cmp "$build/server" "$prefix/bin/vyrtcp-server" || fail "vyrtcp-server is not the server program"
    cmp "$build/client" "$prefix/bin/vyrtcp-client" || fail "vyrtcp-client is not the client program"
    quiet "$prefix/bin/vyrtcp-ladder" --help
    # The installed tool carries its page.
    quiet "$prefix/bin/vyrtcp-ladder" "$here/../tools/captures/clean.pcapng" --html "$work/page.html"
    grep -q '"state_known": false' "$work/page.html" || fail "vyrtcp-ladder --html wrote no page"
    for program in vyrtcp-server vyrtcp-client vyrtcp-lab vyrtcp-ladder; do
        said=$("$prefix/bin/$program" --version) || fail "$program --version ended with status $?"
        [ "$said" = "$program (VYR-TCP) $version" ] || fail "$program --version says '$said'"
    done
    # Every installed program has its page, and the library and the protocol theirs.
    for program in "$prefix"/bin/*; do
        expect_files "$prefix" "share/man/man1/$(basename "$program").1.gz"
    done
    expect_files "$prefix" share/man/man3/vyrtcp.3.gz share/man/man7/vyrtcp.7.gz
    [ -n "$(find "$prefix" -path '*/wireshark/plugins/vyrtcp.lua')" ] || fail "no dissector in a Wireshark plugin folder"

    expect_files "$prefix" share/doc/libvyrtcp-dev/examples/CMakeLists.txt
    build_project "$here/consumer" -DCMAKE_PREFIX_PATH="$prefix"
    exchange find_package.c "$work/consumer/consumer_c"
    exchange find_package.c++ "$work/consumer/consumer_cxx"
    exchange find_package.own_names "$work/consumer/own_names"
    pkg_config_build "$prefix"
    # The archive is the only library there: every form links it.
    for program in consumer/consumer_c consumer/own_names pc_c pc_static; do loads "$work/$program"; done
    exchange pkg-config.c "$work/pc_c"
    exchange pkg-config.c++ "$work/pc_cxx"
    exchange pkg-config.static "$work/pc_static"
    exchange find_package.prefixed "$work/consumer/consumer_prefixed"
    name_clashes
    run_examples "$prefix" "$prefix/share/doc/libvyrtcp-dev/examples"
    ;;
shared)
    prefix=$work/prefix
    quiet "$cmake" -S "$source" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON \
        -DVYRTCP_BUILD_PROGRAMS=OFF -DVYRTCP_BUILD_TESTS=OFF -DVYRTCP_BUILD_BENCH=OFF
    quiet "$cmake" --build "$work/build" -j "$jobs"
    quiet "$cmake" --install "$work/build" --prefix "$prefix"
    archive=$(find "$prefix" -name 'libvyrtcp.a')
    [ -n "$archive" ] || fail "the archive was not installed beside the shared library"
    library=$(find "$prefix" -name 'libvyrtcp.so.*.*')
    [ -n "$library" ] || fail "no versioned libvyrtcp.so installed"
    soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = libvyrtcp.so.1 ] || fail "SONAME is '$soname', not libvyrtcp.so.1"

    exported_symbols "$library" >"$work/exported.txt"
    declared_symbols >"$work/declared.txt"
    [ -s "$work/declared.txt" ] || fail "no declaration read from the public headers"
    diff "$work/declared.txt" "$work/exported.txt" >&2 ||
        fail "the shared library exports other symbols than the public headers declare (< declared only, > exported only)"
    echo "shared: exports exactly the $(wc -l <"$work/declared.txt") symbols the public headers declare"
    "$here/names_test.sh" "$library" "$archive" || fail "names outside the library's prefixes"

    both_forms "$prefix"
    ;;
subproject)
    # A subproject that asked for either of these would fail to configure.
    build_project "$here/subproject" -DVYRTCP_SOURCE_DIR="$source" \
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON
    exchange subproject "$work/consumer/server"
    ;;
deb)
    for name in vyrtcp libvyrtcp1 libvyrtcp-dev; do
        deb=$(find "$build" -maxdepth 1 -name "${name}_*.deb")
        [ -n "$deb" ] || fail "no ${name}_*.deb in $build"
        [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name's version is not the header's $version"
        for field in Package Version Maintainer Description; do
            [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "$name has no $field"
        done
        # (deb_test.sh checks what each depends on.)
        echo "deb: $(basename "$deb")"
        dpkg-deb -x "$deb" "$work/root"
    done
    root=$work/root
    expect_files "$root" usr/bin/vyrtcp-server usr/bin/vyrtcp-client usr/bin/vyrtcp-ladder \
        usr/include/vyrtcp/vyrtcp.h usr/include/vyrtcp/api/vyrtcp_core.h
    # Where this machine's Wireshark reads Lua plugins, when it has one.
    if command -v tshark >/dev/null; then
        plugins=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
        expect_files "$root" "$plugins/vyrtcp.lua"
    fi
    "$here/names_test.sh" "$(find "$root" -name 'libvyrtcp.so.1.*' -type f)" "$(find "$root" -name libvyrtcp.a)" ||
        fail "names outside the library's prefixes"
    both_forms "$root/usr"
    run_examples "$root/usr" "$root/usr/share/doc/libvyrtcp-dev/examples"
    ;;
*)
    fail "unknown mode"
    ;;
esac
