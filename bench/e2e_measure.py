#!/usr/bin/env python3
"""The end-to-end throughput measurement behind e2e_throughput.sh: Varnel against tmux.

One scripted program (frame_painter) redraws an 80 x 25 screen for a number of frames, shown
(a) by varnel-agent and the varnel client in a pseudo-terminal, with a counting TCP forwarder on
the wire between them, and (b) in a private tmux server with an attached tmux client in a
pseudo-terminal. Counted from the first frame until the outer terminal goes quiet after the last:
CPU time of the processes doing the showing (the painter itself is reported apart), bytes written
to the outer terminal, and for Varnel the bytes on the wire. Loopback only; every wait is bounded.
"""
import fcntl
import os
import pty
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

COLUMNS, ROWS = 80, 25
TICKS = os.sysconf("SC_CLK_TCK")
START_BOUND = 30.0   # seconds for either side to come up
PAINT_BOUND = 300.0  # seconds for the painter to finish
QUIET = 0.5          # the outer terminal has gone quiet after this long without output
QUIET_BOUND = 15.0


def cpu_ms(pid):
    """utime + stime of one live process, in milliseconds (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) * 1000.0 / TICKS


def wait_until(condition, bound, step=0.02):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


class PtyProgram:
    """A program in an 80 x 25 pseudo-terminal whose output is read and counted, never answered."""

    def __init__(self, argv, env):
        self.bytes = 0
        self.last_output = time.monotonic()
        self._stop = False
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stop:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                return
            if not data:
                return
            self.bytes += len(data)
            self.last_output = time.monotonic()

    def close(self):
        terminate(self.pid)
        self._stop = True
        self._thread.join(timeout=2)
        try:
            os.close(self.fd)
        except OSError:
            pass


def terminate(pid):
    """SIGTERM, then SIGKILL after 3 s; reaps it when it is our child."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done:
                return
        except ChildProcessError:
            if not os.path.exists(f"/proc/{pid}"):
                return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass


class CountingForwarder:
    """Accepts one loopback connection and forwards it to the target, counting both directions."""

    def __init__(self, target_port):
        self.to_client = 0
        self.to_server = 0
        self._target_port = target_port
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1)
        self.port = self._listener.getsockname()[1]
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        self._listener.settimeout(START_BOUND)
        try:
            client, _ = self._listener.accept()
        except OSError:
            return
        server = socket.create_connection(("127.0.0.1", self._target_port), timeout=5)
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.setblocking(False)
        peer = {client: server, server: client}
        while not self._stop:
            ready, _, _ = select.select([client, server], [], [], 0.1)
            for s in ready:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    self._stop = True
                    break
                if s is server:
                    self.to_client += len(data)
                else:
                    self.to_server += len(data)
                peer[s].setblocking(True)
                peer[s].sendall(data)
                peer[s].setblocking(False)
        client.close()
        server.close()

    def close(self):
        self._stop = True
        self._thread.join(timeout=2)
        self._listener.close()


def painter_command(painter, frames, interval, go, done):
    return f"exec '{painter}' {frames} {interval} '{go}' '{done}'"


def measure(showing_pids, terminal, painter_go, painter_done, wire=None):
    """Starts the painter and counts until the terminal is quiet after its last frame."""
    cpu_before = {name: cpu_ms(pid) for name, pid in showing_pids.items()}
    bytes_before = terminal.bytes
    wire_before = (wire.to_client, wire.to_server) if wire else (0, 0)
    started = time.monotonic()
    open(painter_go, "w").close()
    if not wait_until(lambda: os.path.exists(painter_done), PAINT_BOUND, 0.05):
        raise RuntimeError("the painter did not finish in time")
    wait_until(lambda: time.monotonic() - terminal.last_output > QUIET, QUIET_BOUND, 0.05)
    result = {
        "seconds": time.monotonic() - started,
        "cpu": {name: cpu_ms(pid) - cpu_before[name] for name, pid in showing_pids.items()},
        "terminal": terminal.bytes - bytes_before,
    }
    if wire:
        result["wire_down"] = wire.to_client - wire_before[0]
        result["wire_up"] = wire.to_server - wire_before[1]
    with open(painter_done) as f:
        pid, painter_cpu = f.read().split()
    result["painter_cpu"] = float(painter_cpu)
    return result


