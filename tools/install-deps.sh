#!/bin/sh
# Installs what building and testing need, when something is missing.
# Quiet when everything is there; uses apt-get (as root, or through sudo).
set -e

need=""
have() { command -v "$1" >/dev/null 2>&1; }
have_file() { [ -e "$1" ]; }

have cmake || need="$need cmake"
have ninja || need="$need ninja-build"
have g++ || need="$need g++"
have clang++ || need="$need clang"
have unshare || need="$need util-linux"
# The sanitizer and fuzz builds need clang's runtime libraries.
if ! have clang++ ||
   [ ! -e "$(clang++ -print-file-name=libclang_rt.asan-x86_64.a)" ] ||
   [ ! -e "$(clang++ -print-file-name=libclang_rt.tsan-x86_64.a)" ] ||
   [ ! -e "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
	need="$need libclang-rt-dev"
fi
have_file /usr/include/gtest/gtest.h || need="$need libgtest-dev"
have_file /usr/include/benchmark/benchmark.h || need="$need libbenchmark-dev"

[ -z "$need" ] && exit 0

if ! have apt-get; then
	echo "install-deps: missing:$need (no apt-get here; install them by hand)" >&2
	exit 1
fi
sudo=""
if [ "$(id -u)" != 0 ]; then
	have sudo || { echo "install-deps: need root to install:$need" >&2; exit 1; }
	sudo="sudo"
fi
echo "install-deps: installing$need"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
# shellcheck disable=SC2086
$sudo apt-get install -y -q $need
