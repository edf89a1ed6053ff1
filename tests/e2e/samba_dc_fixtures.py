"""A real Active Directory domain controller for the end-to-end tests: Samba
in the role of a domain controller (`samba_dc` of conftest.py), shared by a
whole test run.

- Its own realm AD.KAVO.TEST (NetBIOS name KAVOAD, the controller
  dc1.ad.kavo.test), provisioned with samba-tool into a temporary folder;
  every folder and socket Samba would otherwise keep under /run, /var/lib or
  /var/log is set inside it, or (winbindd's socket, which smbd looks for
  under /run/samba) kept in a folder of the run mounted over /run/samba in
  the controller's own mount namespace.
- Its own loopback address: Samba binds only to addresses of an interface,
  so a random 127.x.y.z/32 is added to "lo" for the run. A watchdog process
  (`_AddressKeeper`) removes it, and kills the controller, when the run
  ends in whatever way, even when pytest itself is killed.
- Started in the foreground by PID (a ChildProcess of conftest.py: its
  process group is stopped with the run) with a maximum run time as a last
  resort. What detaches from it (samba-dcerpcd and its rpcd_* workers,
  which smbd starts on demand) is ended by PID when it stops; a process of
  the controller that outlives that is an error of the fixture.
- LDAPS with a certificate of a throw-away CA for the controller's name
  and address (`ca_file`), a krb5.conf and ticket cache of the run
  (`environment()`): Kerberos never reaches the machine's own
  configuration, and replay caches stay off. Samba and the LDAP tools run
  with name files of the run (`_isolated`): no name query leaves the
  machine.
- A few users and groups (USERS, GROUPS) and BULK_COUNT users in one
  container (BULK_OU), added with one ldapadd.

Provisioning and filling take one to a few minutes (adding the users is
most of it). The filled, stopped controller is kept as a cache in the build
folder (build/samba-dc-cache/, keyed by the Samba version and what is
provisioned; delete it at will) and copied for each run in seconds, its DNS
records moved to the run's address (KAVO_SAMBA_DC_CACHE names another
folder for the cache); KAVO_SAMBA_DC_FRESH=1
provisions afresh without reading or writing it; KAVO_SAMBA_DC_DEBUG sets
Samba's debug level in the controller's samba.log (in the run's temporary
folder, kept with KAVO_KEEP_TMP=1).

Root is needed (the address on "lo", the controller's own checks): without
it the fixture skips with the reason (fails, under KAVO_REQUIRE_FIXTURES=1)."""

import base64
import hashlib
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

from conftest import BUILD_DIR, PRIVATE_MOUNTS, ChildProcess, die_with_this_process

REALM = "AD.KAVO.TEST"
DOMAIN = "ad.kavo.test"
NETBIOS_DOMAIN = "KAVOAD"
HOST = "dc1"
HOST_NAME = HOST + "." + DOMAIN
BASE = "DC=ad,DC=kavo,DC=test"
ADMIN = "Administrator"
ADMIN_PASSWORD = "Kavo-Admin-Pass-1"
TEST_OU = "OU=Kavo Tests," + BASE
BULK_OU = "OU=Bulk," + BASE
# Above the 1,000 entries a Windows controller returns unpaged, and more
# than two pages: Samba repeats its paging cookie from the second page on.
BULK_COUNT = 2500

# sAMAccountName -> (cn, password, userAccountControl)
USERS = {
    "jdoe": ("John Doe", "Jdoe-Pass-1234", 512),
    "staff1": ("Staff One", "Staff1-Pass-1234", 512),
    "staff2": ("Staff Two", "Staff2-Pass-1234", 512),
    "disabled": ("Disabled User", "Disabled-Pass-1234", 514),
    "changer": ("Password Changer", "Changer-Pass-1234", 512),
}
# group -> members (users by sAMAccountName, groups by name)
GROUPS = {
    "Staff": ["jdoe", "staff1", "staff2"],
    "Everyone Staff": ["Staff"],
    "Managers": ["staff1"],
}

