# shellcheck shell=bash
# Sourced by the other scripts: the project's root, and the Debian packages
# they need, installed when missing.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# The package lists are used by the scripts that source this file.
# shellcheck disable=SC2034
{
  # To build the programs (the tests are off by default).
  # libssl-dev: only libcrypto's headers; the library is loaded when present.
  build_packages=(g++ cmake make pkg-config libmd-dev nlohmann-json3-dev libssl-dev)
  # To build and run the tests (strace fails their system calls in turn;
  # openssl makes the keys and signatures -m --key checks), and check the
  # shell scripts.
  test_packages=(libgtest-dev nlohmann-json3-dev mandoc groff-base zsh fish shellcheck strace time openssl clang-tidy)
  # To put the Debian package together and check it.
  package_packages=(dpkg-dev binutils file lintian)
}

# need_packages PKG...: installs the packages that are missing (as root), or
# prints the command that would and stops.
need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "missing packages; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

# build_tree DIR BUILD_TYPE [CMAKE_ARGS...]: a developer's build, where any
# compiler warning is an error. The scripts build in folders of their own
# (build-dev, build-sanitize, ...), so that build/ stays a user's build.
build_tree() {
  local dir=$1 type=$2
  shift 2
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DTORQUELL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
