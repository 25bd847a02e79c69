"""ipcblocks from Python: the FIFO, status block, item table and log service of the ipcblocks
library, over its C interface (ipcblocks/ipcblocks.h) with ctypes. Nothing to compile.

The blocks are the same named kernel objects and shared memory as the C and C++ interfaces use,
so a Python process exchanges data with C and C++ processes. Data goes in as any bytes-like
object (bytes, bytearray, memoryview) and comes out as bytes.

Failures raise ipcblocks.Error, whose .code is the library's result code, .text the library's
text for it and str() the message every face prints (`fifo "readings": no such FIFO`). Where
Python has a built-in exception for the failure the raised class derives from it too: a missing
block raises NotFoundError (also a FileNotFoundError), a name in use ExistsError (also a
FileExistsError), a bad argument or another element size InvalidArgumentError (also a
ValueError), a lock or open that runs out of time TimeoutError (also the built-in TimeoutError).
Arguments outside the C interface's 32-bit range raise ValueError before any call. Waits for
data return True or False instead.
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
    "Error", "TimeoutError", "NotFoundError", "ExistsError", "InvalidArgumentError",
    "SizeMismatchError", "WrongKindError", "NamespaceError", "Fifo", "LocalFifo", "Status",
    "ItemTable", "Log", "version", "error_text", "error_message", "namespace_problem", "wait_any",
    "wait_all", "INFINITE", "LOG_FLAG_STDERR", "LOG_FLAG_FLUSH",
]

INFINITE = 0xFFFFFFFF
LOG_FLAG_STDERR = 0x1
LOG_FLAG_FLUSH = 0x2

# Result codes (ipcblocks/ipcblocks.h; docs/errors.md), the same numbers as in C and C++.
OK = 0
ERROR_NOT_ENOUGH_MEMORY = 8
ERROR_INVALID_HANDLE = 6
ERROR_NOT_SUPPORTED = 50
ERROR_INVALID_PARAMETER = 87
ERROR_NOT_OWNER = 288
ERROR_TIMEOUT = 1460
FIFO_ERR_INVALID_PARAM = 0x600024EB
FIFO_ERR_MEMORY_ALLOC = 0x600024EC
FIFO_ERR_OVERRUN = 0x600024EF
FIFO_ERR_TIMEOUT = 0x600024F0
FIFO_ERR_ILLEGAL_POINTER = 0x600024F1
FIFO_ERR_CREATE_EVENT = 0x600024F2
FIFO_ERR_OPEN_EVENT = 0x600024F3
FIFO_ERR_INPUT_TOO_LARGE = 0x600024F4
FIFO_ERR_CREATE_SEMAPHORE = 0x600024F5
FIFO_ERR_INVALID_SIZE = 0x600024F6
STATUS_ERR_INVALID_PARAM = 801
STATUS_ERR_MEMORY_ALLOC = 802
STATUS_ERR_CREATE_EVENT = 803
STATUS_ERR_OPEN_EVENT = 804
STATUS_ERR_OPEN_SHM = 805
STATUS_ERR_TIMEOUT = 806
STATUS_ERR_DATA_TOO_BIG = 807
STATUS_ERR_BUFFER_TOO_SMALL = 808
STATUS_ERR_ALREADY_EXISTS = 809
STATUS_ERR_DONT_EXIST = 810
SMO_ERR_INVALID_PARAM = 0x60002581
SMO_ERR_MEMORY_ALLOC = 0x60002582
SMO_ERR_OPEN_SHM = 0x60002583
SMO_ERR_CREATE_SHM = 0x60002584
SMO_ERR_TIMEOUT = 0x60002585
SMO_ERR_OUT_OF_RANGE = 0x60002586
SMO_ERR_NO_ITEM = 0x60002587
SMO_ERR_ALREADY_EXISTS = 0x60002588
SMO_ERR_DONT_EXIST = 0x6000258A
SMO_ERR_FULL = 0x6000258B
ERR_LOG_FAILED = 0x60002640
ERR_INTERNAL = 0x60002641
ERR_SIZE_MISMATCH = 0x69700001
ERR_NOT_OPEN = 0x69700002
ERR_NOT_FOUND = 0x69700003
ERR_WRONG_KIND = 0x69700005
ERR_NAMESPACE = 0x69700006
MAXIMUM_WAIT_EVENTS = 64
_TIMEOUTS = (FIFO_ERR_TIMEOUT, STATUS_ERR_TIMEOUT, SMO_ERR_TIMEOUT, ERROR_TIMEOUT)
_NOT_FOUND = (ERR_NOT_FOUND, STATUS_ERR_DONT_EXIST, SMO_ERR_DONT_EXIST)
_EXISTS = (STATUS_ERR_ALREADY_EXISTS, SMO_ERR_ALREADY_EXISTS)
_INVALID = (ERROR_INVALID_PARAMETER, FIFO_ERR_INVALID_PARAM, FIFO_ERR_INVALID_SIZE,
            FIFO_ERR_INPUT_TOO_LARGE, STATUS_ERR_INVALID_PARAM, STATUS_ERR_DATA_TOO_BIG,
            STATUS_ERR_BUFFER_TOO_SMALL, SMO_ERR_INVALID_PARAM, SMO_ERR_OUT_OF_RANGE)
_U32_MAX = 0xFFFFFFFF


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
_error_message = _declare("ipcb_error_message", _u32, _u32, _str, _str, ctypes.c_char_p, _u32)
_namespace_problem = _declare("ipcb_namespace_problem", _u32, ctypes.c_char_p, _u32)

_fifo_open = _declare("ipcb_fifo_open", _u32, _str, _u32, _u32, _u32, ctypes.POINTER(_p))
_local_fifo_create = _declare("ipcb_local_fifo_create", _u32, _u32, _u32, ctypes.POINTER(_p))
_FIFO_CALLS = {}
for _prefix in ("ipcb_fifo_", "ipcb_local_fifo_"):
    _FIFO_CALLS[_prefix] = {
        "push": _declare(_prefix + "push", _u32, _p, _p, _u32),
        "push_wait": _declare(_prefix + "push_wait", _u32, _p, _p, _u32, _u32),
        "pop": _declare(_prefix + "pop_lost", _u32, _p, _p, _u32, _pu32, _pu32),
        "capacity": _declare(_prefix + "capacity", _u32, _p),
        "data_event": _declare(_prefix + "data_event", _p, _p),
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
_status_open_wait = _declare("ipcb_status_open_wait", _u32, _str, _u32, _u32, ctypes.POINTER(_p))
_status_open_or_create = _declare("ipcb_status_open_or_create", _u32, _str, _u32, _p, _u32, _u32,
                                  ctypes.POINTER(ctypes.c_int), ctypes.POINTER(_p))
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
_event_native_handle = _declare("ipcb_event_native_handle", _u32, _p, ctypes.POINTER(_p))

_log_open = _declare("ipcb_log_open", _u32, _str, _str, _u32, _u32, _u32, _pu32)
_log_write = _declare("ipcb_log_write", _u32, _u32, _str, _str)
_log_close = _declare("ipcb_log_close", _u32, _u32)


def version():
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return _version().decode("ascii")


def error_text(code):
    """The library's text for a result code (the block's own text for a block's code); never
    empty."""
    return _error_text(_u32_arg(code, "code")).decode("utf-8", "replace")


def _message(code, kind, name):
    k = None if kind is None else _name(kind)
    n = None if name is None else _name(name)
    size = _error_message(code, k, n, None, 0) + 1
    buf = ctypes.create_string_buffer(size)
    _error_message(code, k, n, buf, size)
    return buf.value.decode("utf-8", "replace")


def error_message(code, kind=None, name=None):
    """The message of a failed call on the block `name` of kind `kind` ("fifo", "status",
    "table"), as every face and the tool print it: 'fifo "readings": no such FIFO'."""
    return _message(_u32_arg(code, "code"), kind, name)


def namespace_problem():
    """Why the object directory cannot be used, with its path, or "" when it can (Linux; always
    "" on Windows)."""
    size = _namespace_problem(None, 0) + 1
    buf = ctypes.create_string_buffer(size)
    _namespace_problem(buf, size)
    return buf.value.decode("utf-8", "replace")


class Error(Exception):
    """A failed call: .code is the library's result code, .text its text, .kind and .name the
    block's (either may be None); str() is the message every face prints."""

    def __init__(self, code, kind=None, name=None):
        self.code = code
        self.kind = kind
        self.name = name
        self.text = error_text(code)
        super().__init__(f"{_message(code, kind, name)} (0x{code:08X})")

    def __str__(self):
        return self.args[0] if self.args else ""


