"""Backups from a script: to a file through the library's file depot, or to any object that
offers open, close, write and read (a dict here, an sqlite3 database across processes).
Refused and failed operations report False (or raise the depot's own exception) and leave the
node as it was; a node restarted from its backup delivers what it had queued."""
import pytest

import pyorvoiot as orvo
from script_node import ScriptNode, free_tcp_port

INET4 = "orvo._LINK_INET4"


class DictDepot:
    """Records in a dict, with a log of every record number written and read."""

    def __init__(self):
        self.records = {}
        self.log = []

    def open(self, mode):
        self.log.append(("open", mode))
        if mode == 0:
            self.records = {}

    def close(self):
        self.log.append(("close",))

    def write(self, index, data):
        self.log.append(("write", index, len(data)))
        self.records[index] = data

    def read(self, index):
        data = self.records.get(index)
        self.log.append(("read", index, None if data is None else len(data)))
        return data


@pytest.fixture
def w():
    wrapper = orvo.OrvoWrapper()
    assert wrapper.doInit(1, 5) == orvo.ERROR_NONE
    assert wrapper.map(6, orvo._LINK_INET4, "127.0.0.1:1") == orvo.ERROR_NONE
    data = orvo.DDO(7)
    data.setPayload(b"queued")
    assert wrapper.push(6, data) == orvo.ERROR_NONE
    yield wrapper
    wrapper.doReset()
    wrapper.doEnd()


def backup_of(w):
    depot = DictDepot()
    assert w.storeConfiguration(depot) is True
    return depot.records


def test_a_script_depot_gets_numbered_records_and_gives_them_back(w):
    depot = DictDepot()
    assert w.storeConfiguration(depot) is True
    writes = [entry[1:] for entry in depot.log if entry[0] == "write"]
    assert [index for index, _ in writes] == list(range(len(writes)))
    assert depot.log[0] == ("open", 0) and depot.log[-1] == ("close",)
    assert all(isinstance(record, bytes) for record in depot.records.values())
    assert len(depot.records[0]) == 72
    assert depot.records[0][40:48] == (5 << 48).to_bytes(8, "little")
    assert depot.records[1] == bytes(4), "no drivers"
    assert b"queued" in depot.records.values()

    del depot.log[:]
    assert w.loadConfiguration(depot) is True
    reads = [entry[1:] for entry in depot.log if entry[0] == "read"]
    assert reads == writes, "the restore reads the numbers and sizes the backup wrote"


def test_refusals_and_failures_leave_the_node_as_it_was(w):
    before = backup_of(w)
    assert w.storeConfiguration(None) is False
    assert w.loadConfiguration(None) is False

    class Refusing(DictDepot):
        def open(self, mode):
            return False

    assert w.storeConfiguration(Refusing()) is False
    assert w.loadConfiguration(Refusing()) is False

    class Raising(DictDepot):
        def write(self, index, data):
            if index == 3:
                raise ValueError("disk full")
            super().write(index, data)

    raising = Raising()
    with pytest.raises(ValueError, match="disk full"):
        w.storeConfiguration(raising)
    assert max(raising.records) == 2, "nothing is written after the failed record"
    assert ("close",) not in raising.log, "a depot that raised is not called again"

    class WrongType(DictDepot):
        def read(self, index):
            return 42

    wrong = WrongType()
    wrong.records = dict(before)
    with pytest.raises(TypeError, match="returns bytes"):
        w.loadConfiguration(wrong)

    truncated = DictDepot()
    truncated.records = {i: before[i] for i in range(len(before) - 1)}
    assert w.loadConfiguration(truncated) is False
    damaged = DictDepot()
    damaged.records = dict(before)
    damaged.records[1] = b"\xff\xff\xff\xff"
    assert w.loadConfiguration(damaged) is False

    with pytest.raises(TypeError, match="open, close, write and read"):
        w.storeConfiguration(object())
    assert backup_of(w) == before


