#!/usr/bin/env bash
# The cost of a CMA-ES trial against random sampling and the cmaes package alone (bench/cmaes_cost.py);
# arguments go to the script.
exec bash "$(dirname "${BASH_SOURCE[0]}")/python_bench.sh" cmaes_cost.py "$@"
