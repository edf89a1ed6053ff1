"""A script of the Python tier may set a locale whose decimal point is a
comma: the program's own numbers are written and read with a point all the
same. The locale is compiled by localedef into the test's folder."""

import json
import subprocess

import pytest

from python_fixtures import installed  # noqa: F401 (fixture)

LC_NUMERIC_WITH_A_COMMA = 'LC_NUMERIC\ndecimal_point ","\nthousands_sep "."\ngrouping 3;3\nEND LC_NUMERIC\n'


@pytest.fixture
def comma_locale(tmp_path):
    """LOCPATH of a folder holding the locale "kavo_comma", whose decimal
    point is a comma."""
    folder = tmp_path / "locales"
    folder.mkdir()
    source = tmp_path / "comma.def"
    source.write_text(LC_NUMERIC_WITH_A_COMMA)
    # -c: the categories the definition leaves out are warned about, and
    # the locale is written all the same.
    r = subprocess.run(["localedef", "-c", "-i", source, folder / "kavo_comma"], capture_output=True)
    if not (folder / "kavo_comma" / "LC_NUMERIC").is_file():
        pytest.skip(f"localedef could not make a locale here: {r.stderr.decode()}")
    return str(folder)


SCRIPT = """
import json, locale, kavolicences as k
locale.setlocale(locale.LC_ALL, "kavo_comma")
assert locale.localeconv()["decimal_point"] == ",", locale.localeconv()
print(json.dumps([k.evaluate("1.5 + 1"), k.evaluate("floattostr(0.5)"), k.evaluate("strtofloat('2.5')"),
                  k.evaluate("a * 2", {"a": 0.75})]))
"""


def test_a_scripts_locale_changes_no_number(installed, comma_locale):
    script = installed.write("numbers.py", SCRIPT)
    r = installed.run(script, env={"LOCPATH": comma_locale})
    assert r.returncode == 0, r.stderr.decode()
    assert json.loads(r.stdout) == [2.5, "0.5", 2.5, 1.5]