class TimeoutError(Error, builtins.TimeoutError):  # noqa: A001 (the module's own time-out)
    """A lock or an open that did not succeed within its time-out."""


class NotFoundError(Error, builtins.FileNotFoundError):
    """No block of that name (ERR_NOT_FOUND, STATUS_ERR_DONT_EXIST, SMO_ERR_DONT_EXIST)."""


class ExistsError(Error, builtins.FileExistsError):
    """Creating a block whose name is in use (STATUS_ERR_ALREADY_EXISTS, SMO_ERR_ALREADY_EXISTS)."""


class InvalidArgumentError(Error, ValueError):
    """An argument the library refused (sizes, counts, positions, lengths)."""


class SizeMismatchError(InvalidArgumentError):
    """The block exists with another element or status size (ERR_SIZE_MISMATCH)."""


class WrongKindError(Error, builtins.FileExistsError):
    """Another kind of block holds that name (ERR_WRONG_KIND)."""


class NamespaceError(Error, builtins.PermissionError):
    """The object directory cannot be used (ERR_NAMESPACE); str() says its path and why."""


def _error_class(code):
    if code in _TIMEOUTS:
        return TimeoutError
    if code in _NOT_FOUND:
        return NotFoundError
    if code in _EXISTS:
        return ExistsError
    if code == ERR_SIZE_MISMATCH:
        return SizeMismatchError
    if code in _INVALID:
        return InvalidArgumentError
    if code == ERR_WRONG_KIND:
        return WrongKindError
    if code == ERR_NAMESPACE:
        return NamespaceError
    return Error


