"""The binary starts and reports its version."""

import re


def test_version_prints_the_version(kavo, kavo_binary):
    result = kavo.run("--version")
    assert result.returncode == 0, result.stderr
    assert re.search(rb"\d+\.\d+", result.stdout)
