"""corvane quick start: minimise the Branin function in memory with the default sampler (TPE).

Each trial is printed as it finishes, then the best trial. Branin's minimum is 0.397887, reached at
(-pi, 12.275), (pi, 2.275) and (9.42478, 2.475).
"""

import math

import corvane


def branin(x1, x2):
    b, c, t = 5.1 / (4 * math.pi**2), 5 / math.pi, 1 / (8 * math.pi)
    return (x2 - b * x1**2 + c * x1 - 6) ** 2 + 10 * (1 - t) * math.cos(x1) + 10


def objective(trial):
    x1 = trial.suggest_float("x1", -5.0, 10.0)
    x2 = trial.suggest_float("x2", 0.0, 15.0)
    return branin(x1, x2)


def main():
    # No storage: a new InMemoryStorage; no sampler: a TPESampler with default settings, whose first 10
    # trials are random. An unseeded sampler repeats the same run; pass TPESampler(seed=...) to vary it.
    study = corvane.create_study(study_name="branin", direction="minimize")
    for _ in range(60):
        study.optimize(objective, n_trials=1)
        trial = study.trials[-1]
        print(f"trial {trial.number:2d} {trial.state.name}: value={trial.values[0]:9.5f}  "
              f"x1={trial.params['x1']:8.4f}  x2={trial.params['x2']:8.4f}")

    best = study.best_trial
    print(f"best trial {best.number}: value={best.values[0]:.5f} at x1={best.params['x1']:.4f}, "
          f"x2={best.params['x2']:.4f} (the minimum is 0.39789)")


if __name__ == "__main__":
    main()