def test_file_backups(w, tmp_path):
    path = tmp_path / "node.backup"
    assert w.storeConfiguration(str(path)) is True
    image = path.read_bytes()
    assert image.startswith(b"ORVOBKUP")
    before = backup_of(w)

    cut = tmp_path / "cut.backup"
    for length in range(0, len(image), 7):
        cut.write_bytes(image[:length])
        assert w.loadConfiguration(str(cut)) is False
    assert w.loadConfiguration(str(tmp_path / "missing")) is False
    assert w.storeConfiguration(str(tmp_path / "no" / "such" / "directory")) is False
    assert backup_of(w) == before

    assert w.doPerform(orvo.PERFORM_CORE_THREAD) == orvo.ERROR_NONE
    assert w.loadConfiguration(str(path)) is False, "refused while the engine runs"
    w.doEnd()
    assert w.loadConfiguration(str(path)) is True


SQLITE_DEPOT = """
import sqlite3

class SqliteDepot:
    def __init__(self, path):
        self.db = sqlite3.connect(path)
        self.db.execute("CREATE TABLE IF NOT EXISTS records (n INTEGER PRIMARY KEY, data BLOB)")

    def open(self, mode):
        if mode == 0:
            self.db.execute("DELETE FROM records")  # undone unless close commits
        return True

    def write(self, index, data):
        self.db.execute("INSERT INTO records VALUES (?, ?)", (index, data))

    def read(self, index):
        row = self.db.execute("SELECT data FROM records WHERE n = ?", (index,)).fetchone()
        return row[0] if row else None

    def close(self):
        self.db.commit()
"""


@pytest.mark.parametrize("kind", ["file", "sqlite"])
def test_a_restarted_node_delivers_what_it_had_queued(tmp_path, kind):
    port_a, port_b = free_tcp_port(), free_tcp_port()
    target = str(tmp_path / ("a.backup" if kind == "file" else "a.sqlite"))
    depot = repr(target) if kind == "file" else f"SqliteDepot({target!r})"
    with ScriptNode() as a:
        a.exec(SQLITE_DEPOT)
        assert a.eval(f"w.setupNode(1, 1, {INET4}, '127.0.0.1:{port_a}')") == "orvo_error_t.ERROR_NONE"
        assert a.eval(f"w.map(2, {INET4}, '127.0.0.1:{port_b}')") == "orvo_error_t.ERROR_NONE"
        assert a.eval("w.setDDOPolicy(orvo.ddo_policy_retry_on_failure)") == "orvo_error_t.ERROR_NONE"
        for text in (b"first", b"second", b""):
            assert a.eval(f"w.push(2, ddo(5, {text!r}))") == "orvo_error_t.ERROR_NONE"
        assert a.eval(f"w.storeConfiguration({depot})") is True
        assert a.close() == 0

    with ScriptNode() as restarted, ScriptNode() as b:
        restarted.exec(SQLITE_DEPOT)
        assert restarted.eval(f"w.loadConfiguration({depot})") is True, restarted.transcript()
        assert restarted.eval("w.getStatus().ddo_policy") == "ddo_policy_t.ddo_policy_retry_on_failure"
        assert restarted.eval("len(w.listNodes())") == 1
        assert restarted.eval("w.availablesPull(2)") == ["orvo_error_t.ERROR_NONE", 0], "B is known again"
        assert b.eval(f"w.setupNode(1, 2, {INET4}, '127.0.0.1:{port_b}')") == "orvo_error_t.ERROR_NONE"
        assert b.eval(f"w.map(1, {INET4}, '127.0.0.1:{port_a}')") == "orvo_error_t.ERROR_NONE"
        assert b.eval("w.doPerform(orvo.PERFORM_CORE_THREAD)") == "orvo_error_t.ERROR_NONE"
        assert restarted.eval("w.doPerform(orvo.PERFORM_CORE_THREAD)") == "orvo_error_t.ERROR_NONE"
        for _ in range(3):
            b.wait_event("ddoReceived")
        pulled = [b.eval("w.pullPayload(1)") for _ in range(4)]
        assert pulled[:3] == [["orvo_error_t.ERROR_NONE", 5, {"bytes": text.hex()}]
                              for text in (b"first", b"second", b"")]
        assert pulled[3][0] == "orvo_error_t.ERROR_NO_DDO_PRESENT"
        assert (restarted.close(), b.close()) == (0, 0)
