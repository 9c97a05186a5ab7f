#!/usr/bin/env bash
# Runs bench/cmaes_cost.py against a fresh build of corvane._corvane (bench/run_python.sh); arguments go to
# the script (--help lists them).
set -euo pipefail
exec bash "$(dirname "${BASH_SOURCE[0]}")/run_python.sh" cmaes_cost.py "$@"