def _check(code, what):
    """Raises the error of `code` for `what`: a (kind, name) pair or a plain label."""
    if code != OK:
        kind, name = what if isinstance(what, tuple) else (what, None)
        raise _error_class(code)(code, kind, name)


def _u32_arg(value, what):
    """An argument of the C interface's uint32_t: refused, not wrapped, outside 0 .. 2**32-1."""
    if isinstance(value, bool) or not isinstance(value, int):
        try:
            value = value.__index__()
        except AttributeError:
            raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None
    if not 0 <= value <= _U32_MAX:
        raise ValueError(f"{what} {value} is outside 0 .. {_U32_MAX}")
    return value


def _timeout(ms, what="timeout_ms"):
    """A time-out in milliseconds: 0 .. 2**32-2, INFINITE (or None) for no limit."""
    if ms is None:
        return INFINITE
    return _u32_arg(ms, what)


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


def _label(what):
    kind, name = what
    return kind if name is None else f"{kind} {name!r}"


class _Handle:
    """An open handle of the library; closed by close(), the with statement, or collection."""

    _closer = None

    def __init__(self, handle, what):
        self._h = handle
        self._what = what  # (kind, name) for messages

    def _handle(self):
        if self._h is None:
            raise ValueError(f"{_label(self._what)} is closed")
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
    on Linux handed to select, poll, selectors or asyncio through fileno(), and on Windows to
    WaitForMultipleObjects through native_handle()."""

    _fd = None

    def _event(self):
        raise NotImplementedError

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

    def native_handle(self):
        """Windows: the event's waitable HANDLE as an int (borrowed: valid while the block is
        open, never to be closed). Elsewhere: Error (ERROR_NOT_SUPPORTED; use fileno())."""
        h = _p()
        _check(_event_native_handle(self._event(), ctypes.byref(h)), self._what)
        return h.value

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
    rc = _wait_events(events, len(blocks), 1 if wait_all else 0, _timeout(timeout_ms),
                      ctypes.byref(index))
    if rc == ERROR_TIMEOUT:
        return None
    _check(rc, "wait")
    return index.value


def wait_any(blocks, timeout_ms=INFINITE):
    """Waits until one of the blocks (Fifo, LocalFifo and Status objects, up to 64) has
    something: a FIFO data, a status a write not yet read. Returns the first ready block in the
    order given, or None after timeout_ms. Takes nothing from it; the GIL is released while
    waiting. Works on Linux and Windows alike."""
    blocks = list(blocks)
    i = _wait(blocks, False, timeout_ms)
    return None if i is None else blocks[i]


def wait_all(blocks, timeout_ms=INFINITE):
    """True when all the blocks have something at the same time, False after timeout_ms."""
    return _wait(blocks, True, timeout_ms) is not None


def _writable(buffer):
    """A caller's writable, C-contiguous buffer as (ctypes array over it, size in bytes)."""
    view = memoryview(buffer)
    if view.readonly:
        raise TypeError("pop_into needs a writable buffer (bytearray, memoryview, numpy array)")
    if not view.c_contiguous:
        raise ValueError("pop_into needs a contiguous buffer")
    view = view.cast("B")
    n = view.nbytes
    if n == 0:
        return None, 0
    return (ctypes.c_char * n).from_buffer(view), n


