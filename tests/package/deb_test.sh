#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages as scripts/package.sh makes them.
#
#   deb_test.sh MODE SOURCE_DIR DEBS_DIR WORK_DIR [ARCH]
#
#   build    makes the packages for ARCH (this machine's by default) and
#            leaves them alone in DEBS_DIR
#   lintian  lintian on every package in DEBS_DIR: fails on any error or
#            warning, and lists the informational tags that remain
#   dpkg     installs, upgrades and purges the packages of DEBS_DIR in a
#            fresh dpkg database under WORK_DIR, never the machine's own:
#            a fresh install; the upgrade from 1.1.0 (vyrtcp and
#            libvyrtcp-dev, the archive alone), which brings libvyrtcp1 in;
#            the upgrade from the 1.0 package, which was one package
#            `vyrtcp` holding everything; after each purge nothing but the
#            database is left
set -euo pipefail
mode=$1 source=$2 debs=$3 work=$4 arch=${5:-$(dpkg --print-architecture)}
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=common.sh
. "$here/common.sh"

# package NAME: the path of package NAME's .deb in DEBS_DIR.
package() {
    local deb
    deb=$(find "$debs" -maxdepth 1 -name "$1_*_${arch}.deb")
    [ -n "$deb" ] && [ "$(echo "$deb" | wc -l)" -eq 1 ] || fail "not one $1_*_${arch}.deb in $debs"
    echo "$deb"
}

