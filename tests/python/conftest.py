"""Every run of these tests in a namespace root of its own, whatever IPCBLOCKS_SHM_ROOT said:
the user's objects and other runs' stay out of reach. Set before the first test module loads
the library; the peer processes inherit it. Removed, with everything in it, at the end."""

import os
import shutil
import tempfile

_base = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
_root = tempfile.mkdtemp(prefix="ipcbt-py-", dir=_base)
os.environ["IPCBLOCKS_SHM_ROOT"] = _root


def pytest_unconfigure(config):
    shutil.rmtree(_root, ignore_errors=True)