SAMBA = "/usr/sbin/samba"
SAMBA_TOOL = "/usr/bin/samba-tool"
SAMBA_SPNUPDATE = "/usr/sbin/samba_spnupdate"
# Changes with what a cached controller holds beyond its provisioning
# arguments and LDIF.
CACHE_FORMAT = "3"
MAX_RUNTIME_SECONDS = 3 * 3600
START_TIMEOUT = 120


_PRIVATE_MOUNTS = PRIVATE_MOUNTS


# Run with Samba's Python modules (python3-samba): every A record of the
# controller's DNS zones that holds the address argv[2] gets argv[3].
_READDRESS_SCRIPT = """
import sys
import ldb
from samba.auth import system_session
from samba.dcerpc import dnsp
from samba.ndr import ndr_pack, ndr_unpack
from samba.param import LoadParm
from samba.samdb import SamDB

conf, old, new = sys.argv[1:]
lp = LoadParm()
lp.load(conf)
samdb = SamDB(url=lp.private_path("sam.ldb"), session_info=system_session(), lp=lp)
for zones in ("DomainDnsZones", "ForestDnsZones"):
    base = "DC=%s,%s" % (zones, samdb.domain_dn())
    for node in samdb.search(base=base, scope=ldb.SCOPE_SUBTREE, expression="(objectClass=dnsNode)",
                             attrs=["dnsRecord"]):
        records = [ndr_unpack(dnsp.DnssrvRpcRecord, r) for r in node.get("dnsRecord", [])]
        moved = [r for r in records if r.wType == dnsp.DNS_TYPE_A and r.data == old]
        for record in moved:
            record.data = new
        if moved:
            change = ldb.Message(node.dn)
            change["dnsRecord"] = ldb.MessageElement([ndr_pack(r) for r in records], ldb.FLAG_MOD_REPLACE,
                                                     "dnsRecord")
            samdb.modify(change)
"""

_CAP_NET_ADMIN = 12


def _has_capability(bit):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("CapEff:"):
                return bool(int(line.split()[1], 16) >> bit & 1)
    return False


def unavailable_reason():
    """Why the controller cannot run here, or None."""
    if os.geteuid() != 0:
        return "the Samba domain controller needs root (an address of its own on lo)"
    if not _has_capability(_CAP_NET_ADMIN):
        # A container's root may lack it: the address on lo cannot be added.
        return "the Samba domain controller needs CAP_NET_ADMIN (an address of its own on lo)"
    for program in (SAMBA, SAMBA_TOOL, SAMBA_SPNUPDATE, "/usr/sbin/ip", "/usr/bin/ldapadd", "/usr/bin/kinit",
                    "/usr/bin/net", "/usr/bin/unshare"):
        if not os.access(program, os.X_OK):
            return f"{program} is missing (build.sh installs it)"
    if not Path("/usr/share/samba/setup/ad-schema").is_dir():
        return "samba-ad-provision is missing (build.sh installs it)"
    if subprocess.run(["unshare", "--mount", "--propagation", "unchanged", "/bin/sh", "-c", _PRIVATE_MOUNTS],
                      capture_output=True).returncode:
        return "no private mount namespace can be made here (the controller's name files need one)"
    return None


def samba_version():
    return subprocess.run([SAMBA, "--version"], capture_output=True, text=True, check=True).stdout.strip()


def _run(args, env=None, input=None, timeout=300):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, env=env, input=input,
                          timeout=timeout, preexec_fn=die_with_this_process())
    if done.returncode != 0:
        raise RuntimeError("%s failed (%d):\n%s%s" % (args[0], done.returncode, done.stdout, done.stderr))
    return done.stdout


def _utf16_password(password):
    return base64.b64encode(('"%s"' % password).encode("utf-16-le")).decode()


