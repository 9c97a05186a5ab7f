import math

import corvane


def objective(trial):
    # The Branin function: its minimum, 0.397887, lies at (-pi, 12.275), (pi, 2.275) and (9.42478, 2.475).
    x1 = trial.suggest_float("x1", -5.0, 10.0)
    x2 = trial.suggest_float("x2", 0.0, 15.0)
    b, c, t = 5.1 / (4 * math.pi**2), 5 / math.pi, 1 / (8 * math.pi)
    return (x2 - b * x1**2 + c * x1 - 6) ** 2 + 10 * (1 - t) * math.cos(x1) + 10


# In memory, minimised, with TPE (the default sampler; its first 10 trials are random), seeded.
study = corvane.create_study(study_name="branin", sampler=corvane.TPESampler(seed=1))
study.optimize(objective, n_trials=60)
for trial in study.trials[-5:]:
    print(f"trial {trial.number}: value {trial.values[0]:.5f} at {trial.params}")
best = study.best_trial
print(f"best: trial {best.number}, value {best.values[0]:.5f} at {best.params} (the minimum is 0.39789)")