class _FifoBase(_Waitable):
    _prefix = ""

    def __init__(self, handle, what):
        super().__init__(handle, what)
        self._calls = _FIFO_CALLS[self._prefix]
        self._element_size = self._calls["element_size"](handle)
        self._capacity = self._calls["capacity"](handle)
        self.overrun = False  # whether the last pop was told of lost data

    def _event(self):
        return self._calls["data_event"](self._handle())

    @property
    def element_size(self):
        """Bytes per element, fixed when the FIFO was made."""
        return self._element_size

    @property
    def capacity(self):
        """Elements the FIFO holds, fixed when it was made."""
        return self._capacity

    def push(self, data, wait_ms=None):
        """Writes one element, or several back to back (a multiple of element_size bytes), or
        an iterable of elements. Without wait_ms it never waits for room: when the FIFO is full
        the oldest unread elements are overwritten and the next pop reports it. With wait_ms
        (milliseconds; INFINITE for no limit) it waits for room instead, woken by the reader's
        pops, and loses nothing; no room in time raises TimeoutError (FIFO_ERR_TIMEOUT) and
        writes nothing. More than capacity elements at once: InvalidArgumentError."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            data = b"".join(bytes(e) for e in data)
        buf, n = _bytes(data)
        if n == 0 or n % self.element_size:
            raise ValueError(f"{n} bytes are not a whole number of {self.element_size}-byte elements")
        count = n // self.element_size
        if wait_ms is None:
            _check(self._calls["push"](self._handle(), buf, _u32_arg(count, "count")), self._what)
        else:
            rc = self._calls["push_wait"](self._handle(), buf, _u32_arg(count, "count"),
                                          _timeout(wait_ms, "wait_ms"))
            _check(rc, self._what)

    def _pop(self, target, max_elements):
        got = _u32(0)
        lost = _u32(0)
        rc = self._calls["pop"](self._handle(), target, max_elements, ctypes.byref(got),
                                ctypes.byref(lost))
        self.overrun = rc == FIFO_ERR_OVERRUN
        if not self.overrun:
            _check(rc, self._what)
        return got.value, lost.value

    def pop(self, max_elements=1):
        """Removes up to max_elements of the oldest elements (at most capacity are taken).
        Returns (elements, lost): a list of bytes, oldest first (empty when the FIFO is), and
        the number of elements lost since this object's previous pop (overwritten, or cut by a
        writer that died; 0 when none). `overrun` tells whether the ring reported lost data to
        this pop."""
        max_elements = _u32_arg(max_elements, "max_elements")
        if max_elements == 0:
            return [], 0
        max_elements = min(max_elements, self.capacity)
        size = self.element_size
        buf = ctypes.create_string_buffer(max_elements * size)
        got, lost = self._pop(buf, max_elements)
        raw = buf.raw
        return [raw[i * size:(i + 1) * size] for i in range(got)], lost

    def pop_into(self, buffer):
        """Moves as many of the oldest elements as fit into `buffer` (a writable, contiguous
        bytes-like object: bytearray, memoryview, array.array, a numpy array), packed from its
        start, with no bytes object per element. Returns (count, lost) as pop does."""
        target, n = _writable(buffer)
        max_elements = min(n // self.element_size, self.capacity)
        if max_elements == 0:
            return 0, 0
        return self._pop(target, max_elements)

    def wait_for_data(self, timeout_ms=INFINITE):
        """True when the FIFO holds data (a pop must still follow), False after timeout_ms."""
        rc = self._calls["wait"](self._handle(), _timeout(timeout_ms))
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
        """Elements lost so far over the FIFO's life (for an IPC FIFO, by every process)."""
        return self._calls["lost_count"](self._handle())