def directory_ldif():
    """The test users, groups and the bulk container, as one LDIF."""
    # Passwords may change at once (the domain's minimum age is a day).
    entries = ["dn: %s\nchangetype: modify\nreplace: minPwdAge\nminPwdAge: 0\n-\n" % BASE,
               "dn: %s\nobjectClass: organizationalUnit\nou: Kavo Tests\n" % TEST_OU]
    for name, (cn, password, uac) in USERS.items():
        first, _, last = cn.partition(" ")
        entries.append(
            "dn: CN=%s,CN=Users,%s\nobjectClass: user\nsAMAccountName: %s\nuserPrincipalName: %s@%s\n"
            "givenName: %s\nsn: %s\ndisplayName: %s\nmail: %s@%s\nunicodePwd:: %s\nuserAccountControl: %d\n"
            % (cn, BASE, name, name, DOMAIN, first, last, cn, name, DOMAIN, _utf16_password(password), uac))
    dns = {name: "CN=%s,CN=Users,%s" % (cn, BASE) for name, (cn, _, _) in USERS.items()}
    for group in GROUPS:
        dns[group] = "CN=%s,%s" % (group, TEST_OU)
    for group, members in GROUPS.items():
        entries.append("dn: %s\nobjectClass: group\nsAMAccountName: %s\n%s" % (
            dns[group], group.replace(" ", ""), "".join("member: %s\n" % dns[m] for m in members)))
    entries.append("dn: %s\nobjectClass: organizationalUnit\nou: Bulk\n" % BULK_OU)
    for i in range(1, BULK_COUNT + 1):
        entries.append("dn: CN=bulk%04d,%s\nobjectClass: user\nsAMAccountName: bulk%04d\nsn: Bulk\n"
                       "description: bulk user %d\n" % (i, BULK_OU, i, i))
    return "\n".join(entries)


def _run_time_files(folder, names):
    """What a stopped controller leaves that a copy does without: sockets,
    the run-time and log folders."""
    skipped = {n for n in names if not (Path(folder) / n).is_file() and not (Path(folder) / n).is_dir()}
    if Path(folder).name == "dc":
        skipped |= {"run", "log", "msg.sock", "msg.lock"} & set(names)
    return skipped


class _AddressKeeper:
    """A /32 address on "lo" for the run. A watchdog shell in a session of
    its own holds it: at the end of its standard input (this process closed
    it, or ended however it ended) it kills the process group it was last
    told of and every process whose environment names the controller's
    krb5.conf (what detached from the group), and removes the address."""

    WATCHDOG = ('addr=$1; conf=$2; group=; while read -r line; do group=$line; done; '
                '[ -n "$group" ] && kill -KILL -- "-$group" 2>/dev/null; '
                'for p in /proc/[0-9]*; do '
                'grep -qsxz "KRB5_CONFIG=$conf" "$p/environ" && kill -KILL "${p#/proc/}" 2>/dev/null; done; '
                'ip addr del "$addr/32" dev lo 2>/dev/null; exit 0')

    def __init__(self, krb5_conf):
        self.address = None
        self.watchdog = None
        taken = _run(["ip", "-o", "-4", "addr", "show", "dev", "lo"])
        for _ in range(20):
            address = "127.%d.%d.%d" % (random.randint(64, 250), random.randint(0, 255), random.randint(1, 254))
            if (" %s/" % address) in taken:
                continue
            added = subprocess.run(["ip", "addr", "add", address + "/32", "dev", "lo"], capture_output=True)
            if added.returncode == 0:
                self.address = address
                break
        if self.address is None:
            raise RuntimeError("no free loopback address could be added to lo")
        self.watchdog = subprocess.Popen(["/bin/sh", "-c", self.WATCHDOG, "sh", self.address, str(krb5_conf)],
                                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True, text=True)

    def guard_group(self, pgid):
        """The process group to kill if this process dies (0: none)."""
        self.watchdog.stdin.write("%s\n" % (pgid or ""))
        self.watchdog.stdin.flush()

    def release(self):
        if self.watchdog is not None:
            self.watchdog.stdin.close()
            self.watchdog.wait(timeout=30)
            self.watchdog = None


