"""ipcblocks from Python: the FIFO, status block, item table and log service of the ipcblocks
library, over its C interface (ipcblocks/ipcblocks.h) with ctypes. Nothing to compile.

The blocks are the same named kernel objects and shared memory as the C and C++ interfaces use,
so a Python process exchanges data with C and C++ processes. Data goes in as any bytes-like
object (bytes, bytearray, memoryview) and comes out as bytes.

Failures raise ipcblocks.Error, whose .code is the library's result code and .text the block's
own text for it; a lock or open that runs out of time raises ipcblocks.TimeoutError (a subclass
of both Error and the built-in TimeoutError). Waits for data return True or False instead.
Every call into the library releases the GIL, so other Python threads run while one waits.

The library is loaded from IPCBLOCKS_LIBRARY when set, else from beside this package (where
`cmake --install` puts a link to it), else through the system's search path.
"""

import builtins
import contextlib
import ctypes
import ctypes.util
import os

__all__ = [
    "Error", "TimeoutError", "Fifo", "LocalFifo", "Status", "ItemTable", "Log", "version",
    "error_text", "wait_any", "wait_all", "INFINITE", "LOG_FLAG_STDERR", "LOG_FLAG_FLUSH",
]

INFINITE = 0xFFFFFFFF
LOG_FLAG_STDERR = 0x1
LOG_FLAG_FLUSH = 0x2

# Result codes (ipcblocks/ipcblocks.h).
OK = 0
ERROR_INVALID_PARAMETER = 87
FIFO_ERR_OVERRUN = 0x600024EF
FIFO_ERR_TIMEOUT = 0x600024F0
FIFO_ERR_INVALID_SIZE = 0x600024F6
STATUS_ERR_TIMEOUT = 806
STATUS_ERR_ALREADY_EXISTS = 809
STATUS_ERR_DONT_EXIST = 810
SMO_ERR_TIMEOUT = 0x60002585
SMO_ERR_NO_ITEM = 0x60002587
SMO_ERR_ALREADY_EXISTS = 0x60002588
SMO_ERR_DONT_EXIST = 0x6000258A
SMO_ERR_FULL = 0x6000258B
ERROR_TIMEOUT = 1460
MAXIMUM_WAIT_EVENTS = 64
_TIMEOUTS = (FIFO_ERR_TIMEOUT, STATUS_ERR_TIMEOUT, SMO_ERR_TIMEOUT)


def _library_path():
    path = os.environ.get("IPCBLOCKS_LIBRARY")
    if path:
        return path
    here = os.path.dirname(os.path.abspath(__file__))
    for entry in sorted(os.listdir(here)):
        if entry.startswith("libipcblocks.so") or entry.lower() == "ipcblocks.dll":
            # The real file, so that the library finds the log service next to itself.
            return os.path.realpath(os.path.join(here, entry))
    return ctypes.util.find_library("ipcblocks") or "libipcblocks.so.0"


_lib = ctypes.CDLL(_library_path())

_u32 = ctypes.c_uint32
_p = ctypes.c_void_p
_pu32 = ctypes.POINTER(ctypes.c_uint32)
_str = ctypes.c_char_p


def _declare(name, restype, *argtypes):
    fn = getattr(_lib, name)
    fn.restype = restype
    fn.argtypes = list(argtypes)
    return fn


_version = _declare("ipcb_version", _str)
_error_text = _declare("ipcb_error_text", _str, _u32)

_fifo_open = _declare("ipcb_fifo_open", _u32, _str, _u32, _u32, _u32, ctypes.POINTER(_p))
_local_fifo_create = _declare("ipcb_local_fifo_create", _u32, _u32, _u32, ctypes.POINTER(_p))
_FIFO_CALLS = {}
for _prefix in ("ipcb_fifo_", "ipcb_local_fifo_"):
    _FIFO_CALLS[_prefix] = {
        "push": _declare(_prefix + "push", _u32, _p, _p, _u32),
        "push_wait": _declare(_prefix + "push_wait", _u32, _p, _p, _u32, _u32),
        "pop": _declare(_prefix + "pop", _u32, _p, _p, _u32, _pu32),
        "count": _declare(_prefix + "count", _u32, _p, _pu32),
        "reset": _declare(_prefix + "reset", _u32, _p),
        "wait": _declare(_prefix + "wait", _u32, _p, _u32),
        "element_size": _declare(_prefix + "element_size", _u32, _p),
        "lost_count": _declare(_prefix + "lost_count", _u32, _p),
        "close": _declare(_prefix + "close", None, _p),
    }

