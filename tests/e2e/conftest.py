"""Shared fixtures of the end-to-end suite: the real kavo-get binary, run in
a throw-away base folder with a throw-away HOME, and servers started on free
loopback ports."""

import ctypes
import os
import pty
import random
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


# Set by .ci/run: a test that would be skipped because something it needs
# cannot start here (a server, a tool, root, a namespace) fails instead, so
# that a CI run proves the real peers ran. Every skip of this suite is of
# that kind.
REQUIRE_FIXTURES = os.environ.get("KAVO_REQUIRE_FIXTURES") == "1"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if REQUIRE_FIXTURES and report.skipped and not hasattr(report, "wasxfail"):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        reason = reason[len("Skipped: "):] if reason.startswith("Skipped: ") else reason
        report.outcome = "failed"
        report.longrepr = "%s (KAVO_REQUIRE_FIXTURES=1: what cannot start fails the run)" % reason


def pytest_sessionfinish(session, exitstatus):
    """The run's temporary folders go with it (pytest itself keeps the last
    three runs'): every server fixture has stopped by now. KAVO_KEEP_TMP=1
    keeps them for a look after a failure."""
    if os.environ.get("KAVO_KEEP_TMP") == "1":
        return
    factory = getattr(session.config, "_tmp_path_factory", None)
    base = getattr(factory, "_basetemp", None)
    if base is not None:
        shutil.rmtree(base, ignore_errors=True)


# The start of a shell script run by `unshare --mount --propagation
# unchanged`: the new mount namespace's mounts made private, so that the
# bind mounts made there stay there. In a chroot "/" is no mount point and
# cannot be made private (unshare's own default fails there); its mounts are
# private already when no mount of the machine is shared.
PRIVATE_MOUNTS = '{ mount --make-rprivate / 2>/dev/null || ! grep -q " shared:" /proc/1/mountinfo; }'


def _outgoing_port_range():
    try:
        low, high = (int(n) for n in Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


_port_picker = random.Random()


def free_port():
    """A TCP port on 127.0.0.1 that nobody listens on right now, picked below
    the range the kernel hands out to outgoing connections: a port asked of
    the kernel (bind to 0) comes from that range, and between this pick and
    the listener's bind another test's connections (a flood holds thousands of
    them) could take it, so that the program under test could not listen."""
    low, _ = _outgoing_port_range()
    for _ in range(100 if low > 11000 else 0):
        port = _port_picker.randrange(10000, low)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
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
        # The ThreadSanitizer build's options (CMakeLists.txt) reach the runs.
        if "TSAN_OPTIONS" in os.environ:
            self.env["TSAN_OPTIONS"] = os.environ["TSAN_OPTIONS"]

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

    def run_on_terminal(self, *args, stdin_too=False):
        """Runs kavo-get with standard output (and standard input with
        `stdin_too`) on a pseudo-terminal, standard error on a pipe; returns
        the completed process with what the terminal received as its
        stdout. For short outputs only: the terminal is read once the
        program has ended."""
        main, secondary = pty.openpty()
        try:
            r = subprocess.run([str(KAVO_GET), *[str(a) for a in args]], env=self.env, stdout=secondary,
                               stdin=secondary if stdin_too else None,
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


# ---------------------------------------------------------------------------
# nginx: HTTP and HTTPS servers for the HTTP parties of the tool

NGINX = "/usr/sbin/nginx"
NGINX_ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=str(cwd), check=True, capture_output=True)


class TestCA:
    """A throw-away certificate authority made with the openssl command:
    "ca.crt" (PEM) signs server and client certificates issued on demand."""

    def __init__(self, folder, name="Kavo E2E Test CA"):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.cert = self.folder / "ca.crt"
        self.key = self.folder / "ca.key"
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", self.key.name, "-out", self.cert.name, "-days", "3", "-subj", "/CN=" + name,
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign,digitalSignature", cwd=self.folder)
        self._serial = 1

    @property
    def pem(self):
        return self.cert.read_text()

    def issue(self, name, server=False, key_password=None):
        """A certificate for `name` signed by this CA: a server certificate
        for 127.0.0.1 and localhost, else a client one. Returns (cert path,
        key path); the key is encrypted with `key_password` when given."""
        self._serial += 1
        base = f"{name.replace(' ', '_')}-{self._serial}"
        key, csr, crt = base + ".key", base + ".csr", base + ".crt"
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                 "-out", csr, "-subj", "/CN=" + name, cwd=self.folder)
        ext = self.folder / (base + ".ext")
        lines = ["basicConstraints=CA:FALSE", "subjectKeyIdentifier=hash", "authorityKeyIdentifier=keyid:always"]
        if server:
            lines += ["subjectAltName=IP:127.0.0.1,DNS:localhost", "extendedKeyUsage=serverAuth",
                      "keyUsage=critical,digitalSignature,keyEncipherment"]
        else:
            lines += ["extendedKeyUsage=clientAuth", "keyUsage=critical,digitalSignature"]
        ext.write_text("\n".join(lines) + "\n")
        _openssl("x509", "-req", "-in", csr, "-CA", self.cert.name, "-CAkey", self.key.name, "-set_serial",
                 str(self._serial), "-days", "3", "-extfile", ext.name, "-out", crt, cwd=self.folder)
        if key_password is not None:
            _openssl("pkey", "-in", key, "-aes256", "-passout", "pass:" + key_password, "-out", key + ".enc",
                     cwd=self.folder)
            (self.folder / key).unlink()
            key = key + ".enc"
        return self.folder / crt, self.folder / key


