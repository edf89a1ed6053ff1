"""Windows executables of the end-to-end tests: the image of
tests/fixtures/pe/make_pe.py (the one BuildPeWithVersion makes for the unit
tests), signed by osslsigncode with the code-signing certificate of the
test CA that the configure step makes into the build tree, and an unsigned
copy; and osslsigncode's verdict on a file."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BUILD_DIR, SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "tests" / "fixtures" / "pe"))
import make_pe  # noqa: E402

TEST_CA = BUILD_DIR / "test-ca"
SETUP_VERSION = (2, 7, 0, 100)


class PeFixtures:
    """Paths of the session's executables; tests copy them (stuff-exe
    writes beside its source)."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.unsigned = self.folder / "unsigned.exe"
        self.signed = self.folder / "signed.exe"

    def copy(self, which, target):
        """`which` ("signed" or "unsigned") copied to `target`."""
        target = Path(target)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(getattr(self, which), target)
        return target


@pytest.fixture(scope="session")
def pe_files(tmp_path_factory):
    assert (TEST_CA / "codesign.pem").exists(), f"configure the build first: {TEST_CA} holds no test CA"
    fixtures = PeFixtures(tmp_path_factory.mktemp("pe"))
    version = ".".join(str(p) for p in SETUP_VERSION)
    image = make_pe.build_pe_with_version([("FileVersion", version), ("ProductName", "kavo setup")],
                                          SETUP_VERSION)
    fixtures.unsigned.write_bytes(image)
    make_pe.sign_pe(fixtures.unsigned, fixtures.signed, TEST_CA / "codesign.pem", TEST_CA / "codesign.key")
    return fixtures


def osslsigncode_verify(path):
    """osslsigncode's check of the signature of `path` against the test CA:
    (accepted, output). A PE checksum that does not match the file counts
    as a refusal here, although osslsigncode only warns."""
    r = subprocess.run(["osslsigncode", "verify", "-CAfile", str(TEST_CA / "ca.pem"), "-in", str(path)],
                       capture_output=True, text=True)
    output = r.stdout + r.stderr
    checksum_ok = "invalid PE checksum" not in output and "MISMATCH" not in output
    return r.returncode == 0 and "Succeeded" in output and checksum_ok, output
