"""What the end-to-end benches share: the two viewers (Varnel, tmux) in a pseudo-terminal each,
per-process CPU and memory, and bounded waits. Loopback and a private tmux socket only."""
import fcntl
import os
import pty
import re
import select
import signal
import socket
import struct
import subprocess
import termios
import threading
import time

COLUMNS, ROWS = 80, 25
TICKS = os.sysconf("SC_CLK_TCK")
START_BOUND = 30.0  # seconds for either viewer to come up
SETTLE = 0.3        # a viewer has settled once its terminal has been quiet this long
SETTLE_BOUND = 10.0
PASSWORD = "bench password"


def cpu_ms(pid):
    """CPU time of one live process, all its threads, user and system, in milliseconds; 0 once
    it is gone. Read from the scheduler's nanosecond counters where they exist: the tick-based
    utime and stime are too coarse for runs of a few hundred milliseconds."""
    total_ns, found = 0, False
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                    total_ns += int(f.read().split()[0])
                    found = True
            except OSError:
                pass
    except OSError:
        return 0.0
    if found:
        return total_ns / 1e6
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) * 1000.0 / TICKS


def rss_kb(pid):
    """Resident set size of one live process in kB (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def wait_until(condition, bound, step=0.02):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def percentile(ordered, fraction):
    return ordered[min(len(ordered) - 1, int(fraction * (len(ordered) - 1) + 0.5))]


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


class PtyProgram:
    """A program in an 80 x 25 pseudo-terminal whose output is read and counted, never answered.
    on_output, when given, sees every chunk with the time it was read, on the reader thread."""

    def __init__(self, argv, env, on_output=None):
        self.bytes = 0
        self.last_output = time.monotonic()
        self._on_output = on_output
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
            now = time.monotonic()
            self.bytes += len(data)
            self.last_output = now
            if self._on_output:
                self._on_output(data, now)

    def type(self, data):
        os.write(self.fd, data)

    def wait_quiet(self, quiet=SETTLE, bound=SETTLE_BOUND):
        return wait_until(lambda: time.monotonic() - self.last_output > quiet, bound, 0.02)

    def close(self):
        terminate(self.pid)
        self._stop = True
        self._thread.join(timeout=2)
        try:
            os.close(self.fd)
        except OSError:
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


def bench_environment():
    env = {k: v for k, v in os.environ.items() if k not in ("TMUX", "TMUX_PANE")}
    env.update(TERM="xterm-256color", LANG="C.UTF-8", LC_ALL="C.UTF-8")
    return env


class VarnelViewer:
    """varnel-agent serving the given screens (name, shell command), and the varnel client in a
    pseudo-terminal showing the first, with a counting forwarder on the wire between them.
    with_forwarder=False connects the client straight to the agent (no extra hop for latency)."""

    name = "Varnel"

    def __init__(self, build, screens, work, env, on_output=None, with_forwarder=True, tls=None):
        """tls: None takes VARNEL_BENCH_TLS=1 from the environment; True runs a private session
        (the agent's key made in `work` and already trusted), False the original protocol."""
        self.process_names = ("varnel-agent", "varnel")
        if tls is None:
            tls = os.environ.get("VARNEL_BENCH_TLS") == "1"
        password_file = os.path.join(work, "password")
        with open(password_file, "w") as f:
            f.write(PASSWORD + "\n")
        self._log_path = os.path.join(work, f"agent-{time.monotonic_ns()}.log")
        self._log = open(self._log_path, "w")
        agent = os.path.join(build, "agent", "varnel-agent")
        state = os.path.join(work, "agent-state")
        argv = [agent, "--listen", "127.0.0.1:0", "--password-file", password_file, "--name", "bench"]
        argv += ["--state-dir", state] if tls else ["--tls", "off"]
        for screen_name, command in screens:
            argv += ["--screen", f"{screen_name}={command}"]
        self._agent = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=self._log, env=env)
        self.wire = self.terminal = None
        try:
            port = self._agent_port()
            if with_forwarder:
                self.wire = CountingForwarder(port)
                port = self.wire.port
            client_env = dict(env)
            if tls:
                client_env["XDG_CONFIG_HOME"] = trust_agent_key(agent, state, work, port, env)
            self.started = time.monotonic()
            self.terminal = PtyProgram([os.path.join(build, "src", "varnel"), f"127.0.0.1:{port}", PASSWORD],
                                       client_env, on_output)
            shown = (lambda: self.wire.to_server > 24 and self.terminal.bytes > 0) if self.wire else \
                (lambda: self.terminal.bytes > 0)
            if not wait_until(shown, START_BOUND):
                raise RuntimeError("varnel did not show the agent's screen")
            self.shown_after = time.monotonic() - self.started
            self.terminal.wait_quiet()
            self.pids = {"varnel-agent": self._agent.pid, "varnel": self.terminal.pid}
        except BaseException:
            self.close()
            raise

    def _agent_port(self):
        port = [None]

        def listening():
            with open(self._log_path) as f:
                m = re.search(r"listening on 127\.0\.0\.1:(\d+)", f.read())
            port[0] = m and int(m.group(1))
            return port[0] is not None

        if not wait_until(listening, START_BOUND):
            raise RuntimeError("varnel-agent did not start")
        return port[0]

    def close(self):
        if self.terminal:
            self.terminal.close()
        if self.wire:
            self.wire.close()
        terminate(self._agent.pid)
        self._log.close()


