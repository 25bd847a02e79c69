#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
#   scripts/setup.sh            compiler, CMake, GoogleTest, Google Benchmark, Boost, nlohmann-json,
#                               python3 and pytest (the Python package's tests), libmosquitto and
#                               the mosquitto broker (the MQTT bridge and its tests; openssl makes
#                               their TLS certificates)
#   scripts/setup.sh --windows  also the mingw-w64 i686 and x86_64 cross compilers and Wine (32- and
#                               64-bit)
#   scripts/setup.sh --multilib also g++-multilib (the -m32 Linux peer of make test-bitness)
#   scripts/setup.sh --fuzz     also clang and its sanitizer and libFuzzer runtimes (make fuzz)
#   scripts/setup.sh --format   also clang-format (make format, make format-check)
# Runs apt-get as root, or through sudo; does nothing when everything is there.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

pkgs=(cmake ninja-build g++ make pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev
      libboost-dev nlohmann-json3-dev python3 python3-pytest mosquitto libmosquitto-dev openssl)
windows=no
for arg in "$@"; do
  case "$arg" in
    --windows) windows=yes && pkgs+=(g++-mingw-w64-i686 g++-mingw-w64-x86-64-posix wine wine64) ;;
    --multilib) pkgs+=(g++-multilib) ;;
    --fuzz) pkgs+=(clang libclang-rt-dev) ;;
    --format) pkgs+=(clang-format) ;;
  esac
done

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }
missing=()
for p in "${pkgs[@]}"; do have_pkg "$p" || missing+=("$p"); done
add_i386=no
if [ $windows = yes ]; then
  dpkg --print-foreign-architectures | grep -q i386 || add_i386=yes
  have_pkg wine32:i386 || missing+=(wine32:i386)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null 2>&1; then
  echo "setup: missing ${missing[*]}, and this is not a Debian system: install them by hand" >&2
  exit 1
fi
as_root=()
if [ "$(id -u)" != 0 ]; then
  if command -v sudo >/dev/null 2>&1; then as_root=(sudo); else
    echo "setup: missing ${missing[*]}; run as root (or install sudo) to install them" >&2
    exit 1
  fi
fi
echo "== setup: installing ${missing[*]}"
[ $add_i386 = yes ] && "${as_root[@]}" dpkg --add-architecture i386
log=$(mktemp)
# Another apt or dpkg (an unattended upgrade, a second make) may hold the dpkg lock: wait for it
# up to ten minutes instead of failing at once.
wait_lock=(-o DPkg::Lock::Timeout=600)
{ "${as_root[@]}" apt-get "${wait_lock[@]}" update -qq &&
  "${as_root[@]}" apt-get "${wait_lock[@]}" install -y -qq "${missing[@]}"; } \
  >"$log" 2>&1 || { tail -50 "$log"; rm -f "$log"; exit 1; }
rm -f "$log"
