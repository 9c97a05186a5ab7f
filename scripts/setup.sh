#!/usr/bin/env bash
# Installs what corvane's build and tests need and is missing: Debian packages for the C and C++
# libraries and tools, and a Python virtual environment (.venv) with the Python packages.
# Sourced by the other scripts; safe to run again.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"

need_apt=()
for pkg in g++ cmake ninja-build python3 python3-venv python3-dev libsqlite3-dev nlohmann-json3-dev \
           libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev clang-16 libclang-rt-16-dev \
           clang-format-16; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
if ((${#need_apt[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing Debian packages: ${need_apt[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

if [ ! -x "$VENV/bin/python" ]; then
  python3 -m venv "$VENV"
fi
# cmaes before 0.12 refuses a search space of one numeric parameter, which the CMA-ES sampler builds. ruff is
# pinned: its formatting and its rules change between releases, and the test command checks both.
RUFF_VERSION=0.17.7
if ! "$VENV/bin/python" -c '
import importlib.metadata as m, sys, numpy, pytest, pytest_timeout, scikit_build_core
assert tuple(int(x) for x in m.version("cmaes").split(".")[:2]) >= (0, 12)
assert m.version("ruff") == sys.argv[1]
' "$RUFF_VERSION" >/dev/null 2>&1; then
  "$VENV/bin/python" -m pip install -q --upgrade pip
  "$VENV/bin/python" -m pip install -q numpy 'cmaes>=0.12' pytest pytest-timeout "ruff==$RUFF_VERSION" \
    scikit-build-core ninja cmake
fi