_status_create = _declare("ipcb_status_create", _u32, _str, _u32, _p, _u32, _u32,
                          ctypes.POINTER(_p))
_status_open = _declare("ipcb_status_open", _u32, _str, _u32, ctypes.POINTER(_p))
_status_set = _declare("ipcb_status_set", _u32, _p, _p, _u32)
_status_get = _declare("ipcb_status_get", _u32, _p, _p, _u32)
_status_wait = _declare("ipcb_status_wait", _u32, _p, _u32)
_status_size = _declare("ipcb_status_size", _u32, _p)
_status_struct_type = _declare("ipcb_status_struct_type", _u32, _p)
_status_instance_count = _declare("ipcb_status_instance_count", _u32, _p, _pu32)
_status_close = _declare("ipcb_status_close", None, _p)

_table_create = _declare("ipcb_table_create", _u32, _str, _u32, _u32, _u32, _u32,
                         ctypes.POINTER(_p))
_table_open = _declare("ipcb_table_open", _u32, _str, _u32, ctypes.POINTER(_p))
_table_add = _declare("ipcb_table_add", _u32, _p, _p, _u32, _pu32)
_table_get = _declare("ipcb_table_get", _u32, _p, _u32, _p, _u32)
_table_set = _declare("ipcb_table_set", _u32, _p, _u32, _p, _u32)
_table_set_value = _declare("ipcb_table_set_value", _u32, _p, _p, _p, _u32)
_table_find = _declare("ipcb_table_find", _u32, _p, _p, _u32, _pu32)
_table_remove = _declare("ipcb_table_remove", _u32, _p, _u32)
_table_remove_value = _declare("ipcb_table_remove_value", _u32, _p, _p, _u32)
_table_reset = _declare("ipcb_table_reset", _u32, _p)
_table_lock = _declare("ipcb_table_lock", _u32, _p)
_table_unlock = _declare("ipcb_table_unlock", _u32, _p)
_table_max_items = _declare("ipcb_table_max_items", _u32, _p)
_table_item_size = _declare("ipcb_table_item_size", _u32, _p)
_table_item_count = _declare("ipcb_table_item_count", _u32, _p)
_table_item_type = _declare("ipcb_table_item_type", _u32, _p)
_table_close = _declare("ipcb_table_close", None, _p)

_fifo_data_event = _declare("ipcb_fifo_data_event", _p, _p)
_status_event = _declare("ipcb_status_event", _p, _p)
_wait_events = _declare("ipcb_wait_events", _u32, ctypes.POINTER(_p), _u32, ctypes.c_int, _u32,
                        _pu32)
_event_descriptor = _declare("ipcb_event_descriptor", _u32, _p, ctypes.POINTER(ctypes.c_int))
_event_descriptor_close = _declare("ipcb_event_descriptor_close", _u32, ctypes.c_int)

_log_open = _declare("ipcb_log_open", _u32, _str, _str, _u32, _u32, _u32, _pu32)
_log_write = _declare("ipcb_log_write", _u32, _u32, _str, _str)
_log_close = _declare("ipcb_log_close", _u32, _u32)


def version():
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return _version().decode("ascii")


def error_text(code):
    """The library's text for a result code (the block's own text for a block's code)."""
    return _error_text(code).decode("utf-8", "replace")


class Error(Exception):
    """A failed call: .code is the library's result code, .text its text."""

    def __init__(self, code, what=""):
        self.code = code
        self.text = error_text(code)
        text = self.text or "error"
        super().__init__(f"{what}: {text} (0x{code:08X})" if what else f"{text} (0x{code:08X})")


class TimeoutError(Error, builtins.TimeoutError):  # noqa: A001 (the module's own time-out)
    """A lock or an open that did not succeed within its time-out."""


def _check(code, what):
    if code != OK:
        raise (TimeoutError if code in _TIMEOUTS else Error)(code, what)


def _name(name):
    if isinstance(name, str):
        return name.encode("utf-8")
    return bytes(name)


def _bytes(data):
    """A read-only bytes-like object as (ctypes buffer, length); bytes are passed as they are."""
    if isinstance(data, bytes):
        return data, len(data)
    view = memoryview(data).cast("B")
    return view.tobytes(), view.nbytes


