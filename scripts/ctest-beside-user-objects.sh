#!/bin/bash
# ctest with IPCBLOCKS_SHM_ROOT exported to a root that holds a user's objects, and a check
# afterwards that the root and its objects are exactly as they were: every test must work in a
# directory it made itself, whatever the environment says (tests/support/private_root.h).
#   scripts/ctest-beside-user-objects.sh BUILD_DIR [ctest arguments...]
# The user's objects: FIFO "readings" (the name the README's example uses, so a test that
# strayed into this root would meet it) with three elements, status block "room", both kept
# alive by `ipcblocks hold`; FIFO "orphaned", whose only holder was killed (a test's sweep in
# this root would remove it); a file and a directory of the user's own.
set -u
build=$(cd "$1" && pwd)
shift
tool=$build/bin/ipcblocks
library=$build/lib/libipcblocks.so
here=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -x "$tool" ] || [ ! -e "$library" ] || ! command -v python3 >/dev/null; then
  echo "$0: no tool, library or python3 in $build: ctest alone, without the check" >&2
  cd "$build" && exec ctest "$@"
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/ipcbt-user-root-XXXXXX") || exit 2
holder=""
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
export IPCBLOCKS_SHM_ROOT=$root

# The objects, made with the Python package and kept with the tool.
pids=$(IPCBLOCKS_LIBRARY=$library PYTHONPATH=$here/python python3 - "$tool" "$root" <<'PY'
import subprocess, sys, time
import ipcblocks
tool, root = sys.argv[1], sys.argv[2]
fifo = ipcblocks.Fifo("readings", capacity=64, element_size=8)
status = ipcblocks.Status.create("room", 3, b"warm")
orphaned = ipcblocks.Fifo("orphaned", capacity=4, element_size=4)

def hold(names, log):
    p = subprocess.Popen([tool, "hold"] + names, stdout=open(log, "w"), stderr=subprocess.STDOUT,
                         start_new_session=True)
    for _ in range(1000):
        with open(log) as f:
            if f.read().count("holding") == len(names):
                return p
        time.sleep(0.01)
    sys.exit("ipcblocks hold did not start: " + open(log).read())

keeper = hold(["readings", "room"], root + "/.hold.log")
doomed = hold(["orphaned"], root + "/.orphan.log")
print(keeper.pid, doomed.pid)
PY
) || exit 2
holder=${pids% *}
kill -9 "${pids#* }"  # now the only holder of "orphaned", and dead: its files stay as orphans
rm -f "$root/.hold.log" "$root/.orphan.log"
"$tool" fifo push readings 0100000000000000 0200000000000000 0300000000000000 >/dev/null || exit 2
mkdir "$root/keep" && echo "the user's" >"$root/keep/notes.txt" && echo "mine" >"$root/notes.txt"

# What is there: every entry with its type, mode and size, and every file's bytes.
snapshot() {
  (cd "$root" && find . -printf '%p %y %m %s\n' | sort && find . -type f -print0 | sort -z |
    xargs -0 md5sum)
}
before=$(snapshot)

(cd "$build" && ctest "$@")
tests=$?

status=0
if [ "$(snapshot)" != "$before" ]; then
  echo "$0: the user's root $root changed during the tests:" >&2
  diff <(echo "$before") <(snapshot) >&2
  status=1
fi
# Then through the layer (an open of an orphan removes it, so only now): both live blocks
# still held by the user's holder, the FIFO's elements all there.
listed=$("$tool" ls)
for name in readings room; do
  if ! echo "$listed" | grep -Eq "^$name .* $holder( |$)"; then
    echo "$0: block \"$name\" of the user's is gone or lost its holder:" >&2
    echo "$listed" >&2
    status=1
  fi
done
popped=$("$tool" fifo pop readings --hex | tr -d ' \n')
if [ "$popped" != "010000000000000002000000000000000300000000000000" ]; then
  echo "$0: FIFO \"readings\" holds \"$popped\", not the user's three elements" >&2
  status=1
fi
if [ $status -eq 0 ]; then
  echo "the user's root $root and its objects are intact"
fi
[ $tests -eq 0 ] && exit $status
exit $tests