class NginxServer:
    """A real nginx (Debian's nginx-light) on a free loopback port, serving
    the folder `root` ("/"), plainly or over TLS with a certificate signed by
    `ca` (a TestCA). Files are served with these content types: .json
    application/json, .txt text/plain, .html text/html, .zip
    application/zip, anything else application/octet-stream.

    Options: `locations` (text inside "server {}"), `http_directives`
    (inside "http {}"), `echo` (load the echo module: "echo_request_body"
    and friends), `client_cert` (TLS: ask for a client certificate without
    checking it, answer its subject in the header X-Client-Subject and at
    "/client-cert").

    Besides nginx's access log (access_log()), every request is written to
    a request log read by requests(): dicts with connection (equal numbers:
    one kept connection), method, uri, status, protocol, user_agent,
    client_subject, accept_encoding, authorization."""

    def __init__(self, folder, ca=None, locations="", http_directives="", echo=False, client_cert=False):
        self.folder = Path(folder)
        self.root = self.folder / "root"
        self.root.mkdir(parents=True, exist_ok=True)
        (self.folder / "tmp").mkdir(exist_ok=True)
        self.ca = ca
        self.tls = ca is not None
        if self.tls:
            self.cert, self.key = ca.issue("127.0.0.1", server=True)
        self.port = None

        def argv(port):
            self.port = port
            self._write_config(locations, http_directives, echo, client_cert)
            (self.folder / "error.log").unlink(missing_ok=True)
            return [NGINX, "-e", self.folder / "error.log", "-p", f"{self.folder}/", "-c", self.folder / "nginx.conf"]

        try:
            self.child, _ = start_on_free_ports(argv, self.folder / "nginx.out")
        except RuntimeError as e:
            raise RuntimeError(f"{e}\nnginx's error log:\n{self.error_log()}") from None

    @property
    def ca_file(self):
        return self.ca.cert if self.ca else None

    def url(self, path="/"):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}{path}"

    def add_file(self, relative, content):
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)
        return path

    def _write_config(self, locations, http_directives, echo, client_cert):
        d = self.folder
        conf = ["daemon off;", "master_process off;", "worker_processes 1;", f"pid {d}/nginx.pid;",
                f"error_log {d}/error.log info;"]
        if echo:
            conf.append(f"load_module {NGINX_ECHO_MODULE};")
        conf += ["events { worker_connections 64; }", "http {", f"  access_log {d}/access.log;",
                 "  log_format kavo_requests '$connection\\t$request_method\\t$request_uri\\t$status\\t"
                 "$server_protocol\\t$http_user_agent\\t$ssl_client_s_dn\\t$http_accept_encoding\\t"
                 "$http_authorization';",
                 f"  access_log {d}/requests.log kavo_requests;"]
        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
            conf.append(f"  {kind}_temp_path {d}/tmp/{kind};")
        conf += ["  types { application/json json; text/plain txt; text/html html; application/zip zip; }",
                 "  default_type application/octet-stream;", http_directives, "  server {",
                 f"    listen 127.0.0.1:{self.port}{' ssl' if self.tls else ''};", "    server_name localhost;",
                 f"    root {self.root};"]
        if self.tls:
            conf += [f"    ssl_certificate {self.cert};", f"    ssl_certificate_key {self.key};"]
            if client_cert:
                conf += ["    ssl_verify_client optional_no_ca;",
                         "    add_header X-Client-Subject $ssl_client_s_dn always;",
                         "    location = /client-cert { default_type text/plain; return 200 $ssl_client_s_dn; }"]
        conf += [locations, "  }", "}"]
        (d / "nginx.conf").write_text("\n".join(conf) + "\n")

    def stop(self):
        self.child.stop()

    def error_log(self):
        p = self.folder / "error.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def access_log(self):
        p = self.folder / "access.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def requests(self, at_least=0):
        """The requests logged so far, waiting up to 5 seconds for
        `at_least` of them (nginx logs a request once it has answered)."""
        names = ("connection", "method", "uri", "status", "protocol", "user_agent", "client_subject",
                 "accept_encoding", "authorization")
        deadline = time.monotonic() + 5
        while True:
            p = self.folder / "requests.log"
            lines = p.read_text(errors="replace").split("\n")[:-1] if p.exists() else []
            rows = []
            for line in lines:
                fields = line.split("\t")
                if len(fields) != len(names):
                    continue
                row = {k: ("" if v == "-" else v) for k, v in zip(names, fields)}
                row["connection"] = int(row["connection"])
                row["status"] = int(row["status"])
                rows.append(row)
            if len(rows) >= at_least or time.monotonic() > deadline:
                return rows
            time.sleep(0.02)


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    """One test CA for the whole session (making keys is the slow part)."""
    if not have("openssl"):
        pytest.skip("openssl is missing")
    return TestCA(tmp_path_factory.mktemp("test-ca"))


