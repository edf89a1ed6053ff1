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
