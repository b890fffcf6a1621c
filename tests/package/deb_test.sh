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
#            a fresh install, then the upgrade from the 1.0 package, which
#            was one package `vyrtcp` holding everything; after each purge
#            nothing but the database is left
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
    # programs the C and C++ runtimes, as the target machine names them.
    for expected in "vyrtcp libc6 libgcc-s1 libstdc++6" "libvyrtcp-dev"; do
        read -r name runtimes <<<"$expected"
        deb=$(package "$name")
        [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$name: Architecture $(dpkg-deb -f "$deb" Architecture)"
        depends=$(dpkg-deb -f "$deb" Depends)
        names=$(echo "$depends" | tr ',' '\n' | sed 's/(.*//; s/ //g; /^$/d' | sort | paste -sd ' ')
        [ "$names" = "${runtimes:-}" ] || fail "$name: Depends: '$depends', not on '${runtimes:-}'"
        echo "$(basename "$deb"): Depends: $depends"
    done
    ;;
lintian)
    mapfile -t all < <(find "$debs" -maxdepth 1 -name "*_${arch}.deb" | sort)
    [ ${#all[@]} -eq 2 ] || fail "expected 2 packages for $arch in $debs, found ${#all[@]}"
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
    dev=$(package libvyrtcp-dev)
    version=$(dpkg-deb -f "$programs" Version)
    multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
    root=$work/root

    # The 1.0 package, made again: its control fields and its file list as
    # they were; the files' contents are this build's where it has them.
    staged=$work/staged
    dpkg-deb -x "$programs" "$staged"
    dpkg-deb -x "$dev" "$staged"
    old=$work/vyrtcp-1.0
    mkdir -p "$old/DEBIAN"
    sed "s/@ARCH@/$arch/" "$here/fixtures/vyrtcp-1.0.control" >"$old/DEBIAN/control"
    while read -r path; do
        path=${path//@MULTIARCH@/$multiarch}
        case "$path" in
        */) mkdir -p "$old/$path" ;;
        *) if [ -f "$staged/$path" ]; then cp -p "$staged/$path" "$old/$path"; else echo "1.0: $path" >"$old/$path"; fi ;;
        esac
    done <"$here/fixtures/vyrtcp-1.0.list"
    old_deb=$work/vyrtcp_1.0_${arch}.deb
    quiet dpkg-deb --root-owner-group --build "$old" "$old_deb"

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
    purge_leaves_nothing() {
        quiet in_root --purge vyrtcp libvyrtcp-dev
        left=$(cd "$root" && find . -mindepth 1 ! -path ./var ! -path ./var/lib ! -path './var/lib/dpkg' \
            ! -path './var/lib/dpkg/*')
        [ -z "$left" ] || fail "after --purge, left outside var/lib/dpkg: $(echo "$left" | head -n 20 | tr '\n' ' ')"
        [ -z "$(dpkg-query --root="$root" -W 2>/dev/null)" ] || fail "packages still known after --purge"
    }
    header=/usr/include/vyrtcp/vyrtcp.h
    archive=/usr/lib/$multiarch/libvyrtcp.a

    # A fresh install of both, then purge.
    fresh_root
    quiet in_root -i "$programs" "$dev"
    installed vyrtcp "$version"
    installed libvyrtcp-dev "$version"
    owner /usr/bin/vyrtcp-server vyrtcp
    owner /usr/share/doc/vyrtcp/copyright vyrtcp
    owner "$header" libvyrtcp-dev
    owner "$archive" libvyrtcp-dev
    purge_leaves_nothing
    echo "dpkg: install of $version and purge: nothing left"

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
    # Both together as apt does it, libvyrtcp-dev unpacked first: it takes
    # over the files that vyrtcp 1.0 still holds, which waits deconfigured
    # for its own upgrade.
    quiet in_root --auto-deconfigure -i "$dev" "$programs"
    installed vyrtcp "$version"
    installed libvyrtcp-dev "$version"
    owner "$header" libvyrtcp-dev
    owner "$archive" libvyrtcp-dev
    owner /usr/bin/vyrtcp-client vyrtcp
    # What 1.0 held and this version no longer ships went with it.
    while read -r path; do
        dpkg-query --root="$root" -S "${path#.}" >/dev/null 2>&1 || fail "${path#.} is owned by no package"
    done < <(cd "$root" && find ./usr -type f)
    purge_leaves_nothing
    echo "dpkg: upgrade from 1.0 to $version (libvyrtcp-dev alone refused while vyrtcp 1.0 stays) and purge: nothing left"
    ;;
*)
    fail "unknown mode"
    ;;
esac
