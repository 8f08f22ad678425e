#!/usr/bin/env python3
"""The keystroke-to-echo measurement behind e2e_key_echo.sh: Varnel against tmux.

The far side runs key_echo, which writes every key it reads at one fixed cell. The viewer (the
varnel client talking straight to varnel-agent on loopback, or a tmux client attached to a private
tmux server) runs in a pseudo-terminal; this script writes one key byte into it, then reads the
viewer's output, skipping escape sequences, until the same character comes out. That interval is
one latency. Keys go 20 to 30 ms apart (a fast typist), cycling through the letters so each one
changes the cell. Rounds alternate between the viewers, each with a fresh viewer.
"""
import argparse
import os
import random
import sys
import tempfile
import threading
import time

from e2e_common import TmuxViewer, VarnelViewer, bench_environment, median, percentile

ECHO_BOUND = 2.0  # seconds: a key whose echo takes longer is counted as lost
WARM_UP_KEYS = 10
SLOW_MS = 20.0


class EchoWatcher:
    """Reads a terminal's output stream and notes every printable character with its time.
    Escape sequences (CSI, OSC and other strings, two- and three-byte escapes) and control
    characters are skipped; the state carries across chunks."""

    def __init__(self):
        self.changed = threading.Condition()
        self.seen = []  # (byte, time)
        self._state = "text"

    def feed(self, data, now):
        found = []
        state = self._state
        for byte in data:
            if state == "text":
                if byte == 0x1B:
                    state = "escape"
                elif 0x20 <= byte < 0x7F:
                    found.append(byte)
            elif state == "escape":
                if byte == 0x5B:
                    state = "csi"
                elif byte in (0x5D, 0x50, 0x58, 0x5E, 0x5F):  # OSC, DCS, SOS, PM, APC
                    state = "string"
                elif 0x20 <= byte <= 0x2F:  # an intermediate: one more byte ends it
                    state = "designate"
                else:
                    state = "text"
            elif state == "csi":
                if 0x40 <= byte <= 0x7E:
                    state = "text"
            elif state == "designate":
                state = "text"
            elif state == "string":
                if byte == 0x07:
                    state = "text"
                elif byte == 0x1B:
                    state = "string-escape"
            elif state == "string-escape":
                state = "text" if byte == 0x5C else "string"
        self._state = state
        if found:
            with self.changed:
                self.seen.extend((b, now) for b in found)
                self.changed.notify_all()

    def mark(self):
        with self.changed:
            return len(self.seen)

    def wait_for(self, byte, since, bound):
        """The time the byte was first seen after index `since`, or None at the bound."""
        deadline = time.monotonic() + bound
        with self.changed:
            while True:
                for seen_byte, when in self.seen[since:]:
                    if seen_byte == byte:
                        return when
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.changed.wait(left)


def run_round(kind, build, keys, work, env, rng):
    watcher = EchoWatcher()
    screens = [("echo", f"exec '{os.path.join(build, 'bench', 'key_echo')}'"), ("idle", "exec sleep 3600")]
    if kind == "Varnel":
        viewer = VarnelViewer(build, screens, work, env, watcher.feed, with_forwarder=False)
    else:
        viewer = TmuxViewer(screens, env, watcher.feed)
    latencies, lost = [], 0
    try:
        bytes_before = None
        for index in range(WARM_UP_KEYS + keys):
            if index == WARM_UP_KEYS:
                viewer.terminal.wait_quiet(0.1, 2.0)
                bytes_before = viewer.terminal.bytes
            key = ord("a") + index % 26
            since = watcher.mark()
            sent = time.monotonic()
            viewer.terminal.type(bytes([key]))
            shown = watcher.wait_for(key, since, ECHO_BOUND)
            if index >= WARM_UP_KEYS:
                if shown is None:
                    lost += 1
                else:
                    latencies.append((shown - sent) * 1000)
            pause = sent + rng.uniform(0.020, 0.030) - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        viewer.terminal.wait_quiet(0.1, 2.0)
        bytes_per_key = (viewer.terminal.bytes - bytes_before) / keys
    finally:
        viewer.close()
    return {"latencies": latencies, "lost": lost, "bytes_per_key": bytes_per_key}


def summary(latencies):
    ordered = sorted(latencies)
    return percentile(ordered, 0.50), percentile(ordered, 0.99), ordered[-1]


def main():
    parser = argparse.ArgumentParser(description="Keystroke to echo, Varnel against tmux")
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=4, help="rounds of each viewer")
    parser.add_argument("--keys", type=int, default=1000, help="keys a round")
    parser.add_argument("--seed", type=int, default=11)
    args = parser.parse_args()
    env = bench_environment()
    rng = random.Random(args.seed)
    rounds = []
    with tempfile.TemporaryDirectory(prefix="varnel-key-echo-") as work:
        for index in range(args.rounds):
            order = ("Varnel", "tmux") if index % 2 == 0 else ("tmux", "Varnel")
            for kind in order:
                result = run_round(kind, args.build, args.keys, work, env, rng)
                result["kind"] = kind
                rounds.append(result)
                print(f"round {index + 1} {kind} done", file=sys.stderr)

    print(f"keystroke to echo: {args.rounds} rounds of {args.keys} keys per viewer, 20-30 ms apart; "
          f"milliseconds")
    print(f"{'round':<7}{'viewer':<8}{'p50':>8}{'p99':>8}{'max':>8}{'>20ms':>7}{'lost':>6}{'bytes/key':>11}")
    for index, result in enumerate(rounds):
        p50, p99, worst = summary(result["latencies"])
        slow = sum(1 for value in result["latencies"] if value > SLOW_MS)
        print(f"{index // 2 + 1:<7}{result['kind']:<8}{p50:8.2f}{p99:8.2f}{worst:8.2f}{slow:7d}"
              f"{result['lost']:6d}{result['bytes_per_key']:11.1f}")
    totals = {}
    for kind in ("Varnel", "tmux"):
        mine = [r for r in rounds if r["kind"] == kind]
        every = [value for r in mine for value in r["latencies"]]
        p50, p99, worst = summary(every)
        totals[kind] = (p50, p99)
        slow = sum(1 for value in every if value > SLOW_MS)
        lost = sum(r["lost"] for r in mine)
        per_key = median([r["bytes_per_key"] for r in mine])
        print(f"{kind:<7} all {len(every)} keys: p50 {p50:.2f} ms, p99 {p99:.2f} ms, max {worst:.2f} ms, "
              f"{slow} over {SLOW_MS:.0f} ms, {lost} lost, {per_key:.1f} terminal bytes per key")
    print(f"Varnel/tmux: p50 {totals['Varnel'][0] / totals['tmux'][0]:.2f}x, "
          f"p99 {totals['Varnel'][1] / totals['tmux'][1]:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
