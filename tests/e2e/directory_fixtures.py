"""A real slapd for the end-to-end tests of directory commands, shared by
a whole test run (the `slapd` fixture of conftest.py): a throw-away
cn=config written with slapadd, back_mdb with the memberof overlay, the
Active Directory-like schema and directory of tests/servers/slapd/, on
free loopback ports for ldap:// and ldaps:// (a certificate for 127.0.0.1
from a test CA made with openssl). The same server as the C++ tests'
tests/support/slapd_server.h."""

import os
import subprocess
from pathlib import Path

from conftest import start_on_free_ports

TEMPLATES = Path(__file__).resolve().parents[1] / "servers" / "slapd"
SLAPD = "/usr/sbin/slapd"
BASE = "DC=kavo,DC=test"
ADMIN_DN = "CN=admin,DC=kavo,DC=test"
ADMIN_PASSWORD = "admin-secret"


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

        # A ChildProcess of conftest.py: its whole group goes at stop(), and
        # with pytest however that ends.
        def argv(ldap_port, ldaps_port):
            self.ldap_port, self.ldaps_port = ldap_port, ldaps_port
            return [SLAPD, "-F", self.folder / "conf", "-h", "%s/ %s/" % (self.ldap_uri, self.ldaps_uri), "-d", "0"]

        self.process, _ = start_on_free_ports(argv, self.folder / "slapd.log", count=2, env=self.extra_environment)
        _run(["ldapmodify", "-x", "-D", "cn=config", "-w", "config-secret", "-H", self.ldap_uri,
              "-f", self.folder / "config_rootdse.ldif"])
        return self

    def stop(self):
        if self.process:
            self.process.stop()
        self.process = None

    def environment(self):
        """What ldap-utils need to trust the server."""
        return dict(os.environ, LDAPTLS_CACERT=str(self.ca_file), LDAPTLS_REQCERT="demand")