@pytest.fixture
def nginx(tmp_path, test_ca):
    """Starts nginx servers for one test and stops them after it:
    nginx(tls=True, locations=..., ...) returns a NginxServer."""
    if not os.access(NGINX, os.X_OK):
        pytest.skip("nginx is missing (Debian nginx-light)")
    servers = []

    def start(tls=False, **options):
        folder = tmp_path / f"nginx-{len(servers)}"
        server = NginxServer(folder, ca=test_ca if tls else None, **options)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture(scope="session")
def slapd(tmp_path_factory):
    """A slapd with the Active Directory-like test directory, shared by the
    whole run (see directory_fixtures.py). Tests that change the directory
    write below OU=Sandbox under names of their own."""
    from directory_fixtures import SlapdServer

    server = SlapdServer(tmp_path_factory.mktemp("slapd")).start()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def kerberos_realm(tmp_path_factory):
    """A throw-away Kerberos realm (KAVO.TEST, the user jdoe, the service
    ldap/127.0.0.1) shared by the whole run (see kerberos_fixtures.py).
    Tests that empty its ticket cache fill it again (realm.kinit())."""
    from kerberos_fixtures import KerberosRealm

    realm = KerberosRealm(tmp_path_factory.mktemp("krb5")).start()
    yield realm
    realm.stop()