class _Handle:
    """An open handle of the library; closed by close(), the with statement, or collection."""

    _closer = None

    def __init__(self, handle, what):
        self._h = handle
        self._what = what

    def _handle(self):
        if self._h is None:
            raise ValueError(f"{self._what} is closed")
        return self._h

    def close(self):
        """Releases the handle; the block lives on while other handles of it are open."""
        h, self._h = self._h, None
        if h is not None:
            type(self)._closer(h)

    @property
    def closed(self):
        return self._h is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        with contextlib.suppress(Exception):
            self.close()


class _Waitable(_Handle):
    """A block with an event: it can be waited on with wait_any / wait_all next to other blocks,
    and on Linux handed to select, poll, selectors or asyncio through fileno()."""

    _event_of = None
    _fd = None

    def _event(self):
        return type(self)._event_of(self._handle())

    def fileno(self):
        """Linux: a descriptor that select/poll report readable while the block's event is
        signalled (a FIFO holding data, a status not read since its last write). Reading it
        takes nothing: pop or get as usual. Opened on first use, closed with the block.
        Elsewhere: Error (ERROR_NOT_SUPPORTED)."""
        if self._fd is None:
            fd = ctypes.c_int(-1)
            _check(_event_descriptor(self._event(), ctypes.byref(fd)), self._what)
            self._fd = fd.value
        return self._fd

    def close(self):
        fd, self._fd = self._fd, None
        if fd is not None:
            _event_descriptor_close(fd)
        super().close()


def _wait(blocks, wait_all, timeout_ms):
    blocks = list(blocks)
    if not 1 <= len(blocks) <= MAXIMUM_WAIT_EVENTS:
        raise ValueError(f"between 1 and {MAXIMUM_WAIT_EVENTS} blocks, not {len(blocks)}")
    for b in blocks:
        if not isinstance(b, _Waitable):
            raise TypeError(f"{type(b).__name__} has no event to wait on")
    events = (_p * len(blocks))(*[b._event() for b in blocks])
    index = _u32(0)
    rc = _wait_events(events, len(blocks), 1 if wait_all else 0, timeout_ms, ctypes.byref(index))
    if rc == ERROR_TIMEOUT:
        return None
    _check(rc, "wait")
    return index.value


def wait_any(blocks, timeout_ms=INFINITE):
    """Waits until one of the blocks (Fifo and Status objects, up to 64) has something: a FIFO
    data, a status a write not yet read. Returns the first ready block in the order given, or
    None after timeout_ms. Takes nothing from it; the GIL is released while waiting."""
    blocks = list(blocks)
    i = _wait(blocks, False, timeout_ms)
    return None if i is None else blocks[i]


def wait_all(blocks, timeout_ms=INFINITE):
    """True when all the blocks have something at the same time, False after timeout_ms."""
    return _wait(blocks, True, timeout_ms) is not None