def trust_agent_key(agent, state, work, port, env):
    """A config folder whose known-servers file trusts the agent's key at 127.0.0.1:port."""
    printed = subprocess.run([agent, "--fingerprint", "--state-dir", state], env=dict(env, VARNEL_PASSWORD="x"),
                             capture_output=True, text=True, timeout=10, check=True).stdout.strip()
    config = os.path.join(work, f"config-{port}")
    os.makedirs(os.path.join(config, "varnel"), exist_ok=True)
    with open(os.path.join(config, "varnel", "known_servers"), "w") as f:
        f.write(f"127.0.0.1:{port} {printed}\n")
    return config


class TmuxViewer:
    """A private tmux server with one window per screen (name, shell command), status line off,
    and an attached tmux client in a pseudo-terminal showing the first."""

    name = "tmux"

    def __init__(self, screens, env, on_output=None):
        self.process_names = ("tmux server", "tmux client")
        self.wire = None
        self._tmux = ["tmux", "-L", f"varnel-bench-{os.getpid()}-{time.monotonic_ns()}", "-f", "/dev/null"]
        self._env = env
        self.terminal = None
        try:
            first_name, first_command = screens[0]
            self._run("new-session", "-d", "-s", "bench", "-n", first_name, "-x", str(COLUMNS), "-y", str(ROWS),
                      first_command)
            self._run("set-option", "-g", "status", "off")
            for screen_name, command in screens[1:]:
                self._run("new-window", "-d", "-t", "bench", "-n", screen_name, command)
            server_pid = int(self._run("display-message", "-p", "#{pid}").strip())
            self.terminal = PtyProgram(self._tmux + ["attach-session", "-t", "bench"], env, on_output)
            if not wait_until(lambda: self.terminal.bytes > 0, START_BOUND):
                raise RuntimeError("the tmux client did not draw")
            self.terminal.wait_quiet()
            self.pids = {"tmux server": server_pid, "tmux client": self.terminal.pid}
        except BaseException:
            self.close()
            raise

    def _run(self, *arguments):
        return subprocess.run(self._tmux + list(arguments), env=self._env, check=True, timeout=10,
                              capture_output=True, text=True).stdout

    def close(self):
        if self.terminal:
            self.terminal.close()
        subprocess.run(self._tmux + ["kill-server"], env=self._env, timeout=10,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
