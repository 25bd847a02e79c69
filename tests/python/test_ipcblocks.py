"""The Python package against the built library, and with a C++ process on the other side."""

import itertools
import os
import select
import struct
import subprocess
import sys
import threading
import time

import pytest

import ipcblocks

_counter = itertools.count()


def unique(tag):
    return f"ipcbp_{os.getpid()}_{next(_counter)}_{tag}"


def elem(seq):
    return struct.pack("<II", seq, ~seq & 0xFFFFFFFF)


PEER = os.environ.get("IPCBLOCKS_PEER", "")


def test_a_missing_root_is_reported_with_its_path(tmp_path):
    # A fresh interpreter: the object directory is set up once per process.
    root = tmp_path / "nothere"
    code = ("import ipcblocks\n"
            "try:\n"
            "    ipcblocks.Fifo('x')\n"
            "except ipcblocks.NamespaceError as e:\n"
            "    print('NS', e)\n"
            "print('PROBLEM', ipcblocks.namespace_problem())\n")
    env = dict(os.environ, IPCBLOCKS_SHM_ROOT=str(root))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert f"NS fifo \"x\": namespace directory {root}/" in out.stdout
    assert "No such file or directory" in out.stdout
    assert f"PROBLEM namespace directory {root}/" in out.stdout
    assert not root.exists()  # a root that was asked for is never made


def test_the_library_is_the_one_asked_for():
    assert ipcblocks._library_path() == os.environ["IPCBLOCKS_LIBRARY"]
    parts = ipcblocks.version().split(".")
    assert len(parts) == 3 and all(p.isdigit() for p in parts)


