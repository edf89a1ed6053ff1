"""A throw-away MIT Kerberos realm for the end-to-end tests, shared by a whole
test run (the `kerberos_realm` fixture of conftest.py): a database made with
kdb5_util in a temporary folder, krb5kdc on a free loopback port (UDP and
TCP), a krb5.conf and kdc.conf of its own (rdns and hostname
canonicalisation off, so "ldap/127.0.0.1" is the service principal of a
server on 127.0.0.1), the user jdoe with the password jdoe-secret, the
service principal ldap/127.0.0.1 in a keytab and a ticket cache filled by
kinit. The same realm as the C++ tests' tests/support/kerberos_realm.h.

Another service is one call: realm.service_keytab("HTTP/127.0.0.1")."""

import os
import subprocess
from pathlib import Path

from conftest import start_on_free_ports
from directory_fixtures import _run

REALM = "KAVO.TEST"
USER = "jdoe"
PASSWORD = "jdoe-secret"
LDAP_SERVICE = "ldap/127.0.0.1"


class KerberosRealm:
    """Started by start(), stopped by stop(). environment() gives the
    variables a program needs to use the realm and its ticket cache."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.kdc_port = 0
        self.process = None
        self.keytabs = {}

    @property
    def config_file(self):
        return self.folder / "krb5.conf"

    @property
    def kdc_profile(self):
        return self.folder / "kdc.conf"

    @property
    def ccache(self):
        return "FILE:%s" % (self.folder / "ccache")

    def environment(self, base=None):
        env = dict(os.environ if base is None else base)
        # Acceptors keep their replay cache with the realm, not in /var/tmp.
        env.update(KRB5_CONFIG=str(self.config_file), KRB5_KDC_PROFILE=str(self.kdc_profile), KRB5CCNAME=self.ccache,
                   KRB5RCACHEDIR=str(self.folder))
        return env

    def _write_configuration(self):
        port = self.kdc_port
        self.config_file.write_text(
            "[libdefaults]\n  default_realm = %s\n  dns_lookup_realm = false\n  dns_lookup_kdc = false\n"
            "  rdns = false\n  dns_canonicalize_hostname = false\n  udp_preference_limit = 1\n"
            "[realms]\n  %s = {\n    kdc = 127.0.0.1:%d\n  }\n[domain_realm]\n  127.0.0.1 = %s\n"
            % (REALM, REALM, port, REALM))
        self.kdc_profile.write_text(
            "[kdcdefaults]\n  kdc_ports = %d\n  kdc_tcp_ports = %d\n[realms]\n  %s = {\n"
            "    database_name = %s/principal\n    key_stash_file = %s/stash\n    acl_file = %s/kadm5.acl\n  }\n"
            "[logging]\n  kdc = FILE:%s/kdc.log\n" % (port, port, REALM, self.folder, self.folder, self.folder,
                                                        self.folder))

    def kadmin(self, commands):
        """Runs kadmin.local with `commands` (one a line); returns its output."""
        done = subprocess.run(["kadmin.local", "-r", REALM], input=commands, capture_output=True, text=True,
                              env=self.environment())
        if done.returncode != 0:
            raise RuntimeError("kadmin.local failed:\n%s%s" % (done.stdout, done.stderr))
        return done.stdout

    def add_user(self, name, password):
        self.kadmin("addprinc -pw %s %s\n" % (password, name))

    def service_keytab(self, principal):
        """The keytab holding `principal`, created with a random key on
        first ask."""
        if principal not in self.keytabs:
            keytab = self.folder / (principal.replace("/", "_").replace("@", "_") + ".keytab")
            self.kadmin("addprinc -randkey %s\nktadd -k %s %s\n" % (principal, keytab, principal))
            self.keytabs[principal] = keytab
        return self.keytabs[principal]

    def kinit(self, user=USER):
        """Fills the ticket cache with a ticket of `user` (its keys taken
        from the database, so the password stays valid)."""
        keytab = self.folder / (user + ".user.keytab")
        if not keytab.exists():
            self.kadmin("ktadd -k %s -norandkey %s\n" % (keytab, user))
        _run(["kinit", "-k", "-t", keytab, user], env=self.environment())

    def kdestroy(self):
        subprocess.run(["kdestroy", "-q"], env=self.environment(), capture_output=True)

    def start(self):
        self._write_configuration()  # the database does not depend on the port
        _run(["kdb5_util", "create", "-s", "-r", REALM, "-P", "kavo-master-key"], env=self.environment())
        self.add_user(USER, PASSWORD)
        self.service_keytab(LDAP_SERVICE)

        # A ChildProcess of conftest.py: its whole group goes at stop(), and
        # with pytest however that ends.
        def argv(port):
            self.kdc_port = port
            self._write_configuration()
            return ["/usr/sbin/krb5kdc", "-n", "-r", REALM]

        self.process, _ = start_on_free_ports(argv, self.folder / "krb5kdc.out", env=self.environment())
        self.kinit()
        return self

    def stop(self):
        if self.process:
            self.process.stop()
        self.process = None