class _FifoBase(_Handle):
    _prefix = ""

    def __init__(self, handle, what):
        super().__init__(handle, what)
        self._calls = _FIFO_CALLS[self._prefix]
        self.element_size = self._calls["element_size"](handle)

    def push(self, data, wait_ms=None):
        """Writes one element, or several back to back (a multiple of element_size bytes), or
        an iterable of elements. Without wait_ms it never waits for room: when the FIFO is full
        the oldest unread elements are overwritten and the next pop reports it. With wait_ms
        (milliseconds; INFINITE for no limit) it waits for room instead, woken by the reader's
        pops, and loses nothing; no room in time raises TimeoutError (FIFO_ERR_TIMEOUT) and
        writes nothing."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            data = b"".join(bytes(e) for e in data)
        buf, n = _bytes(data)
        if n == 0 or n % self.element_size:
            raise ValueError(f"{n} bytes are not a whole number of {self.element_size}-byte elements")
        if wait_ms is None:
            _check(self._calls["push"](self._handle(), buf, n // self.element_size), self._what)
        else:
            rc = self._calls["push_wait"](self._handle(), buf, n // self.element_size, wait_ms)
            _check(rc, self._what)

    def pop(self, max_elements=1):
        """Removes up to max_elements of the oldest elements. Returns (elements, lost): a list of
        bytes, oldest first (empty when the FIFO is), and True when data was lost since the last
        report (the surviving elements are still delivered)."""
        if max_elements <= 0:
            return [], False
        size = self.element_size
        buf = ctypes.create_string_buffer(max_elements * size)
        got = _u32(0)
        rc = self._calls["pop"](self._handle(), buf, max_elements, ctypes.byref(got))
        lost = rc == FIFO_ERR_OVERRUN
        if not lost:
            _check(rc, self._what)
        raw = buf.raw
        return [raw[i * size:(i + 1) * size] for i in range(got.value)], lost

    def wait_for_data(self, timeout_ms=INFINITE):
        """True when the FIFO holds data (a pop must still follow), False after timeout_ms."""
        rc = self._calls["wait"](self._handle(), timeout_ms)
        if rc == FIFO_ERR_TIMEOUT:
            return False
        _check(rc, self._what)
        return True

    def count(self):
        """Elements stored now."""
        n = _u32(0)
        _check(self._calls["count"](self._handle(), ctypes.byref(n)), self._what)
        return n.value

    def __len__(self):
        return self.count()

    def reset(self):
        """Empties the FIFO (an overrun not yet reported is dropped)."""
        _check(self._calls["reset"](self._handle()), self._what)

    @property
    def lost_count(self):
        """Elements lost so far (for an IPC FIFO, by every process)."""
        return self._calls["lost_count"](self._handle())


class Fifo(_FifoBase, _Waitable):
    """The cross-process FIFO of fixed-size elements, known by its name.

    Fifo(name, capacity, element_size) creates it, or opens it when it exists (an existing FIFO
    of another element size is an Error); Fifo(name) opens an existing one with its sizes.
    timeout_ms bounds every wait for the FIFO's lock, pushes and pops included. One object may
    be used from several threads."""

    _prefix = "ipcb_fifo_"
    _closer = _FIFO_CALLS["ipcb_fifo_"]["close"]
    _event_of = _fifo_data_event

    def __init__(self, name, capacity=0, element_size=0, timeout_ms=1000):
        out = _p()
        _check(_fifo_open(_name(name), capacity, element_size, timeout_ms, ctypes.byref(out)),
               f"fifo {name!r}")
        super().__init__(out.value, f"fifo {name!r}")


class LocalFifo(_FifoBase):
    """The same ring for the threads of one process: push never waits (it parks its elements
    when another thread holds the lock); pop, count and reset wait for the lock."""

    _prefix = "ipcb_local_fifo_"
    _closer = _FIFO_CALLS["ipcb_local_fifo_"]["close"]

    def __init__(self, capacity, element_size):
        out = _p()
        _check(_local_fifo_create(capacity, element_size, ctypes.byref(out)), "local fifo")
        super().__init__(out.value, "local fifo")


class Status(_Waitable):
    """One named status record, written and read whole. Make one with Status.create or
    Status.open; one object may be used from several threads."""

    _closer = _status_close
    _event_of = _status_event

    def __init__(self, handle, what):
        super().__init__(handle, what)
        self.size = _status_size(handle)
        self.struct_type = _status_struct_type(handle)

    @classmethod
    def create(cls, name, struct_type=0, initial=b"", size=None, timeout_ms=1000):
        """Creates the block: size bytes (len(initial) when not given; initial is zero-padded),
        first status `initial`. Error (STATUS_ERR_ALREADY_EXISTS) when it exists."""
        data, n = _bytes(initial)
        if size is None:
            size = n
        if n > size:
            raise ValueError(f"initial status of {n} bytes is larger than {size}")
        data = data + b"\0" * (size - n)
        out = _p()
        _check(_status_create(_name(name), struct_type, data, size, timeout_ms,
                              ctypes.byref(out)), f"status {name!r}")
        return cls(out.value, f"status {name!r}")

    @classmethod
    def open(cls, name, timeout_ms=1000):
        """Opens an existing block; Error (STATUS_ERR_DONT_EXIST) when there is none."""
        out = _p()
        _check(_status_open(_name(name), timeout_ms, ctypes.byref(out)), f"status {name!r}")
        return cls(out.value, f"status {name!r}")

    def set(self, data):
        """Writes the whole status: data, then zero bytes up to the size."""
        buf, n = _bytes(data)
        _check(_status_set(self._handle(), buf, n), self._what)

    def get(self):
        """Reads the whole status (size bytes) and marks it read."""
        buf = ctypes.create_string_buffer(max(self.size, 1))
        _check(_status_get(self._handle(), buf, self.size), self._what)
        return buf.raw[:self.size]

    def wait_for_new(self, timeout_ms=INFINITE):
        """True when a status was written since the last read by anybody, False after
        timeout_ms."""
        rc = _status_wait(self._handle(), timeout_ms)
        if rc == STATUS_ERR_TIMEOUT:
            return False
        _check(rc, self._what)
        return True

    def instance_count(self):
        """Handles attached to the block, in every process."""
        n = _u32(0)
        _check(_status_instance_count(self._handle(), ctypes.byref(n)), self._what)
        return n.value


class ItemTable(_Handle):
    """A named table of fixed-size items under one lock; an item keeps its position until it is
    removed. Make one with ItemTable.create or ItemTable.open. Use one object per thread (open
    the same name again for another thread). Items shorter than item_size are zero-padded."""

    _closer = _table_close

    def __init__(self, handle, what):
        super().__init__(handle, what)
        self.item_size = _table_item_size(handle)
        self.max_items = _table_max_items(handle)
        self.item_type = _table_item_type(handle)

    @classmethod
    def create(cls, name, item_size, max_items, item_type=0, timeout_ms=1000):
        out = _p()
        _check(_table_create(_name(name), item_type, max_items, item_size, timeout_ms,
                             ctypes.byref(out)), f"table {name!r}")
        return cls(out.value, f"table {name!r}")

    @classmethod
    def open(cls, name, timeout_ms=1000):
        out = _p()
        _check(_table_open(_name(name), timeout_ms, ctypes.byref(out)), f"table {name!r}")
        return cls(out.value, f"table {name!r}")

    def _item(self, item):
        buf, n = _bytes(item)
        if n > self.item_size:
            raise ValueError(f"item of {n} bytes is larger than {self.item_size}")
        return buf + b"\0" * (self.item_size - n)

    def add(self, item):
        """Adds the item in the lowest free slot and returns its position."""
        pos = _u32(0)
        data = self._item(item)
        _check(_table_add(self._handle(), data, len(data), ctypes.byref(pos)), self._what)
        return pos.value

    def get(self, position):
        buf = ctypes.create_string_buffer(max(self.item_size, 1))
        _check(_table_get(self._handle(), position, buf, self.item_size), self._what)
        return buf.raw[:self.item_size]

    def set(self, position, item):
        """Replaces the item at position (a free slot is an Error)."""
        data = self._item(item)
        _check(_table_set(self._handle(), position, data, len(data)), self._what)

    def replace(self, old_item, new_item):
        """Replaces the lowest item equal to old_item."""
        old, new = self._item(old_item), self._item(new_item)
        _check(_table_set_value(self._handle(), old, new, len(old)), self._what)

    def find(self, item):
        """The lowest position holding an item equal to `item`, or None."""
        pos = _u32(0)
        data = self._item(item)
        rc = _table_find(self._handle(), data, len(data), ctypes.byref(pos))
        if rc == SMO_ERR_NO_ITEM:
            return None
        _check(rc, self._what)
        return pos.value

    def remove(self, position):
        _check(_table_remove(self._handle(), position), self._what)

    def remove_value(self, item):
        """Removes the lowest item equal to item."""
        data = self._item(item)
        _check(_table_remove_value(self._handle(), data, len(data)), self._what)

    def reset(self):
        """Removes every item."""
        _check(_table_reset(self._handle()), self._what)

    def lock(self):
        """Takes the table's lock for this thread (re-entrant); unlock() gives it back."""
        _check(_table_lock(self._handle()), self._what)

    def unlock(self):
        _check(_table_unlock(self._handle()), self._what)

    @contextlib.contextmanager
    def locked(self):
        """with table.locked(): several operations as one step."""
        self.lock()
        try:
            yield self
        finally:
            self.unlock()

    def items(self):
        """{position: item} of every used slot, read as one step under the lock."""
        found = {}
        with self.locked():
            for pos in range(self.max_items):
                try:
                    found[pos] = self.get(pos)
                except Error as e:
                    if e.code != SMO_ERR_NO_ITEM:
                        raise
        return found

    def __len__(self):
        return _table_item_count(self._handle())


class Log:
    """A log file that any number of threads and processes append to, one line per entry (see
    the library's docs/logservice.md): Log(path, app_name, max_size, keep, flags)."""

    def __init__(self, path, app_name=None, max_size=0, keep=0, flags=0):
        h = _u32(0)
        app = None if app_name is None else _name(app_name)
        _check(_log_open(os.fsencode(path), app, max_size, keep, flags, ctypes.byref(h)),
               f"log {os.fspath(path)!r}")
        self._h = h.value
        self._what = f"log {os.fspath(path)!r}"

    def write(self, text, type=""):  # noqa: A002 (the entry's type, as the service calls it)
        if self._h is None:
            raise ValueError(f"{self._what} is closed")
        _check(_log_write(self._h, _name(type), _name(text)), self._what)

    def close(self):
        h, self._h = self._h, None
        if h is not None:
            _check(_log_close(h), self._what)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        with contextlib.suppress(Exception):
            self.close()