def run_varnel(build, painter, frames, interval, work, env):
    go, done = os.path.join(work, "go-varnel"), os.path.join(work, "done-varnel")
    password_file = os.path.join(work, "password")
    with open(password_file, "w") as f:
        f.write("bench password\n")
    log_path = os.path.join(work, "agent.log")
    log = open(log_path, "w")
    agent = subprocess.Popen(
        [os.path.join(build, "agent", "varnel-agent"), "--listen", "127.0.0.1:0",
         "--password-file", password_file, "--name", "bench",
         "--screen", "paint=" + painter_command(painter, frames, interval, go, done)],
        stdout=subprocess.DEVNULL, stderr=log, env=env)
    forwarder = client = None
    try:
        port = [None]

        def listening():
            with open(log_path) as f:
                m = re.search(r"listening on 127\.0\.0\.1:(\d+)", f.read())
            port[0] = m and int(m.group(1))
            return port[0] is not None

        if not wait_until(listening, START_BOUND):
            raise RuntimeError("varnel-agent did not start")
        forwarder = CountingForwarder(port[0])
        client = PtyProgram([os.path.join(build, "src", "varnel"), f"127.0.0.1:{forwarder.port}",
                             "bench password"], env)
        # Logged in (the 24-byte AUTH_RESPONSE) and past it (SCREEN_START), with the terminal set up.
        if not wait_until(lambda: forwarder.to_server > 24 and client.bytes > 0, START_BOUND):
            raise RuntimeError("varnel did not show the agent's screen")
        time.sleep(1.0)
        return measure({"varnel-agent": agent.pid, "varnel": client.pid}, client, go, done, forwarder)
    finally:
        if client:
            client.close()
        if forwarder:
            forwarder.close()
        terminate(agent.pid)
        log.close()


def run_tmux(painter, frames, interval, work, env):
    go, done = os.path.join(work, "go-tmux"), os.path.join(work, "done-tmux")
    socket_name = f"varnel-bench-{os.getpid()}"
    tmux = ["tmux", "-L", socket_name, "-f", "/dev/null"]
    client = None
    try:
        subprocess.run(tmux + ["new-session", "-d", "-s", "bench", "-x", str(COLUMNS), "-y", str(ROWS),
                               painter_command(painter, frames, interval, go, done)],
                       env=env, check=True, timeout=10)
        subprocess.run(tmux + ["set-option", "-g", "status", "off"], env=env, check=True, timeout=10)
        server_pid = int(subprocess.run(tmux + ["display-message", "-p", "#{pid}"], env=env, check=True,
                                        timeout=10, capture_output=True, text=True).stdout.strip())
        client = PtyProgram(tmux + ["attach-session", "-t", "bench"], env)
        if not wait_until(lambda: client.bytes > 0, START_BOUND):
            raise RuntimeError("the tmux client did not draw")
        time.sleep(1.0)
        return measure({"tmux server": server_pid, "tmux client": client.pid}, client, go, done)
    finally:
        if client:
            client.close()
        subprocess.run(tmux + ["kill-server"], env=env, timeout=10,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    if len(sys.argv) != 4:
        print("usage: e2e_measure.py BUILD_DIR FRAMES INTERVAL_MS", file=sys.stderr)
        return 2
    build, frames, interval = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    painter = os.path.join(build, "bench", "frame_painter")
    env = {k: v for k, v in os.environ.items() if k not in ("TMUX", "TMUX_PANE")}
    env.update(TERM="xterm-256color", LANG="C.UTF-8", LC_ALL="C.UTF-8")
    with tempfile.TemporaryDirectory(prefix="varnel-e2e-bench-") as work:
        varnel = run_varnel(build, painter, frames, interval, work, env)
        tmux = run_tmux(painter, frames, interval, work, env)

    def per_frame(value):
        return value / frames

    v_cpu, t_cpu = sum(varnel["cpu"].values()), sum(tmux["cpu"].values())
    print(f"{frames} frames of 80 x 25, {interval} ms apart (painter CPU, not counted: "
          f"{varnel['painter_cpu']:.0f} ms under Varnel, {tmux['painter_cpu']:.0f} ms under tmux)")
    print(f"wall time: Varnel {varnel['seconds']:.2f} s, tmux {tmux['seconds']:.2f} s\n")
    for name, value in list(varnel["cpu"].items()) + list(tmux["cpu"].items()):
        print(f"  CPU {name:<14} {value:8.0f} ms")
    print()
    print(f"{'per frame':<26}{'Varnel':>12}{'tmux':>12}{'Varnel/tmux':>14}")
    rows = [("CPU ms", per_frame(v_cpu), per_frame(t_cpu), "{:12.3f}"),
            ("terminal bytes", per_frame(varnel["terminal"]), per_frame(tmux["terminal"]), "{:12.0f}")]
    for label, v, t, fmt in rows:
        ratio = f"{v / t:14.2f}" if t else f"{'-':>14}"
        print(f"{label:<26}{fmt.format(v)}{fmt.format(t)}{ratio}")
    print(f"{'wire bytes (agent->client)':<26}{per_frame(varnel['wire_down']):12.0f}{'-':>12}")
    print(f"{'wire bytes (client->agent)':<26}{per_frame(varnel['wire_up']):12.0f}{'-':>12}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
