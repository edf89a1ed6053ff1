"""The local parameter commands on the real binary: values written by one
process and read by the next, listings, dumps, concurrent writers and the
database file made by the first write on a fresh base folder."""

import json
import os
import sqlite3
import subprocess

import pytest

# The parameter table as the agent creates it.
KAVO_PARAMS_SCHEMA = (
    "CREATE TABLE IF NOT EXISTS kavo_params (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name VARCHAR, value TEXT, ptype VARCHAR, create_date VARCHAR)"
)
ALL_TABLES = ["kavo_params", "kavo_localstatus", "kavo_package", "kavo_audit_data", "kavo_publicstatus"]


def private_db(kavo):
    return kavo.base_dir / "private" / "db" / "kavodb.sqlite"


def public_db(kavo):
    return kavo.base_dir / "db" / "kavopublicdb.sqlite"


def create_db(path, rows=()):
    """The database file where the agent keeps it, with (name, value,
    ptype) rows written by another program."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with sqlite3.connect(path) as db:
        db.execute(KAVO_PARAMS_SCHEMA)
        db.executemany("INSERT INTO kavo_params(name, value, ptype) VALUES (?, ?, ?)", rows)
    db.close()


def stored_rows(path, name):
    db = sqlite3.connect(path)
    try:
        return db.execute("SELECT value, ptype FROM kavo_params WHERE name=? ORDER BY id", (name,)).fetchall()
    finally:
        db.close()


def run_ok(kavo, *args):
    r = kavo.run(*args)
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r


def run_json(kavo, *args):
    r = kavo.run("--json", *args)
    return r, json.loads(r.stdout)


# (value given to set-param, what get-param gives back, the JSON text stored)
ROUND_TRIPS = [
    ("blue", "blue", '"blue"'),
    ("12", 12, "12"),
    ("", "", '""'),
    ('{"a": 1, "b": [true, null]}', {"a": 1, "b": [True, None]}, '{"a": 1, "b": [true, null]}'),
    ("['a','b']", ["a", "b"], '["a","b"]'),
    ("{'a': 'x', 'n': [1]}", {"a": "x", "n": [1]}, '{"a": "x", "n": [1]}'),
    # Not JSON once the quotes are swapped: kept as the text it was.
    ("{'a': 1", "{'a': 1", "\"{'a': 1\""),
    ('a"b', 'a"b', '"a\\"b"'),
    ("\u00e9t\u00e9", "\u00e9t\u00e9", '"\\u00e9t\\u00e9"'),
    # Handed to SQLite as a value, never as SQL text.
    ("x'); DROP TABLE kavo_params; --", "x'); DROP TABLE kavo_params; --", "\"x'); DROP TABLE kavo_params; --\""),
]


@pytest.mark.parametrize("value,expected,stored", ROUND_TRIPS)
def test_set_param_value_is_read_back_by_another_process(kavo, value, expected, stored):
    create_db(private_db(kavo))
    r = run_ok(kavo, "set-param", "answer", value)
    # No message line, no member: only the rendered document.
    assert "result" not in json.loads(r.stdout)
    assert stored_rows(private_db(kavo), "answer") == [(stored, "json")]

    r, doc = run_json(kavo, "get-param", "answer")
    assert r.returncode == 0, r.stderr
    assert doc["result"] == expected
    assert "name" not in doc


def test_names_with_quotes_and_wildcards_are_plain_values(kavo):
    create_db(private_db(kavo))
    hostile = "it's'; DELETE FROM kavo_params; --"
    run_ok(kavo, "set-param", "keep", "1")
    run_ok(kavo, "set-param", hostile, "2")
    _, doc = run_json(kavo, "get-param", hostile)
    assert doc["result"] == 2
    _, doc = run_json(kavo, "get-param-list", "'")
    assert doc["result"] == [hostile]
    _, doc = run_json(kavo, "get-param", "keep")
    assert doc["result"] == 1


def test_latest_write_wins_and_delete_counts_every_row(kavo):
    create_db(private_db(kavo))
    run_ok(kavo, "set-param", "color", "red")
    run_ok(kavo, "set-param", "color", "green")
    _, doc = run_json(kavo, "get-param", "color")
    assert doc["result"] == "green"

    r = run_ok(kavo, "delete-param", "color")
    assert r.stdout.splitlines()[0] == b"2"
    r = run_ok(kavo, "delete-param", "color")
    assert r.stdout.splitlines()[0] == b"0"
    assert stored_rows(private_db(kavo), "color") == []


def test_missing_parameter_is_unknown(kavo):
    create_db(private_db(kavo), [("placeholder", '"<<not defined>>"', "json")])
    for name in ("nothing-here", "placeholder"):
        r = kavo.run("get-param", name)
        assert r.stdout.splitlines()[0] == b"Unknown parameter", name
        assert r.stderr == b"1001 : ecParamUnkown\n"
        assert r.returncode == 1001 & 255

    r, doc = run_json(kavo, "get-param", "nothing-here")
    assert r.returncode == 1001 & 255
    assert "result" not in doc
    assert doc["exit_code"] == 1001


def test_public_commands_work_on_the_public_database(kavo):
    create_db(private_db(kavo))
    create_db(public_db(kavo))
    run_ok(kavo, "set-public-param", "shared", "['x']")
    assert stored_rows(public_db(kavo), "shared") == [('["x"]', "json")]
    assert stored_rows(private_db(kavo), "shared") == []

    _, doc = run_json(kavo, "get-public-param", "shared")
    assert doc["name"] == "shared"
    assert doc["result"] == ["x"]
    r, doc = run_json(kavo, "get-public-param", "absent")
    assert r.returncode == 1001 & 255
    assert doc["name"] == "absent"
    assert "result" not in doc
    r = kavo.run("get-param", "shared")
    assert b"Unknown parameter" in r.stdout

    _, doc = run_json(kavo, "get-public-params", "sh*")
    assert doc["result"] == {"shared": ["x"]}
    _, doc = run_json(kavo, "get-public-param-list")
    assert doc["result"] == ["shared"]
    r = run_ok(kavo, "delete-public-param", "shared")
    assert r.stdout.splitlines()[0] == b"1"
    assert stored_rows(public_db(kavo), "shared") == []


@pytest.mark.parametrize(
    "args,usage,code",
    [
        (["set-param"], "Usage: set-param <param-name> <param-value>", 1024),
        (["set-param", "only-a-name"], "Usage: set-param <param-name> <param-value>", 1024),
        (["set-public-param", "only-a-name"], "Usage: set-public-param <param-name> <param-value>", 1024),
        (["get-param"], "Usage: get-param <param-name>", 1001),
        (["get-public-param"], "Usage: get-public-param <param-name>", 1001),
        (["delete-param"], "Usage: delete-param <param-name>", 1001),
        (["delete-public-param"], "Usage: delete-public-param <param-name>", 1001),
    ],
)
def test_missing_arguments_print_the_usage_and_write_nothing(kavo, args, usage, code):
    create_db(private_db(kavo))
    create_db(public_db(kavo))
    r = kavo.run(*args)
    assert r.stdout.decode().splitlines()[0] == usage
    assert r.stderr.decode().startswith(f"{code} : ")
    # 1024 would read as success in the 8 bits the system keeps.
    assert r.returncode == (1 if code == 1024 else code & 255)
    for db in (private_db(kavo), public_db(kavo)):
        assert stored_rows(db, "only-a-name") == []


def test_get_param_list_with_and_without_a_part(kavo):
    create_db(private_db(kavo))
    for name in ("zabcz", "abc1", "other", "ABCdef", "abc1"):
        run_ok(kavo, "set-param", name, "v")
    _, doc = run_json(kavo, "get-param-list", "abc")
    # SQLite's like: ASCII letters without case, each name once, sorted.
    assert doc["result"] == ["ABCdef", "abc1", "zabcz"]
    _, doc = run_json(kavo, "get-param-list")
    assert doc["result"] == ["ABCdef", "abc1", "other", "zabcz"]
    _, doc = run_json(kavo, "get-param-list", "nomatch")
    assert doc["result"] == []


def test_get_params_by_patterns_converts_by_type(kavo):
    create_db(
        private_db(kavo),
        [
            ("ab_int", "42", "int"),
            ("ab_float", "1.5", "float"),
            ("ab_str", "plain text", "str"),
            ("ab_json", '{"k": [1, 2]}', "json"),
            ("zz", '"last"', "json"),
            ("other", '"no"', "json"),
        ],
    )
    _, doc = run_json(kavo, "get-params", "ab*", "zz")
    assert doc["result"] == {
        "ab_float": 1.5,
        "ab_int": 42,
        "ab_json": {"k": [1, 2]},
        "ab_str": "plain text",
        "zz": "last",
    }
    _, doc = run_json(kavo, "get-params")
    assert doc["result"] == {}


@pytest.mark.parametrize("word,db_of", [("dumpdb", private_db), ("dumppublicdb", public_db)])
def test_dump_lists_every_table_as_json(kavo, word, db_of):
    create_db(db_of(kavo), [("dumped", '"yes"', "json")])
    r, doc = run_json(kavo, word)
    assert r.returncode == 0, r.stderr
    dump = doc["result"]
    assert list(dump) == ALL_TABLES
    assert all(dump[t] == [] for t in ALL_TABLES[1:])
    [row] = dump["kavo_params"]
    assert row["name"] == "dumped"
    assert row["value"] == '"yes"'
    assert row["ptype"] == "json"


def test_concurrent_writers_all_succeed_and_nothing_is_lost(kavo, kavo_binary):
    create_db(private_db(kavo))
    env = dict(kavo.env)
    count = 12
    procs = []
    for i in range(count):
        # Each writer adds its own name and one row of a shared name.
        for args in (("set-param", f"conc{i:02d}", str(i)), ("set-param", "conc-shared", str(i))):
            procs.append(
                subprocess.Popen(
                    [str(kavo_binary), *args],
                    env=env,
                    cwd=str(kavo.home),
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                )
            )
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, (p.args, out, err)

    _, doc = run_json(kavo, "get-params", "conc*")
    expected = {f"conc{i:02d}": i for i in range(count)}
    shared = doc["result"].pop("conc-shared")
    assert doc["result"] == expected
    assert shared in range(count)
    assert sorted(int(v) for v, _ in stored_rows(private_db(kavo), "conc-shared")) == list(range(count))


@pytest.mark.parametrize("word,missing", [("dumpdb", "private/db/kavodb.sqlite"),
                                          ("dumppublicdb", "db/kavopublicdb.sqlite")])
def test_dump_of_a_missing_database_names_the_file(kavo, word, missing):
    # Five empty tables would read as an empty real database.
    r = kavo.run(word)
    out = r.stdout.decode()
    assert f"Error: EKavoDBFileMissing: Database file {kavo.base_dir / missing} does not exist" in out
    assert "kavo_params" not in out
    assert r.stderr == b"1025 : ecUnexpectedError\n"
    assert r.returncode == 1025 & 255
    assert not (kavo.base_dir / missing).exists()


@pytest.mark.parametrize(
    "ini,set_word,get_word,missing,file_mode",
    [
        (None, "set-param", "get-param", "private/db/kavodb.sqlite", 0o600),
        ("[global]\ndbpath={base}/elsewhere/agent.sqlite\n", "set-param", "get-param", "elsewhere/agent.sqlite",
         0o600),
        ("[global]\nprivate_dir={base}/secrets\n", "set-param", "get-param", "secrets/db/kavodb.sqlite", 0o600),
        (None, "set-public-param", "get-public-param", "db/kavopublicdb.sqlite", 0o644),
    ],
)
def test_first_write_on_a_fresh_base_folder_creates_the_database(kavo, ini, set_word, get_word, missing, file_mode):
    if ini:
        (kavo.base_dir / "kavo-get.ini").write_text(ini.format(base=kavo.base_dir))
    db = kavo.base_dir / missing
    # A read of the missing database answers as for an empty one and
    # creates nothing.
    r = kavo.run(get_word, "name")
    assert r.stdout.splitlines()[0] == b"Unknown parameter"
    assert r.returncode == 1001 & 255
    assert not db.exists()

    r = run_ok(kavo, set_word, "name", "value")
    assert r.stdout.decode().splitlines()[0] == f"Database file {db} created"
    assert db.stat().st_mode & 0o777 == file_mode & ~current_umask()
    # Every table of the agent, for the other programs sharing the file.
    with sqlite3.connect(db) as con:
        tables = [row[0] for row in con.execute("SELECT name FROM sqlite_master WHERE type='table' "
                                                "AND name NOT LIKE 'sqlite_%' ORDER BY rowid")]
    con.close()
    assert tables == ALL_TABLES

    r, doc = run_json(kavo, get_word, "name")
    assert r.returncode == 0, r.stderr
    assert doc["result"] == "value"
    # Said once: the next write finds the file.
    r = run_ok(kavo, set_word, "other", "1")
    assert b"created" not in r.stdout
    assert stored_rows(db, "other") == [("1", "json")]


def test_the_private_folder_made_for_the_database_is_the_owners_alone(kavo):
    run_ok(kavo, "set-param", "name", "value")
    for folder in ("private", "private/db"):
        assert (kavo.base_dir / folder).stat().st_mode & 0o777 == 0o700 & ~current_umask(), folder


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
