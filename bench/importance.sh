#!/usr/bin/env bash
# Runs bench/importance.py against a fresh build of corvane._corvane and the split-timing module
# _corvane_importance_bench (bench/run_python.sh); arguments go to the script (--help lists them).
set -euo pipefail
exec bash "$(dirname "${BASH_SOURCE[0]}")/run_python.sh" importance.py "$@"