class TestFifo:
    def test_push_with_wait_ms_waits_for_a_pop_of_another_handle(self):
        name = unique("fw")
        with ipcblocks.Fifo(name, capacity=2, element_size=8, timeout_ms=1000) as out:
            with ipcblocks.Fifo(name) as inp:
                out.push(elem(1) + elem(2), wait_ms=0)
                with pytest.raises(TimeoutError):
                    out.push(elem(3), wait_ms=20)
                popper = threading.Timer(0.05, lambda: inp.pop(1))
                popper.start()
                out.push(elem(3), wait_ms=5000)  # woken by the pop, not by the time-out
                popper.join(5)
                got, lost = inp.pop(2)
                assert (got, lost) == ([elem(2), elem(3)], False)

    def test_create_open_push_pop(self):
        name = unique("f")
        with ipcblocks.Fifo(name, capacity=8, element_size=8, timeout_ms=1000) as out:
            with ipcblocks.Fifo(name) as inp:
                assert inp.element_size == 8
                assert inp.wait_for_data(0) is False
                out.push(elem(1))                                  # one element
                out.push(bytearray(elem(2) + elem(3)))              # several, back to back
                out.push(memoryview(elem(4)))
                out.push([elem(5), elem(6)])                        # an iterable of elements
                assert len(inp) == 6
                assert inp.wait_for_data(1000) is True
                got, lost = inp.pop(4)
                assert (got, lost) == ([elem(i) for i in range(1, 5)], False)
                assert all(type(e) is bytes for e in got)
                assert inp.pop(16) == ([elem(5), elem(6)], False)
                assert inp.pop(16) == ([], False)

    def test_overrun_is_reported_once_with_the_survivors(self):
        with ipcblocks.Fifo(unique("ovr"), capacity=4, element_size=8) as f:
            for i in range(7):
                f.push(elem(i))
            assert f.pop(8) == ([elem(i) for i in range(3, 7)], 3)  # lost: a count
            assert f.overrun
            assert f.lost_count == 3
            f.push(elem(9))
            assert f.pop(8) == ([elem(9)], False)

    @pytest.mark.parametrize("data", [b"", b"\0" * 7, b"\0" * 12])
    def test_partial_elements_are_refused(self, data):
        with ipcblocks.Fifo(unique("part"), capacity=4, element_size=8) as f:
            with pytest.raises(ValueError):
                f.push(data)
            assert f.count() == 0

    def test_errors_carry_the_fifo_code_and_text(self):
        name = unique("err")
        with pytest.raises(ipcblocks.Error) as missing:
            ipcblocks.Fifo(name)
        assert missing.value.code == ipcblocks.ERR_NOT_FOUND
        assert isinstance(missing.value, FileNotFoundError)
        assert isinstance(missing.value, ipcblocks.NotFoundError)
        assert str(missing.value).startswith(f'fifo "{name}": no such FIFO')
        with ipcblocks.Fifo(name, capacity=4, element_size=8):
            with pytest.raises(ipcblocks.Error) as other_size:
                ipcblocks.Fifo(name, capacity=4, element_size=16)
            assert other_size.value.code == ipcblocks.ERR_SIZE_MISMATCH
            assert isinstance(other_size.value, ValueError)
            with pytest.raises(ipcblocks.InvalidArgumentError):
                ipcblocks.Fifo(name, capacity=4)  # only one size given
            with ipcblocks.Fifo(name, capacity=4, element_size=8) as f:
                with pytest.raises(ipcblocks.Error) as too_many:
                    f.push(elem(0) * 5)
                assert too_many.value.text == "Invalid parameter."
                assert "Invalid parameter." in str(too_many.value)
                assert isinstance(too_many.value, ValueError)

    def test_another_kind_of_block_under_the_name_says_so(self):
        name = unique("kind")
        with ipcblocks.Status.create(name, initial=b"\0" * 4):
            with pytest.raises(ipcblocks.WrongKindError) as e:
                ipcblocks.Fifo(name)
            assert e.value.code == ipcblocks.ERR_WRONG_KIND
            assert name in str(e.value)

    def test_every_error_text_is_non_empty(self):
        for code in [0, 6, 87, 1460, 0x600024F6, 0x69700003, 0x69700006, 12345, 0xFFFFFFFF]:
            assert ipcblocks.error_text(code)
        assert ipcblocks.error_message(ipcblocks.ERR_NOT_FOUND, "fifo", "readings") == \
            'fifo "readings": no such FIFO'

    @pytest.mark.parametrize("kwargs", [
        dict(capacity=2**32 + 4, element_size=8), dict(capacity=4, element_size=2**32 + 16),
        dict(capacity=-1, element_size=8), dict(capacity=4, element_size=8, timeout_ms=-1),
        dict(capacity=4, element_size=8, timeout_ms=2**40)])
    def test_sizes_and_time_outs_are_range_checked_not_wrapped(self, kwargs):
        with pytest.raises(ValueError):
            ipcblocks.Fifo(unique("range"), **kwargs)

    def test_pops_and_waits_are_range_checked(self):
        with ipcblocks.Fifo(unique("prange"), capacity=4, element_size=8) as f:
            f.push(elem(1))
            with pytest.raises(ValueError):
                f.wait_for_data(-1)
            with pytest.raises(ValueError):
                f.pop(-1)
            with pytest.raises(ValueError):
                f.pop(2**40)
            # A huge count takes what is there, never allocating for 2**31 elements.
            assert f.pop(2**31) == ([elem(1)], 0)

    def test_pop_into_fills_a_callers_buffer_and_lost_is_a_count(self):
        with ipcblocks.Fifo(unique("into"), capacity=4, element_size=8) as f:
            assert (f.capacity, f.element_size) == (4, 8)
            for i in range(6):
                f.push(elem(i))
            buf = bytearray(8 * 3)
            count, lost = f.pop_into(buf)
            assert (count, lost) == (3, 2)
            assert f.overrun
            assert bytes(buf) == elem(2) + elem(3) + elem(4)
            view = memoryview(bytearray(16))
            assert f.pop_into(view[8:]) == (1, 0)
            assert bytes(view[8:]) == elem(5)
            with pytest.raises(TypeError):
                f.pop_into(b"\0" * 8)
            assert f.lost_count == 2

    def test_closed_handle_is_refused(self):
        f = ipcblocks.Fifo(unique("closed"), capacity=4, element_size=8)
        f.close()
        f.close()
        assert f.closed
        with pytest.raises(ValueError):
            f.push(elem(0))

    def test_waiting_releases_the_gil(self):
        # A wait that held the GIL would keep the writer below from running until it timed out.
        name = unique("gil")
        with ipcblocks.Fifo(name, capacity=4, element_size=8) as f:
            result = {}

            def reader():
                with ipcblocks.Fifo(name) as r:
                    start = time.monotonic()
                    result["ok"] = r.wait_for_data(10000)
                    result["s"] = time.monotonic() - start

            t = threading.Thread(target=reader)
            t.start()
            time.sleep(0.05)
            f.push(elem(1))
            t.join(20)
            assert not t.is_alive()
            assert result["ok"] is True
            assert result["s"] < 9