class SambaDC:
    """start() provisions (or copies from the cache) and starts the
    controller; stop() stops it and gives the address back."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.address = None
        self.process = None
        self.ca_file = None
        self.startup_seconds = 0.0
        self.timings = []  # (step, seconds) of start()
        self._last_phase = time.monotonic()
        self._keeper = None
        self._namespace = None  # the running controller's mount namespace

    # --- where things are --------------------------------------------------
    @property
    def ldap_uri(self):
        return "ldap://%s" % self.address

    @property
    def ldaps_uri(self):
        return "ldaps://%s" % self.address

    @property
    def data(self):
        return self.folder / "dc"

    @property
    def smb_conf(self):
        return self.data / "etc" / "smb.conf"

    @property
    def run_samba(self):
        """What the controller sees as /run/samba."""
        return self.folder / "run-samba"

    @property
    def krb5_conf(self):
        return self.folder / "krb5.conf"

    @property
    def ccache(self):
        return "FILE:%s" % (self.folder / "ccache")

    def environment(self, base=None):
        """Variables for a program that uses this domain: its krb5.conf,
        the run's ticket cache, no replay cache, LDAP tools trusting the
        controller's CA."""
        env = dict(os.environ if base is None else base)
        env.update(KRB5_CONFIG=str(self.krb5_conf), KRB5CCNAME=self.ccache, KRB5RCACHETYPE="none",
                   KRB5RCACHEDIR=str(self.folder), LDAPTLS_CACERT=str(self.ca_file), LDAPTLS_REQCERT="demand")
        return env

    def kinit(self, user="jdoe", password=None):
        """Fills the run's ticket cache with a ticket of `user`."""
        password = password if password is not None else (ADMIN_PASSWORD if user == ADMIN else USERS[user][1])
        _run(["kinit", "%s@%s" % (user, REALM)], env=self.environment(), input=password + "\n")

    def kdestroy(self):
        subprocess.run(["kdestroy", "-q"], env=self.environment(), capture_output=True)

    def ldap_tool(self, tool, *args, input=None):
        """An ldap-utils tool bound as the domain's administrator over
        LDAPS; its output."""
        return _run(self._isolated([tool, "-H", self.ldaps_uri, "-x", "-D", "%s@%s" % (ADMIN, DOMAIN),
                                    "-w", ADMIN_PASSWORD, *args]), env=self.environment(), input=input, timeout=900)

    def member_conf(self, folder, netbios_name=None):
        """An smb.conf for Samba's client tools (net) as a member of this
        domain whose files all stay in `folder`. Its secrets hold the
        machine account's password only ("secrets only": with a keytab as
        well, joining from a provisioning file crashes net)."""
        folder = Path(folder)
        for sub in ("private", "lock", "state", "cache", "run", "log"):
            (folder / sub).mkdir(parents=True, exist_ok=True)
        conf = folder / "smb.conf"
        conf.write_text(
            "[global]\n\tworkgroup = %s\n\trealm = %s\n\tsecurity = ads\n\tkerberos method = secrets only\n"
            "\tdisable netbios = yes\n\tname resolve order = host\n\tprivate dir = %s\n\tlock directory = %s\n"
            "\tstate directory = %s\n\tcache directory = %s\n\tpid directory = %s\n\tncalrpc dir = %s\n"
            "\twinbindd socket directory = %s\n\tlog file = %s\n"
            % (NETBIOS_DOMAIN, REALM, folder / "private", folder / "lock", folder / "state", folder / "cache",
               folder / "run", folder / "run" / "ncalrpc", folder / "run" / "winbindd", folder / "log" / "log.%m"))
        if netbios_name:
            with conf.open("a") as f:
                f.write("\tnetbios name = %s\n" % netbios_name)
        return conf

    def net(self, conf, *args):
        """Samba's net with the member configuration `conf`; its output."""
        return _run(self._isolated(["net", "-s", conf, *args]), env=self.environment())

    def _isolated(self, argv, run_samba=None):
        """`argv` in a mount namespace of its own whose /etc/hosts and
        /etc/resolv.conf know this machine's and the controller's names
        only, with the controller as name server: Samba and the LDAP tools
        look names up through the system's resolver (Samba's clients the
        controller's, the tools and the server this machine's own), and no
        query may leave the machine.

        With `run_samba` (the controller), that folder is mounted over
        /run/samba as well: the controller's winbindd keeps its socket
        there, and its smbd finds it there only (a private
        "winbindd socket directory" fails every SMB session set-up with
        NT_STATUS_INTERNAL_ERROR). Where /run/samba is missing, the
        namespace gets a /run of its own to hold it."""
        script = _PRIVATE_MOUNTS + ' && mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf'
        files = [self.folder / "hosts", self.folder / "resolv.conf"]
        if run_samba is not None:
            script += (' && { [ -d /run/samba ] || { mount -t tmpfs -o mode=0755 kavo-run /run && mkdir /run/samba; }; }'
                       ' && mount --bind "$3" /run/samba')
            files.append(run_samba)
        script += ' && shift %d && exec "$@"' % len(files)
        return ["unshare", "--mount", "--propagation", "unchanged", "/bin/sh", "-c", script, "sh", *files, *argv]

    def _write_name_files(self):
        (self.folder / "hosts").write_text("127.0.0.1 localhost %s\n%s %s %s\n"
                                           % (socket.gethostname(), self.address, HOST_NAME, HOST))
        (self.folder / "resolv.conf").write_text("nameserver %s\nsearch %s\n" % (self.address, DOMAIN))

    # --- life ---------------------------------------------------------------
    def start(self):
        began = time.monotonic()
        self.folder.mkdir(parents=True, exist_ok=True)
        self._keeper = _AddressKeeper(self.krb5_conf)
        self.address = self._keeper.address
        self._write_krb5_conf()
        self._write_name_files()
        self._make_certificate()
        cache = self._cache_folder()
        if cache is not None and (cache / "done").exists():
            shutil.copytree(cache / "dc", self.data, symlinks=True)
            self._phase("copied from the cache")
            self._write_smb_conf()
            self._readdress((cache / "address").read_text().strip())
            self._start_samba()
        else:
            self._provision()
            self._phase("provisioned")
            self._write_smb_conf()
            self._start_samba()
            self._phase("started")
            # The controller's own service names (ldap/<host> among them)
            # are added by a service these tests leave off: added once here.
            _run(self._isolated([SAMBA_SPNUPDATE, "-s", self.smb_conf]), env=self.environment())
            self.ldap_tool("ldapadd", input=directory_ldif())
            self._phase("filled")
            if cache is not None:
                self._stop_samba()
                self._store_in_cache(cache)
                self._phase("stored in the cache")
                self._start_samba()
        self._phase("ready")
        self.startup_seconds = time.monotonic() - began
        return self

    def _phase(self, name):
        """Notes when a step of start() ended (seconds since the previous)."""
        now = time.monotonic()
        self.timings.append((name, round(now - self._last_phase, 1)))
        self._last_phase = now

    def stop(self):
        try:
            self._stop_samba()
        finally:
            if self._keeper is not None:
                self._keeper.release()
                self._keeper = None

    # --- the pieces ----------------------------------------------------------
    def _provision_argv(self):
        return ["--server-role=dc", "--dns-backend=SAMBA_INTERNAL", "--realm=" + REALM, "--domain=" + NETBIOS_DOMAIN,
                "--host-name=" + HOST, "--adminpass=" + ADMIN_PASSWORD, "--use-rfc2307"]

    def _cache_folder(self):
        if os.environ.get("KAVO_SAMBA_DC_FRESH") == "1":
            return None
        key = hashlib.sha256("\n".join([CACHE_FORMAT, samba_version(), *self._provision_argv(),
                                         directory_ldif()]).encode())
        return Path(os.environ.get("KAVO_SAMBA_DC_CACHE") or BUILD_DIR / "samba-dc-cache") / key.hexdigest()[:16]

    def _store_in_cache(self, cache):
        """Copies the stopped controller's folder into the cache, whole or
        not at all: written beside it, renamed into place (another run that
        got there first keeps its copy)."""
        cache.parent.mkdir(parents=True, exist_ok=True)
        partial = cache.parent / ("%s.partial-%d" % (cache.name, os.getpid()))
        shutil.rmtree(partial, ignore_errors=True)
        try:
            shutil.copytree(self.data, partial / "dc", symlinks=True, ignore=_run_time_files)
            (partial / "address").write_text(self.address + "\n")
            (partial / "done").write_text(samba_version() + "\n")
            os.rename(partial, cache)
        except OSError as e:
            print("The Samba domain controller was not cached: %s" % e)
        finally:
            shutil.rmtree(partial, ignore_errors=True)

    def _readdress(self, provisioned_at):
        """Points the DNS records of a controller copied from the cache at
        this run's address: they hold the address it was provisioned at,
        and Samba's clients take a domain controller's address from the
        answers of its DNS (net finds no controller at an address of an
        earlier run). The stopped controller's database is changed in
        place."""
        if provisioned_at != self.address:
            _run([sys.executable, "-c", _READDRESS_SCRIPT, self.smb_conf, provisioned_at, self.address])
            self._phase("readdressed")

    def _provision(self):
        (self.data / "etc").mkdir(parents=True)
        # An empty configuration: nothing of the machine's smb.conf is taken.
        self.smb_conf.write_text("")
        _run(self._isolated([SAMBA_TOOL, "domain", "provision", "-s", self.smb_conf, "--targetdir=%s" % self.data,
                             "--host-ip=" + self.address, *self._provision_argv(), *self._option_args()]),
             env=self.environment(), timeout=600)

    def _settings(self):
        """The controller's [global] settings: everything it writes stays in
        its folder, only its own address is bound, no forwarder (names it
        does not know stay unknown), only the services the tests use."""
        d = self.data
        run = d / "run"
        return {
            "netbios name": HOST.upper(), "realm": REALM, "workgroup": NETBIOS_DOMAIN,
            "server role": "active directory domain controller",
            "interfaces": self.address + "/32", "bind interfaces only": "yes",
            "private dir": d / "private", "lock directory": d, "state directory": d / "state",
            "cache directory": d / "cache", "binddns dir": d / "bind-dns", "pid directory": run,
            "ncalrpc dir": run / "ncalrpc",
            "ntp signd socket directory": run / "ntp_signd", "log file": d / "log" / "log.%m",
            "usershare path": d / "usershares", "dns forwarder": "",
            "server services": "-nbt -wrepl -dnsupdate -kcc -drepl -ntp_signd",
            # A throw-away directory: no fsync per change (the bulk add
            # takes minutes with it).
            "ldb:nosync": "true",
            "tls enabled": "yes", "tls keyfile": self.folder / "tls" / "dc.key",
            "tls certfile": self.folder / "tls" / "dc.crt", "tls cafile": self.folder / "tls" / "ca.crt",
        }

    def _option_args(self):
        return ["--option=%s=%s" % (k, v) for k, v in self._settings().items()
                if k not in ("netbios name", "realm", "workgroup", "server role")]

    def _write_smb_conf(self):
        lines = ["[global]"] + ["\t%s = %s" % item for item in self._settings().items()]
        sysvol = self.data / "state" / "sysvol"
        lines += ["[sysvol]", "\tpath = %s" % sysvol, "\tread only = No",
                  "[netlogon]", "\tpath = %s" % (sysvol / DOMAIN / "scripts"), "\tread only = No"]
        self.smb_conf.write_text("\n".join(lines) + "\n")
        for sub in ("run", "log", "usershares"):
            (self.data / sub).mkdir(exist_ok=True)

    def _write_krb5_conf(self):
        self.krb5_conf.write_text(
            "[libdefaults]\n  default_realm = %s\n  dns_lookup_realm = false\n  dns_lookup_kdc = false\n"
            "  rdns = false\n  dns_canonicalize_hostname = false\n"
            "[realms]\n  %s = {\n    kdc = %s\n    admin_server = %s\n  }\n"
            "[domain_realm]\n  .%s = %s\n  %s = %s\n"
            % (REALM, REALM, self.address, self.address, DOMAIN, REALM, DOMAIN, REALM))

    def _make_certificate(self):
        """A CA of the run and the controller's certificate for its name and
        address (Samba's own would name the host only)."""
        tls = self.folder / "tls"
        tls.mkdir(exist_ok=True)
        ca_key, ca_crt, key, csr, crt = (tls / n for n in ("ca.key", "ca.crt", "dc.key", "dc.csr", "dc.crt"))
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        _run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca_crt, "-days", "2",
              "-subj", "/CN=Kavo Test Samba CA", "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        _run(["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=" + HOST_NAME])
        ext = tls / "dc.ext"
        ext.write_text("subjectAltName=DNS:%s,IP:%s\nextendedKeyUsage=serverAuth\n" % (HOST_NAME, self.address))
        _run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
              "-out", crt, "-days", "2", "-extfile", ext])
        key.chmod(0o600)
        self.ca_file = ca_crt

    def _start_samba(self):
        # KAVO_SAMBA_DC_DEBUG: Samba's debug level in samba.log (1 by default).
        argv = [SAMBA, "-s", self.smb_conf, "--foreground", "--no-process-group", "--debug-stdout",
                "-d", os.environ.get("KAVO_SAMBA_DC_DEBUG", "1"),
                "--maximum-runtime=%d" % MAX_RUNTIME_SECONDS]
        self.run_samba.mkdir(exist_ok=True)
        self.process = ChildProcess(self._isolated(argv, run_samba=self.run_samba), self.folder / "samba.log",
                                    env={"KRB5RCACHETYPE": "none", "KRB5RCACHEDIR": self.folder,
                                         "KRB5_CONFIG": self.krb5_conf, "KRB5CCNAME": self.ccache})
        self._keeper.guard_group(self.process.pid)
        deadline = time.monotonic() + START_TIMEOUT
        # Ready once LDAP, LDAPS and the KDC take connections and the
        # directory answers.
        for port in (389, 636, 88, 53):
            self.process.wait_for_port(port, timeout=max(1.0, deadline - time.monotonic()), host=self.address)
        while True:
            probe = subprocess.run(self._isolated(["ldapsearch", "-H", self.ldap_uri, "-x", "-s", "base", "-b", "",
                                                   "dnsHostName"]), capture_output=True, text=True,
                                   env=self.environment())
            if probe.returncode == 0 and HOST_NAME in probe.stdout.lower():
                break
            if self.process.exit_code() is not None or time.monotonic() > deadline:
                raise RuntimeError("the Samba domain controller did not answer:\n" + self.process.output())
            time.sleep(0.2)
        self._namespace = os.readlink("/proc/%d/ns/mnt" % self.process.pid)

    def _stop_samba(self):
        if self.process is not None:
            self.process.stop(grace=15)
            self.process = None
            if self._keeper is not None:
                self._keeper.guard_group(0)
        self._end_detached()

    def _processes(self):
        """The PIDs of this controller's processes still running: those in
        its mount namespace with its environment (its krb5.conf)."""
        if self._namespace is None:
            return []
        marker = b"\0KRB5_CONFIG=%s\0" % bytes(self.krb5_conf)
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/ns/mnt" % entry) != self._namespace:
                    continue
                with open("/proc/%s/environ" % entry, "rb") as environ:
                    if marker in b"\0" + environ.read() + b"\0":
                        found.append(int(entry))
            except OSError:  # gone meanwhile, or a zombie
                continue
        return found

    def _end_detached(self):
        """Ends by PID what outlives the samba process: samba-dcerpcd,
        which smbd starts on demand, detaches into a session of its own
        under init with its rpcd_* workers; smbd and winbindd have sessions
        of their own too. SIGTERM, then SIGKILL; anything still running
        after that is an error (the fixture leaves no process behind)."""
        for signum, grace in ((signal.SIGTERM, 10.0), (signal.SIGKILL, 5.0)):
            pids = self._processes()
            for pid in pids:
                try:
                    os.kill(pid, signum)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + grace
            while pids and time.monotonic() < deadline:
                time.sleep(0.05)
                pids = self._processes()
            if not pids:
                break
        left = self._processes()
        self._namespace = None
        if left:
            raise RuntimeError("Samba processes of the domain controller outlived it: %s" % left)
