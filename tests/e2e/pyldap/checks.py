"""What the pyldap scripts share. The scripts of this folder run inside the
real kavo-get as .py actions (their folder is then on sys.path); each goes
through a table of cases with check() and ends with report(), whose JSON
line test_pyldap.py reads."""

import json

_failures = []
_checked = 0


def failure(f, *args, **kwargs):
    """ "<class>: <text>" of what the call raises, "no failure" when it
    returns."""
    try:
        f(*args, **kwargs)
    except BaseException as e:  # noqa: B902 -- SystemExit and the like are findings too
        return type(e).__name__ + ": " + str(e)
    return "no failure"


def check(label, got, expected):
    global _checked
    _checked += 1
    if got != expected:
        _failures.append({"case": label, "got": repr(got), "expected": repr(expected)})


def report(**values):
    """The last line of the script's output."""
    print(json.dumps({"checked": _checked, "failures": _failures, "values": values}), flush=True)
