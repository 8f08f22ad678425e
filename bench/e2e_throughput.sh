#!/bin/sh
# End-to-end throughput, Varnel against tmux: prints CPU and terminal bytes per frame, and wire bytes.
#
# usage: bench/e2e_throughput.sh [BUILD_DIR [FRAMES [INTERVAL_MS]]]
# BUILD_DIR defaults to build/ next to bench/; it must hold agent/varnel-agent, src/varnel and
# bench/frame_painter (a Release build). FRAMES defaults to 500, INTERVAL_MS to 10.
# Runs by hand only; needs python3 and tmux. Uses loopback and a private tmux socket only.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build"}
frames=${2:-500}
interval=${3:-10}
build=$(cd "$build" && pwd)
for program in agent/varnel-agent src/varnel bench/frame_painter; do
    if [ ! -x "$build/$program" ]; then
        echo "missing $build/$program: build the project (with its benchmarks) first" >&2
        exit 1
    fi
done
command -v tmux >/dev/null || { echo "tmux is needed" >&2; exit 1; }
exec python3 "$here/e2e_measure.py" "$build" "$frames" "$interval"