class Fifo(_FifoBase):
    """The cross-process FIFO of fixed-size elements, known by its name.

    Fifo(name, capacity, element_size) creates it, or opens it when it exists (an existing FIFO
    of another element size raises SizeMismatchError); Fifo(name) opens an existing one with its
    sizes (NotFoundError when there is none). timeout_ms bounds every wait for the FIFO's lock,
    pushes and pops included. One object may be used from several threads."""

    _prefix = "ipcb_fifo_"
    _closer = _FIFO_CALLS["ipcb_fifo_"]["close"]

    def __init__(self, name, capacity=0, element_size=0, timeout_ms=1000):
        out = _p()
        what = ("fifo", name if isinstance(name, str) else os.fsdecode(name))
        _check(_fifo_open(_name(name), _u32_arg(capacity, "capacity"),
                          _u32_arg(element_size, "element_size"), _timeout(timeout_ms),
                          ctypes.byref(out)), what)
        super().__init__(out.value, what)


class LocalFifo(_FifoBase):
    """The same ring for the threads of one process: push never waits (it parks its elements
    when another thread holds the lock); pop, count and reset wait for the lock."""

    _prefix = "ipcb_local_fifo_"
    _closer = _FIFO_CALLS["ipcb_local_fifo_"]["close"]

    def __init__(self, capacity, element_size):
        out = _p()
        _check(_local_fifo_create(_u32_arg(capacity, "capacity"),
                                  _u32_arg(element_size, "element_size"), ctypes.byref(out)),
               ("local fifo", None))
        super().__init__(out.value, ("local fifo", None))


def _status_initial(initial, size):
    data, n = _bytes(initial)
    if size is None:
        size = n
    size = _u32_arg(size, "size")
    if n > size:
        raise ValueError(f"initial status of {n} bytes is larger than {size}")
    return data + b"\0" * (size - n), size


