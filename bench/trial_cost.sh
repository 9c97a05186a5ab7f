#!/usr/bin/env bash
# Runs bench/trial_cost.py against a fresh build of corvane._corvane and its baseline module
# _corvane_bench (bench/run_python.sh); arguments go to the script (--help lists them).
set -euo pipefail
exec bash "$(dirname "${BASH_SOURCE[0]}")/run_python.sh" trial_cost.py "$@"
