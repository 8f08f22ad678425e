#!/usr/bin/env python3
"""The end-to-end throughput measurement behind e2e_throughput.sh: Varnel against tmux.

One scripted program (frame_painter) draws a workload on an 80 x 25 screen, shown (a) by
varnel-agent and the varnel client in a pseudo-terminal, with a counting TCP forwarder on the
wire between them, and (b) in a private tmux server with an attached tmux client in a
pseudo-terminal. Both viewers hold a second, idle screen (a second tmux window). Counted from the
start of the workload until the outer terminal goes quiet after its end: CPU time of the
processes doing the showing (the painter itself is reported apart), bytes written to the outer
terminal, for Varnel the bytes on the wire, and the resident size of each showing process.

Workloads: dashboard (a few rows change per frame, paced) and scroll (a long file printed line by
line as fast as it goes). The two viewers run in interleaved pairs, the order alternating from pair
to pair; each pair gives a ratio, and the medians are printed. Loopback only; every wait bounded.
"""
import argparse
import os
import sys
import tempfile
import time

from e2e_common import (TmuxViewer, VarnelViewer, bench_environment, cpu_ms, median, rss_kb, wait_until)

PAINT_BOUND = 300.0  # seconds for the painter to finish
QUIET = 0.5          # the outer terminal has gone quiet after this long without output
QUIET_BOUND = 15.0
IDLE_SCREEN = ("idle", "exec sleep 3600")


def painter_command(painter, mode, count, interval, go, done):
    return f"exec '{painter}' {mode} {count} {interval} '{go}' '{done}'"


def measure(viewer, go, done):
    """Starts the painter and counts until the terminal is quiet after its last frame."""
    terminal, wire = viewer.terminal, viewer.wire
    cpu_before = {name: cpu_ms(pid) for name, pid in viewer.pids.items()}
    bytes_before = terminal.bytes
    wire_before = (wire.to_client, wire.to_server) if wire else (0, 0)
    started = time.monotonic()
    open(go, "w").close()
    if not wait_until(lambda: os.path.exists(done), PAINT_BOUND, 0.05):
        raise RuntimeError("the painter did not finish in time")
    wait_until(lambda: time.monotonic() - terminal.last_output > QUIET, QUIET_BOUND, 0.05)
    result = {
        "seconds": terminal.last_output - started,
        "cpu": {name: cpu_ms(pid) - cpu_before[name] for name, pid in viewer.pids.items()},
        "rss": {name: rss_kb(pid) for name, pid in viewer.pids.items()},
        "terminal": terminal.bytes - bytes_before,
    }
    if wire:
        result["wire_down"] = wire.to_client - wire_before[0]
        result["wire_up"] = wire.to_server - wire_before[1]
    with open(done) as f:
        result["painter_cpu"] = float(f.read().split()[1])
    return result


def run_once(kind, build, workload, work, env, run_number):
    go, done = os.path.join(work, f"go-{run_number}"), os.path.join(work, f"done-{run_number}")
    painter = os.path.join(build, "bench", "frame_painter")
    command = painter_command(painter, workload["mode"], workload["count"], workload["interval"], go, done)
    screens = [("paint", command), IDLE_SCREEN]
    viewer = VarnelViewer(build, screens, work, env) if kind == "Varnel" else TmuxViewer(screens, env)
    try:
        return measure(viewer, go, done)
    finally:
        viewer.close()