def test_local_fifo_between_threads_keeps_order():
    f = ipcblocks.LocalFifo(capacity=32, element_size=8)
    total = 5000
    got = []

    def consumer():
        deadline = time.monotonic() + 15
        while len(got) < total and time.monotonic() < deadline:
            if f.wait_for_data(100):
                elements, lost = f.pop(32)
                assert not lost
                got.extend(elements)

    t = threading.Thread(target=consumer)
    t.start()
    sent = 0
    deadline = time.monotonic() + 15
    while sent < total and time.monotonic() < deadline:
        room = 32 - f.count()
        n = min(room, 8, total - sent)
        if n <= 0:
            time.sleep(0.0005)
            continue
        f.push(b"".join(elem(i) for i in range(sent, sent + n)))
        sent += n
    t.join(20)
    assert sent == total
    assert got == [elem(i) for i in range(total)]
    f.close()


def test_push_with_wait_ms_loses_nothing_and_times_out_when_no_room_comes():
    f = ipcblocks.LocalFifo(capacity=4, element_size=8)
    total = 3000
    got = []

    def consumer():
        deadline = time.monotonic() + 15
        while len(got) < total and time.monotonic() < deadline:
            if f.wait_for_data(100):
                elements, lost = f.pop(3)
                assert not lost
                got.extend(elements)

    t = threading.Thread(target=consumer)
    t.start()
    for i in range(0, total, 2):  # far faster than the reader: each push waits for room
        f.push(elem(i) + elem(i + 1), wait_ms=10000)
    t.join(20)
    assert got == [elem(i) for i in range(total)]
    f.push(b"".join(elem(i) for i in range(4)), wait_ms=0)
    with pytest.raises(TimeoutError):
        f.push(elem(9), wait_ms=20)
    elements, lost = f.pop(4)
    assert not lost and elements == [elem(i) for i in range(4)]
    f.close()


class TestStatus:
    def test_create_open_set_get_wait(self):
        name = unique("st")
        s = ipcblocks.Status.create(name, struct_type=7, initial=b"\0" * 32, timeout_ms=1000)
        r = ipcblocks.Status.open(name, timeout_ms=1000)
        try:
            assert (r.size, r.struct_type) == (32, 7)
            assert r.instance_count() == 2
            assert r.wait_for_new(500) is True         # the creation counts as new
            assert r.get() == b"\0" * 32
            assert r.wait_for_new(0) is False
            s.set(b"run")
            assert r.wait_for_new(500) is True
            assert r.get() == b"run" + b"\0" * 29
            with pytest.raises(ipcblocks.Error) as big:
                s.set(b"x" * 33)
            assert big.value.code == 807 and big.value.text == "Data too big."
        finally:
            r.close()
            s.close()
        with pytest.raises(ipcblocks.Error) as gone:
            ipcblocks.Status.open(name)
        assert gone.value.code == ipcblocks.STATUS_ERR_DONT_EXIST
        assert gone.value.text == "Unable to open, doesn't exist."

    def test_create_twice_is_an_error(self):
        name = unique("dup")
        with ipcblocks.Status.create(name, initial=b"a", size=4) as s:
            assert s.get() == b"a\0\0\0"
            with pytest.raises(ipcblocks.Error) as dup:
                ipcblocks.Status.create(name, initial=b"a")
            assert dup.value.code == ipcblocks.STATUS_ERR_ALREADY_EXISTS
            assert isinstance(dup.value, FileExistsError)

    @pytest.mark.parametrize("opener", [
        lambda n: ipcblocks.Status.open(n),
        lambda n: ipcblocks.ItemTable.open(n),
    ])
    def test_a_missing_block_is_a_file_not_found_error_naming_it(self, opener):
        name = unique("none")
        with pytest.raises(FileNotFoundError) as e:
            opener(name)
        assert isinstance(e.value, ipcblocks.NotFoundError)
        assert f'"{name}": no such' in str(e.value)

    def test_open_or_create_and_open_that_waits_need_no_retry_loop(self):
        name = unique("ooc")
        with ipcblocks.Status.open_or_create(name, initial=b"one", size=8) as a:
            assert a.created
            with ipcblocks.Status.open_or_create(name, initial=b"two", size=8) as b:
                assert not b.created
                assert b.get() == b"one\0\0\0\0\0"
            with pytest.raises(ipcblocks.SizeMismatchError):
                ipcblocks.Status.open_or_create(name, size=4)
        later = unique("later")
        start = time.monotonic()
        with pytest.raises(ipcblocks.NotFoundError):
            ipcblocks.Status.open(later, wait_ms=50)
        assert time.monotonic() - start >= 0.05
        made = []
        maker = threading.Timer(0.05, lambda: made.append(
            ipcblocks.Status.create(later, initial=b"z", size=1)))
        maker.start()
        with ipcblocks.Status.open(later, wait_ms=5000) as s:
            assert s.get() == b"z"
        maker.join()
        made[0].close()


