"""Shared fixtures of the end-to-end suite: the real kavo-get binary, run in
a throw-away base folder with a throw-away HOME, and servers started on free
loopback ports."""

import ctypes
import os
import pty
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("KAVO_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get("KAVO_BUILD_DIR", SOURCE_DIR / "build"))
KAVO_GET = Path(os.environ.get("KAVO_GET", BUILD_DIR / "bin" / "kavo-get"))


def free_port():
    """A TCP port on 127.0.0.1 that nobody listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts_connections(port, host="127.0.0.1"):
    """True when something accepts a TCP connection on host:port now."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        return s.connect_ex((host, port)) == 0


_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def die_with_this_process():
    """A preexec_fn for subprocess: the child gets SIGKILL when this process
    (pytest) dies, even by SIGKILL, when no fixture can stop it any more.
    Checking the parent afterwards closes the race with a parent that died
    before the request took effect."""
    parent = os.getpid()

    def tie():
        if _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0 or os.getppid() != parent:
            os._exit(127)

    return tie


class ChildExited(RuntimeError):
    """The child ended before what was awaited happened."""


# Every child started and not yet stopped, for the session's reaper.
_running_children = set()


class ChildProcess:
    """A program a test starts (a server, mostly) that never outlives the
    test: it runs in a session and process group of its own, stopping it
    signals the whole group (SIGTERM, then SIGKILL), and it gets SIGKILL from
    the kernel when pytest dies. Standard input is /dev/null; standard
    output and error go to `log_file`. Use it through the `start_child`
    fixture, which stops it after the test."""

    def __init__(self, argv, log_file, env=None, cwd=None):
        self.argv = [str(a) for a in argv]
        self.log_file = Path(log_file)
        full_env = dict(os.environ)
        for name, value in (env or {}).items():
            if value is None:
                full_env.pop(name, None)
            else:
                full_env[name] = str(value)
        with open(self.log_file, "wb") as log:
            self.process = subprocess.Popen(
                self.argv,
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                env=full_env,
                cwd=str(cwd) if cwd else None,
                start_new_session=True,
                preexec_fn=die_with_this_process(),
            )
        _running_children.add(self)

    @property
    def pid(self):
        return self.process.pid

    def output(self):
        return self.log_file.read_text(errors="replace")

    def exit_code(self):
        """The exit status (negative: the signal) once the child ended,
        without reaping it: its group stays reserved until stop()."""
        if self.process.returncode is not None:
            return self.process.returncode
        info = os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        if info is None:
            return None
        return info.si_status if info.si_code == os.CLD_EXITED else -info.si_status

    def _fail(self, what):
        exited = self.exit_code() is not None
        self.stop()
        message = f"{self.argv[0]} {what}; its output:\n{self.output()}"
        raise ChildExited(message) if exited else RuntimeError(message)

    def wait_for_port(self, port, timeout=10.0, host="127.0.0.1"):
        """Waits until host:port accepts connections; ChildExited when the
        child ends first, RuntimeError after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while not accepts_connections(port, host):
            code = self.exit_code()
            if code is not None:
                self._fail(f"exited ({code}) before {host}:{port} accepted connections")
            if time.monotonic() >= deadline:
                self._fail(f"does not accept connections on {host}:{port} after {timeout} s")
            time.sleep(0.02)

    def wait_for_output(self, pattern, timeout=10.0):
        """Waits until the output matches the regular expression `pattern`
        (multi-line) and gives its first group, or the whole match."""
        expression = re.compile(pattern, re.MULTILINE)
        deadline = time.monotonic() + timeout
        while True:
            code = self.exit_code()
            found = expression.search(self.output())
            if found:
                return found.group(1) if expression.groups else found.group(0)
            if code is not None:
                self._fail(f"exited ({code}) without writing /{pattern}/")
            if time.monotonic() >= deadline:
                self._fail(f"wrote no /{pattern}/ within {timeout} s")
            time.sleep(0.02)

    def stop(self, grace=5.0):
        """SIGTERM to the group, SIGKILL to it after `grace` seconds or once
        the child itself ended (for what it left behind), then reaps it."""
        if self.process.returncode is not None:
            return
        deadline = time.monotonic() + grace
        if self.exit_code() is None:
            _signal_group(self.pid, signal.SIGTERM)
        while self.exit_code() is None and time.monotonic() < deadline:
            time.sleep(0.005)
        _signal_group(self.pid, signal.SIGKILL)
        self.process.wait()
        _running_children.discard(self)


def _signal_group(pid, signum):
    try:
        os.killpg(pid, signum)
    except ProcessLookupError:
        pass


def start_on_free_ports(argv_for_ports, log_file, count=1, env=None, cwd=None, attempts=5):
    """Starts a server that takes its `count` ports from its arguments
    (argv_for_ports(*ports) gives them; it may write a configuration file
    too) on free loopback ports and waits for each; gives (child, ports). A
    port taken meanwhile makes the server exit: other ports are tried then,
    up to `attempts` times. The caller stops the child (the session's reaper
    does at the latest)."""
    for attempt in range(1, attempts + 1):
        # Held together, so that the ports picked differ.
        held = [socket.socket(socket.AF_INET, socket.SOCK_STREAM) for _ in range(count)]
        try:
            for s in held:
                s.bind(("127.0.0.1", 0))
            ports = [s.getsockname()[1] for s in held]
        finally:
            for s in held:
                s.close()
        child = ChildProcess(argv_for_ports(*ports), log_file, env=env, cwd=cwd)
        try:
            for port in ports:
                child.wait_for_port(port)
            return child, ports
        except ChildExited:
            if attempt == attempts:
                raise


@pytest.fixture(scope="session", autouse=True)
def _child_reaper():
    """Stops at the end of the session whatever a session fixture or a
    failed test left running."""
    yield
    for child in list(_running_children):
        child.stop()


@pytest.fixture
def start_child(tmp_path):
    """start_child(argv, env=None, cwd=None) -> ChildProcess, stopped after
    the test. start_child.on_free_port(argv_for_port, ...) starts a server
    that takes its port from its arguments on a free loopback port, waits
    for it and gives (child, port); a port taken meanwhile makes the server
    exit, and another port is tried (up to five)."""
    started = []

    def start(argv, env=None, cwd=None):
        log = tmp_path / f"child-{len(started)}-{Path(str(argv[0])).name}.log"
        child = ChildProcess(argv, log, env=env, cwd=cwd)
        started.append(child)
        return child

    def on_free_port(argv_for_port, env=None, cwd=None, attempts=5):
        log = tmp_path / f"child-{len(started)}-server.log"
        child, ports = start_on_free_ports(argv_for_port, log, env=env, cwd=cwd, attempts=attempts)
        started.append(child)
        return child, ports[0]

    start.on_free_port = on_free_port
    yield start
    for child in reversed(started):
        child.stop()


class KavoRunner:
    """Runs kavo-get with a controlled environment."""

    def __init__(self, base_dir, home):
        self.base_dir = Path(base_dir)
        self.home = Path(home)
        self.env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "HOME": str(self.home),
            "USER": os.environ.get("USER", "root"),
            "LANG": "C.UTF-8",
            "KAVOBASEDIR": str(self.base_dir),
        }

    def run(self, *args, env=None, input=None, timeout=120, cwd=None, binary=None):
        full_env = dict(self.env)
        if env:
            for k, v in env.items():
                if v is None:
                    full_env.pop(k, None)
                else:
                    full_env[k] = v
        return subprocess.run(
            [str(binary or KAVO_GET), *[str(a) for a in args]],
            env=full_env,
            input=input,
            capture_output=True,
            timeout=timeout,
            cwd=str(cwd or self.home),
            preexec_fn=die_with_this_process(),
        )

    def run_on_terminal(self, *args):
        """Runs kavo-get with standard output on a pseudo-terminal (standard
        error on a pipe); returns the completed process with what the
        terminal received as its stdout. For short outputs only: the
        terminal is read once the program has ended."""
        main, secondary = pty.openpty()
        try:
            r = subprocess.run([str(KAVO_GET), *[str(a) for a in args]], env=self.env, stdout=secondary,
                               stderr=subprocess.PIPE, cwd=str(self.home), timeout=60,
                               preexec_fn=die_with_this_process())
            os.close(secondary)
            secondary = None
            out = b""
            while True:
                try:
                    chunk = os.read(main, 4096)
                except OSError:  # the terminal's other side is closed
                    break
                if not chunk:
                    break
                out += chunk
        finally:
            os.close(main)
            if secondary is not None:
                os.close(secondary)
        r.stdout = out
        return r


@pytest.fixture
def kavo(tmp_path):
    """A runner with an empty base folder (holding a "lib" folder, as an
    installation has) and an empty HOME."""
    base = tmp_path / "base"
    (base / "lib").mkdir(parents=True)
    home = tmp_path / "home"
    home.mkdir()
    return KavoRunner(base, home)


@pytest.fixture
def kavo_binary():
    assert KAVO_GET.exists(), f"build kavo-get first: {KAVO_GET} is missing"
    return KAVO_GET


def have(program):
    return shutil.which(program) is not None


@pytest.fixture(scope="session")
def slapd(tmp_path_factory):
    """A slapd with the Active Directory-like test directory, shared by the
    whole run (see directory_fixtures.py). Tests that change the directory
    write below OU=Sandbox under names of their own."""
    from directory_fixtures import SlapdServer

    server = SlapdServer(tmp_path_factory.mktemp("slapd")).start()
    yield server
    server.stop()
