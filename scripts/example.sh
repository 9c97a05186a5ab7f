#!/usr/bin/env bash
# Builds and installs the corvane Python package into .venv, then runs the Python quick start
# (examples/quickstart.py): Branin minimised in memory with the default TPE sampler.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
cd "$ROOT"
"$VENV/bin/python" -m pip install -q --no-build-isolation "$ROOT"
"$VENV/bin/python" examples/quickstart.py