class TestItemTable:
    def test_items_by_position_and_value(self):
        name = unique("t")
        t = ipcblocks.ItemTable.create(name, item_size=24, max_items=3, item_type=5)
        with ipcblocks.ItemTable.open(name) as peer:
            assert (peer.item_size, peer.max_items, peer.item_type) == (24, 3, 5)
            assert [t.add(b"a"), t.add(b"b"), t.add(b"c")] == [0, 1, 2]
            with pytest.raises(ipcblocks.Error) as full:
                t.add(b"d")
            assert full.value.code == ipcblocks.SMO_ERR_FULL
            peer.set(1, b"B")
            peer.replace(b"c", b"C")
            assert peer.find(b"C") == 2 and peer.find(b"c") is None
            t.remove_value(b"a")
            assert peer.items() == {1: b"B".ljust(24, b"\0"), 2: b"C".ljust(24, b"\0")}
            assert len(peer) == 2
            assert t.add(b"e") == 0
            t.remove(2)
            with pytest.raises(ipcblocks.Error) as free:
                t.get(2)
            assert free.value.code == ipcblocks.SMO_ERR_NO_ITEM
            with pytest.raises(ValueError):
                t.add(b"x" * 25)
            t.reset()
            assert len(peer) == 0
        t.close()

    def test_a_held_lock_times_out_other_threads(self):
        name = unique("lock")
        holder = ipcblocks.ItemTable.create(name, item_size=4, max_items=2, timeout_ms=50)
        holder.add(b"1234")
        mine = ipcblocks.ItemTable.open(name, timeout_ms=50)  # opening takes the lock too
        errors = []

        def other_thread():
            try:
                mine.get(0)
            except ipcblocks.Error as e:
                errors.append(e)

        with holder.locked():
            t = threading.Thread(target=other_thread)
            t.start()
            t.join(20)
        assert len(errors) == 1
        assert isinstance(errors[0], ipcblocks.TimeoutError)
        assert isinstance(errors[0], TimeoutError)
        assert errors[0].code == ipcblocks.SMO_ERR_TIMEOUT
        assert mine.get(0) == b"1234"
        mine.close()
        holder.close()


def test_log_writes_one_line_per_entry(tmp_path):
    path = tmp_path / "py.log"
    with ipcblocks.Log(path, app_name="pytest") as log:
        log.write("first", type="INFO")
        log.write("two\nlines")
    lines = path.read_text().splitlines()
    assert len(lines) == 2
    assert lines[0].endswith(" pytest [INFO] first")
    assert lines[1].endswith(" pytest [] two\\nlines")
    with pytest.raises(ipcblocks.Error) as bad:
        ipcblocks.Log(path, flags=0x100)
    assert bad.value.code == 0x60002640


@pytest.mark.skipif(not PEER, reason="IPCBLOCKS_PEER names the C++ peer program")

