#!/usr/bin/env bash
# test_package.sh STEP BUILD_DIR WORK_DIR SIMULATOR CC CXX
# What the README promises a client program, tried the way a newcomer would:
#   install  cmake --install BUILD_DIR into WORK_DIR/prefix, then every
#            installed header compiled on its own, in C and in C++, against
#            that prefix alone
#   example  examples/client configured in a fresh folder with
#            find_package(zovclient), built and run on the simulator
#   c        client_example.c built with the pkg-config file only and run on
#            the simulator
# The programs run without LD_LIBRARY_PATH.
set -euo pipefail
step=$1 build=$2 work=$3 simulator=$4 cc=$5 cxx=$6
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix
unset LD_LIBRARY_PATH
mkdir -p "$work"

case "$step" in
  install)
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || {
      cat "$work/install.log" >&2
      exit 1
    }
    headers=$(cd "$prefix/include/zovclient" && ls ./*.h)
    [ -n "$headers" ]
    failed=0
    for h in $headers; do
      h=${h#./}
      printf '#include "%s"\n' "$h" >"$work/one.c"
      cp "$work/one.c" "$work/one.cpp"
      if ! "$cc" -std=c11 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include/zovclient" "$work/one.c"; then
        echo "$h does not compile on its own in C" >&2
        failed=1
      fi
      if ! "$cxx" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include/zovclient" "$work/one.cpp"; then
        echo "$h does not compile on its own in C++" >&2
        failed=1
      fi
    done
    rm -f "$work/one.c" "$work/one.cpp"
    exit $failed
    ;;
  example)
    rm -rf "$work/example"
    cmake -S "$here" -B "$work/example" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" >"$work/example.configure.log" 2>&1 || {
      cat "$work/example.configure.log" >&2
      exit 1
    }
    cmake --build "$work/example"
    bash "$here/run_on_simulator.sh" "$simulator" "$work/example/client_example" \
      --player "$prefix/lib/libtestplayer_full.so" --seconds 1
    ;;
  c)
    rm -rf "$work/c"
    mkdir -p "$work/c"
    flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs zovclient)
    # shellcheck disable=SC2086
    "$cc" -std=c11 -Wall -Wextra -Werror "$here/client_example.c" $flags -o "$work/c/client_c"
    bash "$here/run_on_simulator.sh" "$simulator" "$work/c/client_c"
    ;;
  *)
    echo "usage: $0 install|example|c BUILD_DIR WORK_DIR SIMULATOR CC CXX" >&2
    exit 2
    ;;
esac