case "$mode" in
build)
    rm -rf "$debs"
    mkdir -p "$debs"
    made=$(JOBS=${JOBS:-3} "$source/scripts/package.sh" --arch "$arch" --build "$work/build" 2>>"$log") ||
        { tail -n 40 "$log" >&2; fail "package.sh --arch $arch"; }
    # shellcheck disable=SC2086 # one path a line, without spaces
    cp $made "$debs/"
    # What each package depends on, by name, on every architecture: the
    # programs (linked with the archive) and the shared library the C and C++
    # runtimes, as the target machine names them, the programs also python3,
    # which draws the lab's pictures; the development files the shared
    # library of this very version and the C and C++ runtimes' development
    # files.
    version=$(dpkg-deb -f "$(package vyrtcp)" Version)
    for expected in "vyrtcp libc6 libgcc-s1 libstdc++6 python3" "libvyrtcp1 libc6 libgcc-s1 libstdc++6" \
        "libvyrtcp-dev libc6-dev|libc-dev libstdc++-N-dev|libstdc++-dev libvyrtcp1"; do
        read -r name runtimes <<<"$expected"
        deb=$(package "$name")
        [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$name: Architecture $(dpkg-deb -f "$deb" Architecture)"
        [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name: Version $(dpkg-deb -f "$deb" Version)"
        depends=$(dpkg-deb -f "$deb" Depends)
        # By name, the compiler's version (N) aside.
        names=$(echo "$depends" | tr ',' '\n' | sed -E 's/\([^)]*\)//g; s/ //g; /^$/d; s/libstdc\+\+-[0-9]+-dev/libstdc++-N-dev/' |
            sort | paste -sd ' ')
        [ "$names" = "$runtimes" ] || fail "$name: Depends: '$depends', not on '${runtimes}'"
        echo "$(basename "$deb"): Depends: $depends"
    done
    dev_depends=$(dpkg-deb -f "$(package libvyrtcp-dev)" Depends)
    [[ "$dev_depends" == *"libvyrtcp1 (= $version)"* ]] || fail "libvyrtcp-dev: Depends: '$dev_depends', not on libvyrtcp1 (= $version)"
    # What the library's users get as their dependency.
    library=$(package libvyrtcp1)
    shlibs=$(dpkg-deb -I "$library" shlibs) || fail "libvyrtcp1 has no shlibs file"
    [ "$shlibs" = "libvyrtcp 1 libvyrtcp1 (>= $version)" ] || fail "libvyrtcp1's shlibs: $shlibs"
    symbols=$(dpkg-deb -I "$library" symbols) || fail "libvyrtcp1 has no symbols file"
    [ "$(echo "$symbols" | head -n 1)" = "libvyrtcp.so.1 libvyrtcp1 #MINVER#" ] || fail "libvyrtcp1's symbols file: $(echo "$symbols" | head -n 1)"
    [ "$(dpkg-deb -I "$library" triggers)" = "activate-noawait ldconfig" ] || fail "libvyrtcp1 does not trigger ldconfig"
    # Every symbol the library exports is in it, and nothing else.
    mkdir -p "$work/library"
    dpkg-deb -x "$library" "$work/library"
    so=$(find "$work/library" -name 'libvyrtcp.so.1.*' -type f)
    diff <(nm -D --defined-only "$so" | awk '{ print $3 "@Base" }' | sort) \
        <(echo "$symbols" | sed -n 's/^ \([^ ]*\) .*/\1/p' | sort) >&2 ||
        fail "libvyrtcp1's symbols file is not what the library exports (< exported only, > listed only)"
    echo "$(basename "$library"): symbols file of $(echo "$symbols" | grep -c '@Base') symbols, shlibs, ldconfig trigger"
    # The libraries in the architecture's multiarch folder (i386-linux-gnu,
    # not the cross compiler's i686-linux-gnu).
    multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
    listing=$(dpkg-deb -c "$(package libvyrtcp-dev)")
    grep -q " \./usr/lib/$multiarch/libvyrtcp\.a$" <<<"$listing" || fail "libvyrtcp-dev: no usr/lib/$multiarch/libvyrtcp.a"
    [[ "$so" == "$work/library/usr/lib/$multiarch/libvyrtcp.so.1."* ]] || fail "libvyrtcp1: $so, not in usr/lib/$multiarch"
    ;;
repro)
    mapfile -t first < <(find "$debs" -maxdepth 1 -name "*_${arch}.deb" | sort)
    [ ${#first[@]} -eq 3 ] || fail "expected 3 packages for $arch in $debs, found ${#first[@]}"
    # Another tree of the same commit: the history goes with it, so that the
    # time the packages hold is found as the first build found it.
    mkdir -p "$work/tree"
    tar -C "$source" --exclude=./build -cf - . | tar -C "$work/tree" -xf -
    sleep 1
    made=$( (umask 002 && JOBS=${JOBS:-3} "$work/tree/scripts/package.sh" --arch "$arch" --build "$work/build") 2>>"$log") ||
        { tail -n 40 "$log" >&2; fail "package.sh --arch $arch in $work/tree"; }
    differ=0
    for deb in "${first[@]}"; do
        again=$(echo "$made" | grep -F -x "$work/build/$(basename "$deb")") || fail "no $(basename "$deb") made again"
        if cmp -s "$deb" "$again"; then
            echo "$(basename "$deb"): the same bytes from $work/tree"
        else
            differ=1
            echo "$(basename "$deb") differs when made again from $work/tree:" >&2
            if command -v diffoscope >/dev/null; then
                timeout 300 diffoscope --no-progress "$deb" "$again" >"$work/diffoscope.txt" 2>&1 || true
                # Which files differ first, then the start of how.
                grep -E '^[│ ]*├── ' "$work/diffoscope.txt" | head -n 40 >&2 || true
                echo "(the whole comparison: $work/diffoscope.txt)" >&2
                head -n 60 "$work/diffoscope.txt" >&2
            else
                cmp "$deb" "$again" >&2 || true
            fi
        fi
    done
    [ "$differ" -eq 0 ] || fail "the packages for $arch are not reproducible"
    ;;
lintian)
    mapfile -t all < <(find "$debs" -maxdepth 1 -name "*_${arch}.deb" | sort)
    [ ${#all[@]} -eq 3 ] || fail "expected 3 packages for $arch in $debs, found ${#all[@]}"
    status=0
    lintian --display-info --pedantic --fail-on error,warning "${all[@]}" >"$work/lintian.txt" 2>&1 || status=$?
    cat "$work/lintian.txt"
    # lintian's own failures (it could not read a package) end it with 2 or more.
    if [ "$status" -ne 0 ] || grep -q '^[EW]: ' "$work/lintian.txt"; then
        fail "lintian: errors or warnings (status $status)"
    fi
    echo "lintian: no error, no warning on $(basename -a "${all[@]}" | tr '\n' ' ')"
    ;;
dpkg)
    programs=$(package vyrtcp)
    library=$(package libvyrtcp1)
    dev=$(package libvyrtcp-dev)
    version=$(dpkg-deb -f "$programs" Version)
    multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
    root=$work/root

    # An older package, made again (old_package NAME VERSION, its path on
    # standard output): its control fields and its file list as they were;
    # the files' contents are this build's where it has them.
    staged=$work/staged
    for deb in "$programs" "$library" "$dev"; do dpkg-deb -x "$deb" "$staged"; done
    old_package() {
        local old=$work/$1-$2 path
        mkdir -p "$old/DEBIAN"
        sed "s/@ARCH@/$arch/" "$here/fixtures/$1-$2.control" >"$old/DEBIAN/control"
        while read -r path; do
            path=${path//@MULTIARCH@/$multiarch}
            case "$path" in
            */) mkdir -p "$old/$path" ;;
            *) if [ -f "$staged/$path" ]; then cp -p "$staged/$path" "$old/$path"; else echo "$2: $path" >"$old/$path"; fi ;;
            esac
        done <"$here/fixtures/$1-$2.list"
        quiet dpkg-deb --root-owner-group --build "$old" "$work/${1}_$2_${arch}.deb"
        echo "$work/${1}_$2_${arch}.deb"
    }
    old_deb=$(old_package vyrtcp 1.0)
    old_programs=$(old_package vyrtcp 1.1.0)
    old_dev=$(old_package libvyrtcp-dev 1.1.0)

    # A database of its own under ROOT: dependencies on libc and the like
    # cannot be met there, and are not what is tested.
    fresh_root() {
        rm -rf "$root"
        mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
        : >"$root/var/lib/dpkg/status"
    }
    in_root() {
        dpkg --root="$root" --force-depends --force-not-root --log=/dev/null "$@"
    }
    installed() {  # NAME VERSION
        local got
        got=$(dpkg-query --root="$root" -W -f='${Status} ${Version}' "$1" 2>/dev/null) || got="not installed"
        [ "$got" = "install ok installed $2" ] || fail "$1: '$got', not '$2' installed"
    }
    owner() {  # PATH NAME
        local got
        got=$(dpkg-query --root="$root" -S "$1" 2>/dev/null | sed 's/: .*//') || got=none
        [ "$got" = "$2" ] || fail "$1 belongs to '$got', not to $2"
        [ -e "$root$1" ] || fail "$1 is not there"
    }
    # This version's three, each file where it belongs; nothing under /usr
    # that no package owns (what an older version held and this one no
    # longer ships went with it).
    installed_now() {
        local path
        installed vyrtcp "$version"
        installed libvyrtcp1 "$version"
        installed libvyrtcp-dev "$version"
        owner /usr/bin/vyrtcp-server vyrtcp
        owner /usr/share/doc/vyrtcp/copyright vyrtcp
        owner "$shared" libvyrtcp1
        owner /usr/share/doc/libvyrtcp1/copyright libvyrtcp1
        owner "$header" libvyrtcp-dev
        owner "$archive" libvyrtcp-dev
        owner "$link" libvyrtcp-dev
        owner /usr/share/doc/libvyrtcp-dev/examples/send.c libvyrtcp-dev
        [ "$(readlink "$root$link")" = libvyrtcp.so.1 ] || fail "$link points to '$(readlink "$root$link")'"
        while read -r path; do
            dpkg-query --root="$root" -S "${path#.}" >/dev/null 2>&1 || fail "${path#.} is owned by no package"
        done < <(cd "$root" && find ./usr -type f)
    }
    purge_leaves_nothing() {
        quiet in_root --purge vyrtcp libvyrtcp-dev libvyrtcp1
        left=$(cd "$root" && find . -mindepth 1 ! -path ./var ! -path ./var/lib ! -path './var/lib/dpkg' \
            ! -path './var/lib/dpkg/*')
        [ -z "$left" ] || fail "after --purge, left outside var/lib/dpkg: $(echo "$left" | head -n 20 | tr '\n' ' ')"
        [ -z "$(dpkg-query --root="$root" -W 2>/dev/null)" ] || fail "packages still known after --purge"
    }
    # The dissector where the package put it, seen by this machine's tshark in
    # its own global Lua plugin folder (the installed one bound over it, in a
    # mount namespace of its own, as root): alone, and with the tree's copy
    # named for the run, it decodes, and nothing is said on standard error.
    installed_dissector_beside_the_trees() {
        command -v tshark >/dev/null && command -v unshare >/dev/null && [ "$(id -u)" = 0 ] || return 0
        local global capture extra
        global=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
        [ -d "$global" ] || return 0
        [ -f "$root$global/vyrtcp.lua" ] || fail "no dissector in $root$global"
        capture=$source/tests/tools/captures/clean.pcapng
        mkdir -p "$work/home"
        for extra in "" "lua_script:$source/tools/wireshark/vyrtcp.lua"; do
            HOME=$work/home unshare --mount --propagation private sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' \
                sh "$root$global" "$global" tshark -n -r "$capture" ${extra:+-X "$extra"} -T fields -e _ws.col.Info \
                -c 2 >"$work/tshark.out" 2>"$work/tshark.err" || fail "tshark ${extra:+-X $extra}: $(cat "$work/tshark.err")"
            ! grep -qiE 'lua|error' "$work/tshark.err" || fail "tshark ${extra:+-X $extra}: $(cat "$work/tshark.err")"
            [ "$(cat "$work/tshark.out")" = "$(printf 'SYN seq=0\nSYN-ACK seq=0 ack=0')" ] ||
                fail "tshark ${extra:+-X $extra} decodes: $(cat "$work/tshark.out")"
        done
        echo "dpkg: the installed dissector decodes alone and beside the tree's copy"
    }
    header=/usr/include/vyrtcp/vyrtcp.h
    archive=/usr/lib/$multiarch/libvyrtcp.a
    link=/usr/lib/$multiarch/libvyrtcp.so
    shared=/usr/lib/$multiarch/libvyrtcp.so.1

    # A fresh install of the three, then purge.
    fresh_root
    quiet in_root -i "$programs" "$library" "$dev"
    installed_now
    installed_dissector_beside_the_trees
    purge_leaves_nothing
    echo "dpkg: install of $version and purge: nothing left"

    # From 1.1.0, where the archive was the only library: all three together,
    # as apt does it.
    fresh_root
    quiet in_root -i "$old_programs" "$old_dev"
    installed vyrtcp 1.1.0
    installed libvyrtcp-dev 1.1.0
    owner "$archive" libvyrtcp-dev
    quiet in_root -i "$programs" "$library" "$dev"
    installed_now
    purge_leaves_nothing
    echo "dpkg: upgrade from 1.1.0 to $version and purge: nothing left"

    # From 1.0. The files it held that have moved to libvyrtcp-dev stop the
    # new package alone: installed beside the old vyrtcp it would break it.
    fresh_root
    quiet in_root -i "$old_deb"
    installed vyrtcp 1.0
    owner "$header" vyrtcp
    if in_root -i "$dev" >>"$log" 2>&1; then
        fail "libvyrtcp-dev installed beside vyrtcp 1.0, which it breaks"
    fi
    installed vyrtcp 1.0
    owner "$header" vyrtcp
    # All together as apt does it, libvyrtcp-dev unpacked first: it takes
    # over the files that vyrtcp 1.0 still holds, which waits deconfigured
    # for its own upgrade.
    quiet in_root --auto-deconfigure -i "$dev" "$library" "$programs"
    installed_now
    purge_leaves_nothing
    echo "dpkg: upgrade from 1.0 to $version (libvyrtcp-dev alone refused while vyrtcp 1.0 stays) and purge: nothing left"
    ;;
*)
    fail "unknown mode"
    ;;
esac
