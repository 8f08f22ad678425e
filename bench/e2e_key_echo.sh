#!/bin/sh
# Keystroke to echo, end to end, Varnel against tmux: from a byte written into the terminal that
# the viewer runs in, to the echoed character coming out of it, with a program on the far side
# that echoes each key at a fixed cell. Keys 20 to 30 ms apart, rounds interleaved; prints p50,
# p99, max and terminal bytes per key for each viewer, and their ratios.
#
# usage: bench/e2e_key_echo.sh [BUILD_DIR] [--rounds N] [--keys N]
# BUILD_DIR defaults to build/ next to bench/; it must hold agent/varnel-agent, src/varnel and
# bench/key_echo (a Release build). Defaults: 4 rounds of each viewer, 1000 keys a round.
# Runs by hand only; needs python3 and tmux. Uses loopback and private tmux sockets only.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build="$here/../build"
case "${1:-}" in -*|"") ;; *) build=$1; shift ;; esac
build=$(cd "$build" && pwd)
for program in agent/varnel-agent src/varnel bench/key_echo; do
    if [ ! -x "$build/$program" ]; then
        echo "missing $build/$program: build the project (with its benchmarks) first" >&2
        exit 1
    fi
done
command -v tmux >/dev/null || { echo "tmux is needed" >&2; exit 1; }
exec python3 "$here/e2e_key_echo.py" "$build" "$@"