@pytest.fixture(scope="session")
def kerberos_slapd(tmp_path_factory, kerberos_realm):
    """A slapd like `slapd` whose SASL GSSAPI binds use `kerberos_realm`."""
    from directory_fixtures import SlapdServer

    environment = {"KRB5_KTNAME": "FILE:%s" % kerberos_realm.service_keytab("ldap/127.0.0.1"),
                   "KRB5_CONFIG": str(kerberos_realm.config_file)}
    server = SlapdServer(tmp_path_factory.mktemp("kerberos-slapd"), environment=environment).start()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def samba_dc(tmp_path_factory):
    """A real Active Directory domain controller (Samba) on a loopback
    address of its own, shared by the whole run (see samba_dc_fixtures.py):
    the users and groups of its USERS and GROUPS, BULK_COUNT users below
    BULK_OU. Skips, saying why, where it cannot run (not root). Tests that
    empty its ticket cache fill it again (samba_dc.kinit())."""
    from samba_dc_fixtures import SambaDC, unavailable_reason

    reason = unavailable_reason()
    if reason:
        pytest.skip(reason)
    dc = SambaDC(tmp_path_factory.mktemp("samba-dc"))
    try:
        dc.start()
        print("\nSamba domain controller on %s ready after %.1f s: %s" % (dc.address, dc.startup_seconds, dc.timings))
        yield dc
    finally:
        dc.stop()


# ---------------------------------------------------------------------------
# The fake central server (tests/servers/central_server.py)

CENTRAL_SERVER = SOURCE_DIR / "tests" / "servers" / "central_server.py"


def control_request(url, body=None):
    """A control request to one of our test servers: POST of `body` as JSON
    (bytes as they are; GET without one), TLS unverified; the JSON answer."""
    import json
    import ssl
    import urllib.request

    data = None if body is None else body if isinstance(body, bytes) else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method="POST" if data is not None else "GET")
    context = ssl._create_unverified_context() if url.startswith("https:") else None
    with urllib.request.urlopen(request, context=context, timeout=10) as answer:
        return json.loads(answer.read())


class ScriptedServer:
    """What our fake servers share: a child printing its port, control
    requests under "/__test__/", script(path, *answers) queueing the next
    answers of a path, requests() reading what it received, reset()
    forgetting both. Subclasses set `child`, `port` and `tls`."""

    def url(self, path=""):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}{path}"

    def _control(self, path, body=None):
        return control_request(self.url(path), body)

    def script(self, path, *answers):
        self._control("/__test__/script", {"path": path, "responses": list(answers)})

    def requests(self):
        return self._control("/__test__/requests")

    def reset(self):
        self._control("/__test__/reset", {})

    def stop(self):
        self.child.stop()


class CentralServer(ScriptedServer):
    """A fake central server on a port it picks itself (127.0.0.1): plain
    HTTP, or HTTPS with a certificate of `ca` (a TestCA), optionally asking
    for a client certificate of that CA. script(path, *answers) queues the
    next answers of a path ({"status", "headers", "body", "sticky"}),
    requests() reads what it received, reset() forgets both."""

    def __init__(self, folder, ca=None, client_cert=False, keytab=None, env=None, signing_ca=None):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.ca = ca
        argv = ["/usr/bin/python3", CENTRAL_SERVER]
        if ca:
            cert, key = ca.issue("127.0.0.1", server=True)
            argv += ["--cert", cert, "--key", key]
            if client_cert:
                argv += ["--client-ca", ca.cert]
        if keytab:
            argv += ["--keytab", keytab]
        if signing_ca:
            # Signs the temporary client certificates asked for at login.
            argv += ["--ca-cert", signing_ca.cert, "--ca-key", signing_ca.key]
        self.child = ChildProcess(argv, self.folder / "central_server.log", env=env)
        self.port = int(self.child.wait_for_output(r"^(\d+)\n"))
        self.tls = bool(ca)

    def uploads(self):
        """What the upload routes received: route, filename, size, sha256,
        parts."""
        return self._control("/__test__/uploads")

    def serve_file(self, path, content, disposition=None, cut=None):
        """GET and HEAD of `path` answer `content` (Range honoured), with a
        Content-Disposition header when given; with `cut`, a GET without
        Range sends only the first `cut` bytes and closes."""
        from urllib.parse import urlencode
        query = {"path": path}
        if disposition is not None:
            query["disposition"] = disposition
        if cut is not None:
            query["cut"] = cut
        self._control("/__test__/file?" + urlencode(query), content)


