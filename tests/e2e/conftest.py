"""Shared fixtures of the end-to-end suite: the real kavo-get binary, run in
a throw-away base folder with a throw-away HOME, and servers started on free
loopback ports."""

import os
import pty
import shutil
import socket
import subprocess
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
        )


    def run_on_terminal(self, *args):
        """Runs kavo-get with standard output on a pseudo-terminal (standard
        error on a pipe); returns the completed process with what the
        terminal received as its stdout. For short outputs only: the
        terminal is read once the program has ended."""
        main, secondary = pty.openpty()
        try:
            r = subprocess.run([str(KAVO_GET), *[str(a) for a in args]], env=self.env, stdout=secondary,
                               stderr=subprocess.PIPE, cwd=str(self.home), timeout=60)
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


def _die_with_parent():
    """Child side of Popen: a server dies with the test process, even when
    that one is killed before its fixtures can stop anything."""
    import ctypes
    import signal

    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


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
        self.proc = None
        self.port = None
        for _ in range(5):
            self.port = free_port()
            self._write_config(locations, http_directives, echo, client_cert)
            if self._start():
                return
        raise RuntimeError("nginx found no free port:\n" + self.error_log())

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

    def _start(self):
        d = self.folder
        log = d / "error.log"
        if log.exists():
            log.unlink()
        out = open(d / "nginx.out", "wb")
        self.proc = subprocess.Popen([NGINX, "-e", str(log), "-p", f"{d}/", "-c", str(d / "nginx.conf")],
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                     start_new_session=True, preexec_fn=_die_with_parent)
        out.close()
        for _ in range(500):
            if self.proc.poll() is not None:
                text = self.error_log() + (d / "nginx.out").read_text(errors="replace")
                self.proc = None
                if "Address already in use" in text:
                    return False
                raise RuntimeError("nginx exited at start:\n" + text)
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                import time

                time.sleep(0.02)
        self.stop()
        raise RuntimeError("nginx does not answer:\n" + self.error_log())

    def stop(self):
        if self.proc is None:
            return
        import signal

        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=5)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        self.proc = None

    def error_log(self):
        p = self.folder / "error.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def access_log(self):
        p = self.folder / "access.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def requests(self, at_least=0):
        """The requests logged so far, waiting up to 5 seconds for
        `at_least` of them (nginx logs a request once it has answered)."""
        import time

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
