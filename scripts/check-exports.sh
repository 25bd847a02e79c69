#!/bin/sh
# Fails when the Linux library exports anything but its interface: the classic classes (with their
# type information and virtual tables), ipcb::os, the C interface (ipcb_*) and what the inline
# C++ face needs (ipcb::error_category). Internal helpers (nested types defined in the sources,
# the ring's event table, ipcb::detail, ipcb::internal, standard-library instantiations) must not
# leak: a client could bind to them and they would become interface by accident.
#
#   scripts/check-exports.sh LIBRARY [--seams]
#
# --seams also accepts the test seams that a test build compiles in (ipcb::logcalls, ipcb::fault);
# an installed library has none.
set -eu
lib=$1
seams=${2:-}
classes='CXGeneric|CXErrorManager|CXLogObject|CXLoggingObject|CXSharedMemObject|CCircularFifo|CLocalCircularFifo|CIPCCircularFifo|CStatus|CPubSubBase|CPublisher|CSubscriber'
allowed="^(ipcb_[a-z0-9_]+|ipcb::os::.*|ipcb::error_category\(\)|(typeinfo|typeinfo name|vtable) for ($classes)|($classes)::[A-Za-z_0-9~]+(\(.*|$| .*)|($classes)::operator.*)$"
if [ "$seams" = "--seams" ]; then
  allowed="$allowed|^ipcb::(logcalls|fault)::.*$"
fi
# Named nested members of the classes (Class::Nested::member) are internal whatever the pattern.
# A sanitizer build adds its instrumentation's own symbols (__odr_asan.*, __asan_*): not ours.
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -Ev '^__(odr_asan|asan|tsan|ubsan|sanitizer)' |
  c++filt)
bad=$(printf '%s\n' "$symbols" | grep -Ev "$allowed" || true)
nested=$(printf '%s\n' "$symbols" | grep -E "^($classes)::[A-Za-z_0-9]+::" || true)
internal=$(printf '%s\n' "$symbols" | grep -E "kManualEventOps|ManualEvent|ipcb::detail::|ipcb::internal::|^std::" || true)
all=$(printf '%s\n%s\n%s\n' "$bad" "$nested" "$internal" | sed '/^$/d' | sort -u)
if [ -n "$all" ]; then
  echo "$lib exports internal symbols:" >&2
  printf '%s\n' "$all" | sed 's/^/  /' >&2
  exit 1
fi
echo "$lib: $(printf '%s\n' "$symbols" | wc -l) exported symbols, none internal"
