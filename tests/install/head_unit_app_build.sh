#!/usr/bin/env bash
# Builds the head unit's test application (head_unit_app.c) as an
# application would: the build tree installed into a prefix of its own, the
# program compiled as C11 with warnings as errors through pkg-config against
# that tree alone. Prints the program's path; the installed library is in
# <out>/prefix/<libdir>.
#   head_unit_app_build.sh <build dir> <out dir> <libdir> <cc> [cc flags...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 out=$2 libdir=$3 cc=$4
shift 4
prefix=$out/prefix
mkdir -p "$out"
cmake --install "$build" --prefix "$prefix" >"$out/install.log"
export PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig PKG_CONFIG_PATH=
read -r -a pc_flags <<<"$(pkg-config --cflags --libs qxbt)"
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic "$@" "$here/head_unit_app.c" "${pc_flags[@]}" -pthread \
  -o "$out/head_unit_app"
echo "$out/head_unit_app"
