"""The module pykavopackage in the real process: its attributes and the type
PackageEntry over package files and sources folders."""

import json
import zipfile

from python_fixtures import DIST_KAVO_GET, installed  # noqa: F401

CONTROL = ("package           : zuv-tool\nversion           : 1.2-3\narchitecture      : x64,arm64\n"
           "section           : base\nlocale            : fr")


def test_module_and_package_entries(installed, tmp_path):
    package = tmp_path / "zuv-tool_1.2-3.kavo"
    with zipfile.ZipFile(package, "w") as z:
        z.writestr("KAVO/control", CONTROL)
    (tmp_path / "sources/KAVO").mkdir(parents=True)
    (tmp_path / "sources/KAVO/control").write_text(CONTROL.replace("1.2-3", "2.0"))
    (tmp_path / "broken.kavo").write_text("not a zip archive")
    script = installed.write("checks.py", r'''
import json, sys, pykavopackage
from pykavopackage import PackageEntry
folder = sys.argv[1]
entry = PackageEntry('ignored', kavofile=folder + '/zuv-tool_1.2-3.kavo')
sources = PackageEntry(kavofile=folder + '/sources')
try:
    PackageEntry(kavofile=folder + '/broken.kavo')
    broken = ''
except Exception as e:
    broken = type(e).__name__ + ': ' + str(e)
print(json.dumps({
    'file': pykavopackage.__file__, 'version': pykavopackage.__version__,
    'names': [n for n in vars(pykavopackage) if not n.startswith('__')],
    'repr': repr(entry), 'ident': entry.package_ident(), 'size': entry.size,
    'sources': [sources.version, sources.sourcespath], 'blank': repr(PackageEntry()),
    'broken': broken, 'str': str(entry)}))
''')
    result = installed.run(str(script), tmp_path)
    assert result.returncode == 0 and result.stderr == b"", result.stderr.decode()
    made = json.loads(result.stdout)
    assert made["file"] == str(DIST_KAVO_GET)
    assert made["version"] == "2.7.0.18709-e414e9a3"
    assert made["names"] == ["PackageEntry"]
    assert made["repr"] == "PackageEntry(zuv-tool,1.2-3 architecture=x64,arm64,locale=fr)"
    assert made["ident"] == ["zuv-tool", "all", "x64,arm64", "fr", "PROD"]
    assert made["size"] == str(package.stat().st_size)
    assert made["sources"] == ["2.0", str(tmp_path / "sources")]
    assert made["blank"] == "PackageEntry(,0)"
    assert made["broken"].startswith("Exception: Exception occured: "), made["broken"]
    assert made["str"].startswith("package           : zuv-tool\n")
    assert "\nfilename          : zuv-tool_1.2-3.kavo\n" in made["str"]