def print_workload(workload, pairs):
    unit, count = workload["unit"], workload["count"]
    names_v = list(pairs[0]["Varnel"]["cpu"])
    names_t = list(pairs[0]["tmux"]["cpu"])
    print(f"\n== {workload['title']} ==")
    print(f"CPU in microseconds per {unit}; terminal bytes per {unit}; seconds until the last output")
    header = (f"{'pair':<5}{'order':<8}" + "".join(f"{n:>14}" for n in names_v) + f"{'Varnel':>10}"
              + "".join(f"{n:>13}" for n in names_t) + f"{'tmux':>10}{'ratio':>8}"
              + f"{'term V':>9}{'term T':>9}{'secs V':>8}{'secs T':>8}")
    print(header)
    ratios, totals_v, totals_t = [], [], []
    per_process = {n: [] for n in names_v + names_t}
    for index, pair in enumerate(pairs, 1):
        v, t = pair["Varnel"], pair["tmux"]
        total_v = sum(v["cpu"].values()) * 1000 / count
        total_t = sum(t["cpu"].values()) * 1000 / count
        ratio = total_v / total_t if total_t else float("nan")
        ratios.append(ratio)
        totals_v.append(total_v)
        totals_t.append(total_t)
        for n in names_v:
            per_process[n].append(v["cpu"][n] * 1000 / count)
        for n in names_t:
            per_process[n].append(t["cpu"][n] * 1000 / count)
        print(f"{index:<5}{pair['order']:<8}" + "".join(f"{v['cpu'][n] * 1000 / count:14.1f}" for n in names_v)
              + f"{total_v:10.1f}" + "".join(f"{t['cpu'][n] * 1000 / count:13.1f}" for n in names_t)
              + f"{total_t:10.1f}{ratio:8.2f}{v['terminal'] / count:9.0f}{t['terminal'] / count:9.0f}"
              + f"{v['seconds']:8.2f}{t['seconds']:8.2f}")
    print(f"{'median':<13}" + "".join(f"{median(per_process[n]):14.1f}" for n in names_v)
          + f"{median(totals_v):10.1f}" + "".join(f"{median(per_process[n]):13.1f}" for n in names_t)
          + f"{median(totals_t):10.1f}{median(ratios):8.2f}"
          + f"{median([p['Varnel']['terminal'] / count for p in pairs]):9.0f}"
          + f"{median([p['tmux']['terminal'] / count for p in pairs]):9.0f}"
          + f"{median([p['Varnel']['seconds'] for p in pairs]):8.2f}"
          + f"{median([p['tmux']['seconds'] for p in pairs]):8.2f}")
    print(f"median ratio Varnel/tmux (CPU per {unit}): {median(ratios):.2f}")
    wire_down = median([p["Varnel"]["wire_down"] / count for p in pairs])
    wire_up = median([p["Varnel"]["wire_up"] / count for p in pairs])
    painter_v = median([p["Varnel"]["painter_cpu"] for p in pairs])
    painter_t = median([p["tmux"]["painter_cpu"] for p in pairs])
    print(f"wire bytes per {unit} (median): agent->client {wire_down:.0f}, client->agent {wire_up:.0f}; "
          f"painter CPU (not counted) {painter_v:.0f} ms under Varnel, {painter_t:.0f} ms under tmux")
    rss = "; ".join(f"{n} {median([p[k]['rss'][n] for p in pairs]) / 1024:.1f} MB"
                    for k, names in (("Varnel", names_v), ("tmux", names_t)) for n in names)
    print(f"resident size at the end (median): {rss}")


def main():
    parser = argparse.ArgumentParser(description="Varnel against tmux, CPU per frame on two workloads")
    parser.add_argument("build")
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--workloads", default="dashboard,scroll")
    parser.add_argument("--frames", type=int, default=600, help="dashboard frames")
    parser.add_argument("--interval", type=int, default=16, help="ms between dashboard frames")
    parser.add_argument("--lines", type=int, default=100000, help="lines the scroll prints")
    parser.add_argument("--full-frames", type=int, default=500, help="frames of the full-redraw workload")
    args = parser.parse_args()
    workloads = {
        "dashboard": {"mode": "dashboard", "count": args.frames, "interval": args.interval, "unit": "frame",
                      "title": f"dashboard: {args.frames} frames {args.interval} ms apart, three rows change each"},
        "scroll": {"mode": "scroll", "count": args.lines, "interval": 0, "unit": "line",
                   "title": f"scroll: {args.lines} lines of a file printed as fast as they go"},
        "full": {"mode": "full", "count": args.full_frames, "interval": 10, "unit": "frame",
                 "title": f"full redraw: {args.full_frames} frames 10 ms apart, every row changes"},
    }
    chosen = [w.strip() for w in args.workloads.split(",") if w.strip()]
    for name in chosen:
        if name not in workloads:
            parser.error(f"unknown workload {name}")
    env = bench_environment()
    run_number = 0
    with tempfile.TemporaryDirectory(prefix="varnel-e2e-bench-") as work:
        for name in chosen:
            workload = workloads[name]
            pairs = []
            for index in range(args.pairs):
                order = ("Varnel", "tmux") if index % 2 == 0 else ("tmux", "Varnel")
                pair = {"order": "V,T" if order[0] == "Varnel" else "T,V"}
                for kind in order:
                    run_number += 1
                    pair[kind] = run_once(kind, args.build, workload, work, env, run_number)
                pairs.append(pair)
                print(f"{name}: pair {index + 1} of {args.pairs} done", file=sys.stderr)
            print_workload(workload, pairs)
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
