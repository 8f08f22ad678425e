#!/bin/sh
# End-to-end throughput, Varnel against tmux: CPU per frame (per line for the scroll), terminal
# and wire bytes, resident sizes, in interleaved pairs with their medians.
#
# usage: bench/e2e_throughput.sh [BUILD_DIR] [--pairs N] [--workloads dashboard,scroll,full]
#                                [--frames N] [--interval MS] [--lines N] [--full-frames N]
# BUILD_DIR defaults to build/ next to bench/; it must hold agent/varnel-agent, src/varnel and
# bench/frame_painter (a Release build). Defaults: 5 pairs; the dashboard at 600 frames 16 ms
# apart; the scroll of 100000 lines.
# Runs by hand only; needs python3 and tmux. Uses loopback and private tmux sockets only.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build="$here/../build"
case "${1:-}" in -*|"") ;; *) build=$1; shift ;; esac
build=$(cd "$build" && pwd)
for program in agent/varnel-agent src/varnel bench/frame_painter; do
    if [ ! -x "$build/$program" ]; then
        echo "missing $build/$program: build the project (with its benchmarks) first" >&2
        exit 1
    fi
done
command -v tmux >/dev/null || { echo "tmux is needed" >&2; exit 1; }
exec python3 "$here/e2e_measure.py" "$build" "$@"
