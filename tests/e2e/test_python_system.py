"""kavolicences' system, hardware and network functions in the real process,
each case a script run by kavo-get as a .py action: what this machine
answers where the answer is certain, password strength, reboots, and the
offline domain-join data written by the fixture generator. The machine
described by fixture trees (interfaces, processor, firmware) is checked by
src/python/kavolicences_system_test.cpp."""

import base64
import json
import os
import subprocess
import sys
import time

import pytest

from conftest import SOURCE_DIR
from python_fixtures import installed  # noqa: F401

MAKE_BLOBS = SOURCE_DIR / "tests" / "fixtures" / "odj" / "make_blobs.py"


@pytest.fixture(scope="module")
def blobs():
    out = subprocess.run([sys.executable, "-B", str(MAKE_BLOBS), "--json"], check=True, capture_output=True).stdout
    return {b["name"]: b for b in json.loads(out)["blobs"]}


def test_this_machine(installed):
    got = installed.run_checks("""
lo = k.get_main_mac_address('lo', up_and_down=True)
print(json.dumps({
    'lo': lo,
    'names': [i['name'] for i in k.get_mac_addresses(True)],
    'ipv4': k.get_ip_addresses(1),
    'ipv6': k.get_ip_addresses(2),
    'local': k.get_local_ip_address('127.0.0.1'),
    'local_by_keyword': k.get_local_ip_address(remote='127.0.0.1'),
    'uptime': k.uptime(),
    'boot': k.bootup_time_utc(),
    'bundle': k.get_system_cabundle_path(),
    'pem': k.get_code_signing_zuv_pem().decode(),
    'battery': k.get_battery_infos(),
    'cpu': k.cpu_infos_text(),
    'summary_keys': list(k.system_infos_summary()),
    'dmi': failure(k.get_dmi_infos),
    'bios_keys': len(k.get_bios_infos()),
}))
""")
    assert got["lo"]["name"] == "lo" and got["lo"]["ip"] == "127.0.0.1", got["lo"]
    assert "lo" in got["names"]
    assert got["ipv4"] and all(a.count(".") == 3 and ":" not in a for a in got["ipv4"]), got["ipv4"]
    assert "127.0.0.1" not in got["ipv4"]
    assert all(":" in a for a in got["ipv6"])
    assert got["local"] == got["local_by_keyword"] == "127.0.0.1"
    assert got["uptime"] > 0
    assert abs(got["boot"] // 1000 + got["uptime"] - int(time.time())) < 5
    assert got["bundle"] in ("/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt")
    assert got["pem"].startswith("-----BEGIN CERTIFICATE-----")
    assert got["battery"] == {}
    assert " x " in got["cpu"]
    assert len(got["summary_keys"]) == 17
    # Machines without SMBIOS tables (this one, containers, most ARM boards)
    # get the message; the others their tables.
    readable = os.access("/sys/firmware/dmi/tables/DMI", os.R_OK)
    assert (got["dmi"] == "no failure") == readable, got["dmi"]
    if not readable:
        assert got["dmi"] == "Exception: BIOS info unavailable. Perhaps needs have admin rights or no BIOS"
    assert got["bios_keys"] == 12


def test_reboots(installed):
    got = installed.run_checks("""
b = k.bootup_time_utc()
print(json.dumps([k.has_rebooted(b), k.has_rebooted(b - 6000), k.has_rebooted(b + 5000),
                  k.is_waiting_for_reboot()]))
""")
    # /var/run/reboot-required does not exist on a test machine.
    assert got == [False, True, False, []]


def test_argument_errors_are_the_interpreters(installed):
    got = installed.run_checks("""
print(json.dumps([failure(k.has_rebooted), failure(k.has_rebooted, last_bootup_time=1),
                  failure(k.check_password_complexity, 'x'), failure(k.get_ip_addresses, 'x'),
                  failure(k.get_djoin_infos, filename=None)]))
""")
    assert got[0].startswith("TypeError: has_rebooted"), got
    assert got[1].startswith("TypeError: has_rebooted() takes no keyword arguments"), got
    assert got[2].startswith("TypeError: check_password_complexity(password: str, complex: boolean)"), got
    assert got[2].endswith("missing required argument 'complex' (pos 2)"), got
    assert got[3].startswith("TypeError: "), got
    assert got[4].startswith("TypeError: get_djoin_infos"), got


@pytest.mark.parametrize("password,complex_,passes", [
    ("abcdefghijkl", False, True),      # 12 lower-case letters
    ("abcdefghijkl", True, False),      # too short, no digit, no upper case, no punctuation
    ("abcdefghi", False, False),        # 9 characters
    ("ABCDEFGHIJKL", False, False),     # a lower-case letter is always required
    ("abcdef ghijkl", False, False),    # a blank always fails
    ("Abcdefghijklmnopqr1!", True, True),
    ("Abcdefghijklmnop r1!", True, False),
    ("ééééééééé", False, False),        # nine characters (18 bytes), and no ASCII lower-case letter
    ("éééééééééa", False, True),        # ten characters
    ("a" * 201, False, False),
])
def test_password_complexity(installed, password, complex_, passes):
    got = installed.run_checks("print(json.dumps(k.check_password_complexity(sys.argv[1], complex=sys.argv[2] == '1')))\n",
                     password, "1" if complex_ else "0")
    assert (got is None) == passes, got
    if not passes:
        assert isinstance(got, str) and got


def test_djoin_forms(installed, blobs, tmp_path):
    even, odd = blobs["names_even"], blobs["names_odd"]
    (tmp_path / "even.txt").write_bytes(bytes.fromhex(even["file"]))
    odd_base64 = base64.b64encode(bytes.fromhex(odd["blob"])).decode()
    assert (tmp_path / "even.txt").read_bytes()[:2] == b"\xff\xfe"
    got = installed.run_checks("""
print(json.dumps([k.get_djoin_infos(sys.argv[1]), k.get_djoin_infos(base64=sys.argv[2])]))
""", tmp_path / "even.txt", odd_base64)
    machine = {"domain": "corp.test", "name": "PC01", "password": "Pa55-w0rd!#", "rid": 1105,
               "client_site_name": "Default-First-Site-Name"}
    domain = {"netbios_name": "CORP", "dns_name": "corp.test", "forest_name": "corp.test",
              "GUID": "3f2504e0-4f89-11d3-9a0c-0305e82c3301", "SID": "S-1-5-21-1-2-3"}
    controller = {"name": "\\\\dc1.corp.test", "address": "\\\\10.1.0.10", "address_type": 1,
                  "flags": 3758101501, "site_name": "Default-First-Site-Name"}
    assert got[0] == {"machine": machine, "domain": domain, "domain_controller": controller}
    assert list(got[0]) == ["machine", "domain", "domain_controller"]
    assert list(got[0]["machine"]) == list(machine) and list(got[0]["domain"]) == list(domain)
    assert got[1]["machine"]["name"] == "PC1" and got[1]["domain"]["netbios_name"] == "COR"
    assert got[1]["machine"]["password"] == odd["content"]["machine_password"]


def test_djoin_guid_forms(installed, blobs):
    blob = blobs["names_even"]["blob"]
    guid = blobs["names_even"]["content"]["domain_guid"]
    texts = [base64.b64encode(bytes.fromhex(blob.replace(guid, fill * 16))).decode() for fill in ("00", "ff", "01")]
    got = installed.run_checks("""
print(json.dumps([k.get_djoin_infos(base64=t)['domain']['GUID'] for t in sys.argv[1:]]))
""", *texts)
    assert got == ["", "", "01010101-0101-0101-0101-010101010101"]
    empty = installed.run_checks("print(json.dumps(k.get_djoin_infos(base64=sys.argv[1])['domain']))\n",
                       base64.b64encode(bytes.fromhex(blobs["empty"]["blob"])).decode())
    assert empty["GUID"] == "" and empty["SID"] == ""


def test_djoin_argument_errors_and_data_that_does_not_load(installed, tmp_path):
    got = installed.run_checks("""
print(json.dumps([failure(k.get_djoin_infos), failure(k.get_djoin_infos, filename='f', base64='b'),
                  failure(k.get_djoin_infos, base64=''),
                  k.get_djoin_infos(filename=sys.argv[-1]), k.get_djoin_infos(base64='not base64!')]))
""", tmp_path / "missing.txt", options=("--loglevel=warning",))
    message = "Exception: You must submit either filename or base64 parameter."
    assert got[:3] == [message] * 3
    empty = {"machine": {"domain": "", "name": "", "password": "", "rid": 0, "client_site_name": ""},
             "domain": {"netbios_name": "", "dns_name": "", "forest_name": "", "GUID": "", "SID": ""},
             "domain_controller": {"name": "", "address": "", "address_type": 0, "flags": 0, "site_name": ""}}
    assert got[3] == got[4] == empty
    log = (installed.base_dir / "log" / "kavo-get.log").read_text()
    assert f'no domain-join data could be read from file "{tmp_path / "missing.txt"}"' in log, log
    assert "from the base64 text of 11 characters" in log, log
    assert "not base64" not in log
