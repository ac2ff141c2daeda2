#!/usr/bin/env bash
# Installs into a staging root and builds a C program against the installed
# headers and library, found through pkg-config, both shared and static.
set -euo pipefail
build=$1 cc=$2 extra_flags=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR=$stage cmake --install "$build" --prefix /opt/kofrel >/dev/null
root=$stage/opt/kofrel
export PKG_CONFIG_PATH=$(dirname "$(find "$root" -name kofrel.pc)")
libdir=$(pkg-config --variable=libdir kofrel)
test -f "$root/include/kofrel.h" && test -f "$root/include/kofrel_entry.h"
test -f "$libdir/libkofrel.a"
readelf -d "$libdir/libkofrel.so" | grep -q 'SONAME.*libkofrel\.so\.2'

cflags="-std=c99 -pedantic -Wall -Wextra -Werror $extra_flags"
# shellcheck disable=SC2086
"$cc" $cflags $(pkg-config --cflags kofrel) "$here/hello.c" -o "$stage/hello" \
    $(pkg-config --libs kofrel) $extra_flags
LD_LIBRARY_PATH=$libdir "$stage/hello"

# shellcheck disable=SC2086
"$cc" $cflags $(pkg-config --cflags kofrel) "$here/hello.c" -o "$stage/hello_static" \
    "$libdir/libkofrel.a" $(pkg-config --static --libs kofrel | sed 's/-lkofrel//') $extra_flags
"$stage/hello_static"
