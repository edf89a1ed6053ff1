"""A real slapd for the end-to-end tests of directory commands, shared by
a whole test run (the `slapd` fixture of conftest.py): a throw-away
cn=config written with slapadd, back_mdb with the memberof overlay, the
Active Directory-like schema and directory of tests/servers/slapd/, on
free loopback ports for ldap:// and ldaps:// (a certificate for 127.0.0.1
from a test CA made with openssl). The same server as the C++ tests'
tests/support/slapd_server.h."""

import ctypes
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

TEMPLATES = Path(__file__).resolve().parents[1] / "servers" / "slapd"
SLAPD = "/usr/sbin/slapd"
BASE = "DC=kavo,DC=test"
ADMIN_DN = "CN=admin,DC=kavo,DC=test"
ADMIN_PASSWORD = "admin-secret"


def _die_with_parent():
    # The server goes when the test process goes, however that ends.
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _answers(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def _run(args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise RuntimeError("%s failed:\n%s%s" % (args[0], done.stdout, done.stderr))


def _make_certificates(folder):
    ca_key, ca_crt = folder / "ca.key", folder / "ca.crt"
    _run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_crt,
          "-subj", "/CN=Kavo Test Directory CA", "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    key, csr, crt = folder / "server.key", folder / "server.csr", folder / "server.crt"
    _run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"])
    ext = folder / "server.ext"
    ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    _run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
          "-days", "2", "-extfile", ext])
    crt.write_text(crt.read_text() + ca_crt.read_text())
    return ca_crt


class SlapdServer:
    """Started by start(), stopped by stop(); ldap_uri, ldaps_uri and
    ca_file tell the tests where it is."""

    def __init__(self, folder, sasl_sec_props="noanonymous,noplain", environment=None):
        """sasl_sec_props: what SASL binds must provide ("minssf=56" added
        asks for sealing); environment: variables for the slapd process
        (KRB5_KTNAME and KRB5_CONFIG for GSSAPI binds, see
        kerberos_fixtures.py)."""
        self.folder = Path(folder)
        self.sasl_sec_props = sasl_sec_props
        self.extra_environment = dict(environment or {})
        self.process = None
        self.ldap_port = self.ldaps_port = 0
        self.ca_file = None

    @property
    def ldap_uri(self):
        return "ldap://127.0.0.1:%d" % self.ldap_port

    @property
    def ldaps_uri(self):
        return "ldaps://127.0.0.1:%d" % self.ldaps_port

    def start(self):
        (self.folder / "conf").mkdir(parents=True)
        (self.folder / "db").mkdir()
        self.ca_file = _make_certificates(self.folder)
        for name in ("config", "config_rootdse"):
            text = (TEMPLATES / (name + ".ldif.in")).read_text()
            text = text.replace("@DIR@", str(self.folder)).replace("@SOURCE@", str(TEMPLATES))
            text = text.replace("@SASLSECPROPS@", self.sasl_sec_props)
            (self.folder / (name + ".ldif")).write_text(text.replace("@MAXSIZE@", str(256 << 20)))
        _run(["slapadd", "-n0", "-F", self.folder / "conf", "-l", self.folder / "config.ldif"])
        _run(["slapadd", "-q", "-F", self.folder / "conf", "-b", BASE, "-l", TEMPLATES / "data.ldif"])
        for _ in range(5):
            if self._start_once():
                _run(["ldapmodify", "-x", "-D", "cn=config", "-w", "config-secret", "-H", self.ldap_uri,
                      "-f", self.folder / "config_rootdse.ldif"])
                return self
        raise RuntimeError("slapd found no free loopback ports")

    def _start_once(self):
        self.ldap_port, self.ldaps_port = _free_port(), _free_port()
        log = open(self.folder / "slapd.log", "wb")
        self.process = subprocess.Popen(
            [SLAPD, "-F", self.folder / "conf", "-h", "%s/ %s/" % (self.ldap_uri, self.ldaps_uri), "-d", "0"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, preexec_fn=_die_with_parent,
            env=dict(os.environ, **self.extra_environment))
        log.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                output = (self.folder / "slapd.log").read_text(errors="replace")
                if "Address already in use" in output:
                    return False
                raise RuntimeError("slapd exited at start:\n" + output)
            if _answers(self.ldap_port) and _answers(self.ldaps_port):
                return True
            time.sleep(0.01)
        self.stop()
        raise RuntimeError("slapd does not answer")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def environment(self):
        """What ldap-utils need to trust the server."""
        return dict(os.environ, LDAPTLS_CACERT=str(self.ca_file), LDAPTLS_REQCERT="demand")
