#!/usr/bin/env python3
"""Private sessions against the original protocol, end to end: client and agent CPU per frame
of the dashboard, the time from starting varnel to its first screen (the login, TLS included),
and the resident sizes, in interleaved pairs with their medians.

usage: bench/e2e_tls.py BUILD_DIR [--pairs N] [--frames N] [--interval MS]
Runs by hand only; needs tmux only for nothing: the client runs in a pseudo-terminal of its own.
Uses loopback only."""

import argparse
import os
import sys
import tempfile

from e2e_common import VarnelViewer, bench_environment, median
from e2e_measure import IDLE_SCREEN, measure, painter_command


def run_once(build, tls, frames, interval, work, run_number):
    go, done = os.path.join(work, f"go-{run_number}"), os.path.join(work, f"done-{run_number}")
    painter = os.path.join(build, "bench", "frame_painter")
    screens = [("paint", painter_command(painter, "dashboard", frames, interval, go, done)), IDLE_SCREEN]
    viewer = VarnelViewer(build, screens, work, bench_environment(), tls=tls)
    try:
        result = measure(viewer, go, done)
        result["shown_after"] = viewer.shown_after
        return result
    finally:
        viewer.close()


def main():
    parser = argparse.ArgumentParser(description="Varnel with TLS against the original protocol")
    parser.add_argument("build")
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--frames", type=int, default=600)
    parser.add_argument("--interval", type=int, default=16)
    args = parser.parse_args()
    rows = []
    with tempfile.TemporaryDirectory(prefix="varnel-tls-bench-") as work:
        for index in range(args.pairs):
            order = (False, True) if index % 2 == 0 else (True, False)
            pair = {}
            for tls in order:
                pair[tls] = run_once(args.build, tls, args.frames, args.interval, work, len(rows) * 2 + len(pair))
            rows.append(pair)
            print(f"pair {index + 1} of {args.pairs} done", file=sys.stderr)

    def per_frame(result):
        return sum(result["cpu"].values()) * 1000 / args.frames

    print(f"dashboard: {args.frames} frames {args.interval} ms apart; CPU in microseconds per frame "
          "(client and agent together)")
    print(f"{'pair':<6}{'plain':>10}{'TLS':>10}{'ratio':>8}{'login plain ms':>16}{'login TLS ms':>14}")
    ratios = []
    for index, pair in enumerate(rows, 1):
        plain, private = per_frame(pair[False]), per_frame(pair[True])
        ratios.append(private / plain if plain else float("nan"))
        print(f"{index:<6}{plain:10.1f}{private:10.1f}{ratios[-1]:8.2f}"
              f"{pair[False]['shown_after'] * 1000:16.0f}{pair[True]['shown_after'] * 1000:14.0f}")
    print(f"median ratio TLS/plain (CPU per frame): {median(ratios):.2f}")
    for tls, label in ((False, "plain"), (True, "TLS")):
        cpu = {name: median([p[tls]["cpu"][name] * 1000 / args.frames for p in rows]) for name in rows[0][tls]["cpu"]}
        rss = {name: median([p[tls]["rss"][name] for p in rows]) / 1024 for name in rows[0][tls]["rss"]}
        shown = median([p[tls]["shown_after"] for p in rows]) * 1000
        print(f"{label}: " + ", ".join(f"{n} {cpu[n]:.1f} us/frame" for n in cpu)
              + "; resident " + ", ".join(f"{n} {rss[n]:.1f} MB" for n in rss)
              + f"; start to first screen {shown:.0f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