@pytest.fixture(scope="session")
def central_server(tmp_path_factory, kerberos_realm):
    """One plain-HTTP fake central server for the session, whose
    "/negotiate" accepts tickets of `kerberos_realm`; reset it before use."""
    server = CentralServer(tmp_path_factory.mktemp("central-server"),
                           keytab=kerberos_realm.service_keytab("HTTP/127.0.0.1"),
                           env=kerberos_realm.environment())
    yield server
    server.stop()


@pytest.fixture
def fake_server(central_server):
    """The session's fake central server, reset for this test."""
    central_server.reset()
    return central_server


# ---------------------------------------------------------------------------
# A server that answers at its own pace (tests/servers/drip_server.py)

DRIP_SERVER = SOURCE_DIR / "tests" / "servers" / "drip_server.py"


@pytest.fixture(scope="session")
def drip_server(tmp_path_factory):
    """The root URL of one drip server for the session (plain HTTP)."""
    folder = tmp_path_factory.mktemp("drip-server")
    child = ChildProcess(["/usr/bin/python3", DRIP_SERVER], folder / "drip_server.log")
    port = int(child.wait_for_output(r"^(\d+)\n"))
    yield f"http://127.0.0.1:{port}"
    child.stop()


# ---------------------------------------------------------------------------
# The fake OpenID Connect provider (tests/servers/oidc_provider.py) and the
# fake browser opener (tests/servers/fake_browser.sh)

OIDC_PROVIDER = SOURCE_DIR / "tests" / "servers" / "oidc_provider.py"
FAKE_BROWSER = SOURCE_DIR / "tests" / "servers" / "fake_browser.sh"


class OidcProvider(ScriptedServer):
    """A fake OpenID Connect provider over HTTPS with a certificate of `ca`
    (a TestCA) on a port it picks itself (127.0.0.1), knowing the client
    "kavo-client" / "kavo-secret". mode(**modes) turns on test modes
    ("wrong_state", "discovery_404", "token_error"), codes() lists the
    authorization codes handed out, reset() forgets both and the requests."""

    client_id = "kavo-client"
    client_secret = "kavo-secret"
    tls = True

    def __init__(self, folder, ca):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.ca = ca
        cert, key = ca.issue("127.0.0.1", server=True)
        argv = ["/usr/bin/python3", OIDC_PROVIDER, "--cert", cert, "--key", key, "--client-id", self.client_id,
                "--client-secret", self.client_secret]
        self.child = ChildProcess(argv, self.folder / "oidc_provider.log", env={"PYTHONDONTWRITEBYTECODE": "1"})
        self.port = int(self.child.wait_for_output(r"^(\d+)\n"))

    def client_settings(self, redirect_port, callback_timeout=20):
        """The client's settings for this provider, the redirect caught on
        `redirect_port`, as the central server hands them out."""
        return {"issuer": self.url(), "client_id": self.client_id, "client_secret": self.client_secret,
                "redirect_uri": f"http://127.0.0.1:{redirect_port}/callback", "verify_cert": str(self.ca.cert),
                "callback_timeout": callback_timeout}

    def mode(self, **modes):
        self._control("/__test__/mode", modes)

    def codes(self):
        return self._control("/__test__/codes")


