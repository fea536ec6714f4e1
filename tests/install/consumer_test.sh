#!/usr/bin/env bash
# Installs the build tree QXBT_BUILD_DIR into a prefix of its own, checks the
# installed files and the library's SONAME, then builds tests/install/consumer.c
# against that tree through pkg-config and through the CMake package and runs
# both programs (under QXBT_EMULATOR on a cross build).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${QXBT_BUILD_DIR:?}" "${QXBT_TEST_TMPDIR:?}" "${QXBT_CC:?}" "${QXBT_LIBDIR:?}"
: "${QXBT_VERSION:?}" "${QXBT_SOVERSION:?}" "${QXBT_READELF:?}"
emulator=(${QXBT_EMULATOR:-})
flags=(${QXBT_CC_FLAGS:-})

rm -rf "$QXBT_TEST_TMPDIR"
mkdir -p "$QXBT_TEST_TMPDIR"
prefix=$QXBT_TEST_TMPDIR/prefix
cmake --install "$QXBT_BUILD_DIR" --prefix "$prefix" >"$QXBT_TEST_TMPDIR/install.log"

fail() { echo "FAIL: $*"; exit 1; }
libdir=$prefix/$QXBT_LIBDIR
for f in include/qxbt/qxbt.h include/qxbt/qxbt_callbacks.h \
         "$QXBT_LIBDIR/libqxbt.so.$QXBT_VERSION" "$QXBT_LIBDIR/pkgconfig/qxbt.pc" \
         "$QXBT_LIBDIR/cmake/qxbt/qxbtConfig.cmake" "$QXBT_LIBDIR/cmake/qxbt/qxbtConfigVersion.cmake"; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
[ "$(readlink "$libdir/libqxbt.so")" = "libqxbt.so.$QXBT_SOVERSION" ] || fail "libqxbt.so does not name the SONAME"
[ "$(readlink "$libdir/libqxbt.so.$QXBT_SOVERSION")" = "libqxbt.so.$QXBT_VERSION" ] || fail "the SONAME link does not name the library"
soname=$("$QXBT_READELF" -d "$libdir/libqxbt.so.$QXBT_VERSION" | sed -nE 's/.*\(SONAME\).*\[(.*)\]/\1/p')
[ "$soname" = "libqxbt.so.$QXBT_SOVERSION" ] || fail "SONAME is '$soname'"

# Runs a consumer and wants the installed library to be the one it loaded.
run_consumer() {  # executable
  local out
  out=$(LD_LIBRARY_PATH=$libdir "${emulator[@]}" "$1") || { echo "$out"; fail "$1 failed"; }
  echo "$out"
  grep -qF "loaded: $libdir/libqxbt.so.$QXBT_SOVERSION" <<<"$out" || fail "$1 did not load the installed library"
}

# Through pkg-config, found by the prefix alone.
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_PATH=
[ "$(pkg-config --modversion qxbt)" = "$QXBT_VERSION" ] || fail "pkg-config version"
read -r -a pc_flags <<<"$(pkg-config --cflags --libs qxbt)"
# The program calls nothing of the library yet (the headers declare no
# function so far): the linker is told to keep it all the same.
"$QXBT_CC" -std=c11 -Wall -Wextra -Werror -pedantic "${flags[@]}" "$here/consumer.c" -Wl,--no-as-needed "${pc_flags[@]}" \
  -o "$QXBT_TEST_TMPDIR/consumer_pc"
run_consumer "$QXBT_TEST_TMPDIR/consumer_pc"

# The same program compiles as C++ against the installed header.
case "$QXBT_CC" in
  *gcc) cxx=${QXBT_CC%gcc}g++ ;;
  *clang) cxx=${QXBT_CC}++ ;;
  *) cxx=c++ ;;
esac
"$cxx" -std=c++20 -x c++ -Wall -Wextra -Werror -pedantic -fsyntax-only "$here/consumer.c" \
  -I"$prefix/include" || fail "the public header does not compile as C++"

# Through the CMake package.
cmake_args=(-S "$here" -B "$QXBT_TEST_TMPDIR/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$QXBT_CC"
            "-DCMAKE_C_FLAGS=${flags[*]}" "-DCMAKE_EXE_LINKER_FLAGS=${flags[*]}")
[ -n "${QXBT_TOOLCHAIN_FILE:-}" ] && cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$QXBT_TOOLCHAIN_FILE")
cmake "${cmake_args[@]}" >"$QXBT_TEST_TMPDIR/cmake.log" 2>&1 || { cat "$QXBT_TEST_TMPDIR/cmake.log"; fail "configure"; }
cmake --build "$QXBT_TEST_TMPDIR/cmake" >>"$QXBT_TEST_TMPDIR/cmake.log" 2>&1 || { cat "$QXBT_TEST_TMPDIR/cmake.log"; fail "build"; }
run_consumer "$QXBT_TEST_TMPDIR/cmake/consumer"
# The head unit's test application, built the same way: every library
# function it calls is among the library's dynamic symbols.
app=$(bash "$here/head_unit_app_build.sh" "$QXBT_BUILD_DIR" "$QXBT_TEST_TMPDIR/app" "$QXBT_LIBDIR" "$QXBT_CC" \
      "${flags[@]}") || fail "the head unit application does not build against the installed tree"
dyn_syms() {  # file: the names of its dynamic symbols, "U name" for undefined ones
  "$QXBT_READELF" --dyn-syms -W "$1" | awk '$1 ~ /^[0-9]+:$/ && $8 != "" { sub(/@.*/, "", $8); print ($7 == "UND" ? "U " : "D ") $8 }'
}
wanted=$(dyn_syms "$app" | awk '$1 == "U" && $2 ~ /^(QXBT_|qxmCmd)/ { print $2 }' | sort -u)
[ -n "$wanted" ] || fail "the head unit application calls nothing of the library"
offered=$(dyn_syms "$QXBT_TEST_TMPDIR/app/prefix/$QXBT_LIBDIR/libqxbt.so.$QXBT_VERSION" | awk '$1 == "D" { print $2 }' | sort -u)
missing=$(comm -23 <(echo "$wanted") <(echo "$offered"))
[ -z "$missing" ] || fail "the head unit application needs what the library does not export: $missing"
echo "$wanted" | wc -l | xargs echo "library functions the head unit application calls:"

echo "PASS"
