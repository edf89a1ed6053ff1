"""Files from outside that are no regular files: a configuration or a
template that is a FIFO or a link to a device ends the run at once with an
error naming the file, instead of waiting for ever or filling the memory."""

import os

import pytest


def fifo(path):
    os.mkfifo(path)
    return path


def zero_link(path):
    os.symlink("/dev/zero", path)
    return path


# (how the file is given, how it is made, what the error says it is)
CASES = [
    ("installation ini", fifo, "a FIFO"),
    ("installation ini", zero_link, "a character device"),
    ("-c", fifo, "a FIFO"),
    ("-c", zero_link, "a character device"),
    ("--template", fifo, "a FIFO"),
    ("--template", zero_link, "a character device"),
    ("set-config-from-file", fifo, "a FIFO"),
    ("set-config-from-file", zero_link, "a character device"),
]


@pytest.mark.parametrize("given,make,what", CASES, ids=[f"{g}-{m.__name__}" for g, m, _ in CASES])
def test_no_regular_file_ends_the_run_with_an_error(kavo, given, make, what):
    if given == "installation ini":
        path = make(kavo.base_dir / "kavo-get.ini")
        args = ["dnsdebug"]
    elif given == "-c":
        path = make(kavo.home / "console.ini")
        args = ["-c", path, "dnsdebug"]
    elif given == "set-config-from-file":
        path = make(kavo.home / "new.json")
        args = [given, path]
    else:
        path = make(kavo.home / "page.txt")
        args = [f"--template={path}", "dnsdebug"]
    # Before the mend a FIFO blocked for ever and /dev/zero grew the process
    # until it failed: the time-out only stops a run that went wrong.
    r = kavo.run(*args, timeout=60)
    assert r.returncode != 0
    # A failed start is told on standard error; a command's failure is its
    # output.
    said = r.stdout if given == "set-config-from-file" else r.stderr
    assert f'Unable to read file "{path}": it is {what}, not a regular file'.encode() in said, r.stdout + r.stderr


def test_oversized_configuration_ends_the_run_with_an_error(kavo):
    """Read as every configuration file is: bounded, and the bound named."""
    path = kavo.home / "huge.json"
    with open(path, "wb") as f:
        f.truncate(16 * 2**20 + 1)
    r = kavo.run("set-config-from-file", path, timeout=60)
    assert r.returncode != 0
    message = f'Unable to read file "{path}": it is larger than 16 MiB, the most accepted for a configuration file'
    assert message.encode() in r.stdout, r.stdout + r.stderr