@pytest.fixture(scope="session")
def oidc_provider_server(tmp_path_factory, test_ca):
    provider = OidcProvider(tmp_path_factory.mktemp("oidc-provider"), test_ca)
    yield provider
    provider.stop()


@pytest.fixture
def oidc_provider(oidc_provider_server):
    """The session's fake OpenID Connect provider, reset for this test."""
    oidc_provider_server.reset()
    return oidc_provider_server


@pytest.fixture
def fake_browser_path(tmp_path):
    """A PATH value whose first folder holds the fake browser as "xdg-open"
    (the first desktop opener the tool tries)."""
    folder = tmp_path / "fake-browser-bin"
    folder.mkdir()
    opener = folder / "xdg-open"
    shutil.copyfile(FAKE_BROWSER, opener)
    opener.chmod(0o755)
    return f"{folder}:/usr/local/bin:/usr/bin:/bin"


# ---------------------------------------------------------------------------
# The fake local agent service (tests/servers/local_service.py)

LOCAL_SERVICE = SOURCE_DIR / "tests" / "servers" / "local_service.py"


class LocalService(ScriptedServer):
    """A fake local agent service on a port it picks itself (127.0.0.1):
    HTTPS with a certificate of `ca` (a TestCA) for 127.0.0.1, or plain HTTP.
    `users` are "user:password:group1,group2" texts accepted by "login".
    configure(kavo) points a runner's base folder at it (kavoservice_port,
    disable_tls, the certificate as "<base>/public/localservice.crt");
    script(path, *answers), events(path, *answers), requests() and reset()
    drive it (see the server's description)."""

    def __init__(self, folder, ca=None, users=()):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.token_dir = self.folder / "tokens"
        self.token_dir.mkdir(exist_ok=True)
        self.cert = None
        argv = ["/usr/bin/python3", LOCAL_SERVICE, "--token-dir", self.token_dir]
        for user in users:
            argv += ["--user", user]
        if ca:
            self.cert, key = ca.issue("127.0.0.1", server=True)
            argv += ["--cert", self.cert, "--key", key]
        self.child = ChildProcess(argv, self.folder / "local_service.log", env={"PYTHONDONTWRITEBYTECODE": "1"})
        self.port = int(self.child.wait_for_output(r"^(\d+)\n"))
        self.tls = bool(self.cert)

    def settings(self):
        """The ini lines of [global] that reach this service."""
        return "kavoservice_port=%d\ndisable_tls=%d\n" % (self.port, 0 if self.cert else 1)

    def install_certificate(self, kavo):
        public = kavo.base_dir / "public"
        public.mkdir(exist_ok=True)
        if self.cert:
            (public / "localservice.crt").write_bytes(Path(self.cert).read_bytes())

    def events(self, path, *answers):
        self._control("/__test__/events", {"path": path, "answers": list(answers)})

    def service_mode(self, **config):
        """Turns on service mode: tasks queued, run and reported (see the
        server's description for `config`)."""
        self._control("/__test__/service", config)


# Users the fake local services accept at "login".
LOCAL_SERVICE_USERS = ("u:p:admins,users", "jdoe:srvtoken-jdoe:kerberos-users")


@pytest.fixture(scope="session")
def local_service_tls(tmp_path_factory, test_ca):
    service = LocalService(tmp_path_factory.mktemp("local-service"), ca=test_ca, users=LOCAL_SERVICE_USERS)
    yield service
    service.stop()


@pytest.fixture(scope="session")
def local_service_plain(tmp_path_factory):
    service = LocalService(tmp_path_factory.mktemp("local-service-plain"), users=LOCAL_SERVICE_USERS)
    yield service
    service.stop()


@pytest.fixture
def local_service(local_service_tls):
    """The session's HTTPS fake local service, reset for this test."""
    local_service_tls.reset()
    return local_service_tls