class TestWaiting:
    @pytest.fixture
    def blocks(self):
        with ipcblocks.Fifo(unique("wf"), capacity=4, element_size=8) as f:
            s = ipcblocks.Status.create(unique("ws"), initial=b"\0" * 8)
            s.get()  # the creation's signal
            yield f, s
            s.close()

    def test_wait_any_names_the_ready_block_and_takes_nothing(self, blocks):
        f, s = blocks
        assert ipcblocks.wait_any([f, s], 10) is None
        s.set(b"x")
        assert ipcblocks.wait_any([f, s], 1000) is s
        assert ipcblocks.wait_all([f, s], 0) is False
        f.push(elem(1))
        assert ipcblocks.wait_any([f, s], 1000) is f  # both ready: the first given
        assert ipcblocks.wait_all([f, s], 1000) is True
        assert f.pop(4) == ([elem(1)], False)
        assert ipcblocks.wait_any([f, s], 1000) is s
        s.get()
        assert ipcblocks.wait_any([f, s], 0) is None

    def test_a_blocked_wait_is_released_from_another_thread(self, blocks):
        f, s = blocks
        result = []
        t = threading.Thread(target=lambda: result.append(ipcblocks.wait_any([f, s], 5000)))
        t.start()
        time.sleep(0.05)
        f.push(elem(2))
        t.join(10)
        assert result == [f]

    def test_bad_waits(self, blocks):
        f, _ = blocks
        with pytest.raises(ValueError):
            ipcblocks.wait_any([], 0)
        with pytest.raises(TypeError):
            ipcblocks.wait_any([object()], 0)
        with ipcblocks.LocalFifo(4, 8) as local:  # a local FIFO can be waited on too
            local.push(elem(1))
            assert ipcblocks.wait_any([f, local], 1000) is local
        with pytest.raises(ipcblocks.Error) as e:
            ipcblocks.wait_all([f, f], 0)
        assert e.value.code == ipcblocks.ERROR_INVALID_PARAMETER

    def test_the_windows_handle_is_refused_on_linux(self, blocks):
        f, s = blocks
        for block in (f, s):
            with pytest.raises(ipcblocks.Error) as e:
                block.native_handle()
            assert e.value.code == ipcblocks.ERROR_NOT_SUPPORTED

    def test_fileno_is_readable_while_there_is_something(self, blocks):
        f, s = blocks
        assert select.select([f, s], [], [], 0.05)[0] == []
        f.push(elem(3))
        assert select.select([f, s], [], [], 5)[0] == [f]
        f.pop(4)
        deadline = time.monotonic() + 5
        while select.select([f], [], [], 0)[0] and time.monotonic() < deadline:
            time.sleep(0.001)
        assert select.select([f], [], [], 0)[0] == []
        s.set(b"y")
        assert select.select([f, s], [], [], 5)[0] == [s]
        fd = s.fileno()
        s.close()
        with pytest.raises(OSError):
            os.fstat(fd)  # closed with its block


class TestWithACppProcess:
    def test_python_producer_cpp_consumer_in_order(self):
        name, total, capacity = unique("xf"), 10000, 256
        with ipcblocks.Fifo(name, capacity=capacity, element_size=8, timeout_ms=1000) as f:
            peer = subprocess.Popen([PEER, "fifo-consume", name, str(total)],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            sent = 0
            deadline = time.monotonic() + 20
            # Writes never wait for room: keep below the capacity so nothing is overwritten.
            while sent < total and time.monotonic() < deadline and peer.poll() is None:
                n = min(capacity - f.count(), 64, total - sent)
                if n <= 0:
                    time.sleep(0.0005)
                    continue
                f.push(b"".join(elem(i) for i in range(sent, sent + n)))
                sent += n
            out, err = peer.communicate(timeout=30)
            assert peer.returncode == 0, err
            assert sent == total
            assert out.strip() == f"consumed {total}"
            assert f.lost_count == 0

    def test_cpp_status_writer_python_reader_agree(self):
        name, total = unique("xs"), 300
        peer = subprocess.Popen([PEER, "status-write", name, str(total)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert peer.stdout.readline().strip() == "ready"
            with ipcblocks.Status.open(name, timeout_ms=1000) as s:
                assert (s.size, s.struct_type) == (32, 7)
                last, seen = 0, 0
                deadline = time.monotonic() + 20
                while last < total and time.monotonic() < deadline:
                    if not s.wait_for_new(1000):
                        continue
                    words = struct.unpack("<8I", s.get())
                    assert len(set(words)) == 1, f"torn status {words}"   # written whole
                    assert words[0] >= last                               # never goes back
                    last, seen = words[0], seen + 1
                assert last == total
                assert seen >= 2
            assert peer.stdout.readline().strip() == "done"
        finally:
            peer.stdin.close()
            peer.wait(timeout=30)
        assert peer.returncode == 0, peer.stderr.read()
        with pytest.raises(ipcblocks.Error) as gone:
            ipcblocks.Status.open(name)
        assert gone.value.text == "Unable to open, doesn't exist."