class Status(_Waitable):
    """One named status record, written and read whole. Make one with Status.create,
    Status.open or Status.open_or_create; one object may be used from several threads."""

    _closer = _status_close

    def __init__(self, handle, what):
        super().__init__(handle, what)
        self.size = _status_size(handle)
        self.struct_type = _status_struct_type(handle)

    def _event(self):
        return _status_event(self._handle())

    @classmethod
    def create(cls, name, struct_type=0, initial=b"", size=None, timeout_ms=1000):
        """Creates the block: size bytes (len(initial) when not given; initial is zero-padded),
        first status `initial`. ExistsError (STATUS_ERR_ALREADY_EXISTS) when it exists."""
        data, size = _status_initial(initial, size)
        out = _p()
        what = ("status", name if isinstance(name, str) else os.fsdecode(name))
        _check(_status_create(_name(name), _u32_arg(struct_type, "struct_type"), data, size,
                              _timeout(timeout_ms), ctypes.byref(out)), what)
        return cls(out.value, what)

    @classmethod
    def open(cls, name, timeout_ms=1000, wait_ms=0):
        """Opens an existing block; with wait_ms, waits up to that long (INFINITE: no limit) for
        it to appear. NotFoundError (STATUS_ERR_DONT_EXIST) when there is none."""
        out = _p()
        what = ("status", name if isinstance(name, str) else os.fsdecode(name))
        _check(_status_open_wait(_name(name), _timeout(wait_ms, "wait_ms"), _timeout(timeout_ms),
                                 ctypes.byref(out)), what)
        return cls(out.value, what)

    @classmethod
    def open_or_create(cls, name, struct_type=0, initial=b"", size=None, timeout_ms=1000):
        """Opens the block when it exists, else creates it as create() does. .created tells
        which; another size raises SizeMismatchError."""
        data, size = _status_initial(initial, size)
        out = _p()
        made = ctypes.c_int(0)
        what = ("status", name if isinstance(name, str) else os.fsdecode(name))
        _check(_status_open_or_create(_name(name), _u32_arg(struct_type, "struct_type"), data,
                                      size, _timeout(timeout_ms), ctypes.byref(made),
                                      ctypes.byref(out)), what)
        s = cls(out.value, what)
        s.created = bool(made.value)
        return s

    def set(self, data):
        """Writes the whole status: data, then zero bytes up to the size."""
        buf, n = _bytes(data)
        _check(_status_set(self._handle(), buf, _u32_arg(n, "length")), self._what)

    def get(self):
        """Reads the whole status (size bytes) and marks it read."""
        buf = ctypes.create_string_buffer(max(self.size, 1))
        _check(_status_get(self._handle(), buf, self.size), self._what)
        return buf.raw[:self.size]

    def wait_for_new(self, timeout_ms=INFINITE):
        """True when the block holds a status this object has not read (written after its
        last get; another reader's get hides nothing), False after timeout_ms."""
        rc = _status_wait(self._handle(), _timeout(timeout_ms))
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
    removed. Make one with ItemTable.create or ItemTable.open. One object may be used from
    several threads, each call with its own result; lock() and unlock() pair on one thread.
    Items shorter than item_size are zero-padded."""

    _closer = _table_close

    def __init__(self, handle, what):
        super().__init__(handle, what)
        self.item_size = _table_item_size(handle)
        self.max_items = _table_max_items(handle)
        self.item_type = _table_item_type(handle)

    @classmethod
    def create(cls, name, item_size, max_items, item_type=0, timeout_ms=1000):
        out = _p()
        what = ("table", name if isinstance(name, str) else os.fsdecode(name))
        _check(_table_create(_name(name), _u32_arg(item_type, "item_type"),
                             _u32_arg(max_items, "max_items"), _u32_arg(item_size, "item_size"),
                             _timeout(timeout_ms), ctypes.byref(out)), what)
        return cls(out.value, what)

    @classmethod
    def open(cls, name, timeout_ms=1000):
        out = _p()
        what = ("table", name if isinstance(name, str) else os.fsdecode(name))
        _check(_table_open(_name(name), _timeout(timeout_ms), ctypes.byref(out)), what)
        return cls(out.value, what)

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
        _check(_table_get(self._handle(), _u32_arg(position, "position"), buf, self.item_size),
               self._what)
        return buf.raw[:self.item_size]

    def set(self, position, item):
        """Replaces the item at position (a free slot is an Error)."""
        data = self._item(item)
        _check(_table_set(self._handle(), _u32_arg(position, "position"), data, len(data)),
               self._what)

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
        _check(_table_remove(self._handle(), _u32_arg(position, "position")), self._what)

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
        self._what = ("log", os.fsdecode(os.fspath(path)))
        _check(_log_open(os.fsencode(path), app, _u32_arg(max_size, "max_size"),
                         _u32_arg(keep, "keep"), _u32_arg(flags, "flags"), ctypes.byref(h)),
               self._what)
        self._h = h.value

    def write(self, text, type=""):  # noqa: A002 (the entry's type, as the service calls it)
        if self._h is None:
            raise ValueError(f"{_label(self._what)} is closed")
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
