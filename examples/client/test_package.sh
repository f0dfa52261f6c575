#!/usr/bin/env bash
# test_package.sh STEP BUILD_DIR WORK_DIR SIMULATOR CC CXX
# What the README promises a client program, tried the way a newcomer would:
#   install  cmake --install BUILD_DIR into a folder that is then moved to
#            WORK_DIR/prefix, so that nothing may rely on where it was
#            installed; every installed header compiled on its own, in C and
#            in C++ with -Wpedantic -Werror, against that prefix alone; and
#            find_package(zovclient 1.0) found there, 2.0 refused
#   example  a copy of examples/client outside the source tree, configured
#            in a fresh folder with find_package(zovclient), built and run on
#            the simulator
#   c        the copy's client_example.c built with the pkg-config file only
#            and run on the simulator
# The programs run without LD_LIBRARY_PATH.
set -euo pipefail
step=$1 build=$2 work=$3 simulator=$4 cc=$5 cxx=$6
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix
unset LD_LIBRARY_PATH
mkdir -p "$work"

# A copy of the example project as a user makes one, away from this tree.
copy_example() {
  copy=$(mktemp -d /tmp/zov-client-example-copy.XXXXXX)
  trap 'rm -rf "$copy"' EXIT
  cp -r "$here/." "$copy/"
}

case "$step" in
  install)
    rm -rf "$prefix" "$work/installed"
    cmake --install "$build" --prefix "$work/installed" >"$work/install.log" 2>&1 || {
      cat "$work/install.log" >&2
      exit 1
    }
    mv "$work/installed" "$prefix"
    headers=$(cd "$prefix/include/zovclient" && ls ./*.h)
    [ -n "$headers" ]
    failed=0
    for h in $headers; do
      h=${h#./}
      # The declaration after it keeps a header of macros alone from making
      # an empty translation unit, which pedantic C refuses.
      printf '#include "%s"\ntypedef int zov_header_alone;\n' "$h" >"$work/one.c"
      cp "$work/one.c" "$work/one.cpp"
      if ! "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$prefix/include/zovclient" "$work/one.c"; then
        echo "$h does not compile on its own in C" >&2
        failed=1
      fi
      if ! "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$prefix/include/zovclient" \
        "$work/one.cpp"; then
        echo "$h does not compile on its own in C++" >&2
        failed=1
      fi
    done
    rm -f "$work/one.c" "$work/one.cpp"
    # The version a program asks for: 1.0 found, 2.0 refused.
    for want in 1.0 2.0; do
      rm -rf "$work/version"
      mkdir -p "$work/version"
      printf 'cmake_minimum_required(VERSION 3.16)\nproject(v LANGUAGES NONE)\nfind_package(zovclient %s REQUIRED)\n' \
        "$want" >"$work/version/CMakeLists.txt"
      if cmake -S "$work/version" -B "$work/version/build" -DCMAKE_PREFIX_PATH="$prefix" \
        >"$work/version.log" 2>&1; then
        found=1
      else
        found=0
      fi
      if [ "$want" = 1.0 ] && [ $found = 0 ]; then
        cat "$work/version.log" >&2
        echo "find_package(zovclient 1.0) failed" >&2
        failed=1
      elif [ "$want" = 2.0 ] && [ $found = 1 ]; then
        echo "find_package(zovclient 2.0) took version 1.0" >&2
        failed=1
      fi
    done
    rm -rf "$work/version"
    exit $failed
    ;;
  example)
    copy_example
    rm -rf "$work/example"
    cmake -S "$copy" -B "$work/example" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" >"$work/example.configure.log" 2>&1 || {
      cat "$work/example.configure.log" >&2
      exit 1
    }
    cmake --build "$work/example"
    bash "$copy/run_on_simulator.sh" "$simulator" "$work/example/client_example" \
      --player "$prefix/lib/libtestplayer_full.so" --seconds 1
    ;;
  c)
    copy_example
    rm -rf "$work/c"
    mkdir -p "$work/c"
    flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs zovclient)
    # shellcheck disable=SC2086
    "$cc" -std=c11 -Wall -Wextra -Werror "$copy/client_example.c" $flags -o "$work/c/client_c"
    bash "$copy/run_on_simulator.sh" "$simulator" "$work/c/client_c"
    ;;
  *)
    echo "usage: $0 install|example|c BUILD_DIR WORK_DIR SIMULATOR CC CXX" >&2
    exit 2
    ;;
esac
