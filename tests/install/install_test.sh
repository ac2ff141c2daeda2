#!/usr/bin/env bash
# Installs into a staging root and builds a C program against the installed
# headers and library, found through pkg-config, both shared and static.
# The manual pages must be installed too, and the two example programs of
# kofrel(3) must build against the installation and make an archive that
# GNU tar reads.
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

man=$root/share/man
test -f "$man/man1/strunk.1" && test -f "$man/man1/mirrel.1" && test -f "$man/man3/kofrel.3"

# The C text of the example after the comment line '.\" example-NAME', with
# the page's escapes for backslash, minus and quote undone.
example() {
    python3 - "$man/man3/kofrel.3" "$1" <<'EOF'
import re
import sys
with open(sys.argv[1], encoding="utf-8") as f:
    page = f.read()
found = re.search(r'^\.\\" example-%s\n\.EX\n(.*?)^\.EE$' % sys.argv[2], page, re.S | re.M)
if found is None:
    sys.exit("kofrel.3 has no example " + sys.argv[2])
print(found.group(1).replace("\\e", "\\").replace("\\-", "-").replace("\\(aq", "'"), end="")
EOF
}
for name in list write; do
    example "$name" >"$stage/$name.c"
    test -s "$stage/$name.c"
    # shellcheck disable=SC2086
    "$cc" $cflags $(pkg-config --cflags kofrel) "$stage/$name.c" -o "$stage/$name" \
        $(pkg-config --libs kofrel) $extra_flags
done
LD_LIBRARY_PATH=$libdir "$stage/write" "$stage/hello.tar.gz"
test "$(tar -tzf "$stage/hello.tar.gz")" = hello.txt
test "$(LD_LIBRARY_PATH=$libdir "$stage/list" "$stage/hello.tar.gz")" = "hello.txt 13"
