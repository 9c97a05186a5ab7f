"""PED-ANOVA parameter importance in NumPy: the baseline of bench/importance.py.

It is the evaluator of corvane.importance, written again from the same algorithms: the best trials by the
first objective, or front by front (the non-dominated sort's two-objective sweep and its peeling of fronts)
with the last front cut by greedy hypervolume subset selection (the exact two-objective greedy, and the
lazy greedy with the three-objective hypervolume sweep); each parameter counted on its grid, each count
table turned into a Parzen estimator with Scott's bandwidths and discretised truncated normals (through the
same approximation of the error function), and the Pearson divergence of the two densities. It reads
arrays prepared beforehand (one row of objective values per trial, one value array per parameter), so it
pays nothing for getting at the trials. Each parameter has one distribution in every trial, as in the
benchmark's studies; the region is all trials (region_quantile 1.0).
"""

import bisect
import math

import numpy as np

N_STEPS = 50
PRIOR_WEIGHT = 1.0
FLOOR = 1e-12


class Param:
    """One parameter's distribution: kind "float", "int" or "categorical"."""

    def __init__(self, kind, low=0.0, high=0.0, step=None, log=False, cardinality=0):
        self.kind, self.low, self.high, self.step, self.log, self.cardinality = kind, low, high, step, log, cardinality


# ---- the normal distribution as the Parzen estimator approximates it ----


def erf(x):
    d = np.abs(x)
    s = x * x
    p = s / -1320.0 + 0.004629629629629629
    p = p * s - 0.023809523809523808
    p = p * s + 0.1
    p = p * s - 0.3333333333333333
    p = p * s + 1
    series = p * (x * 1.1283791670955126)
    t = 1 / (1 + 0.3275911 * d)
    q = 1.061405429 * t - 1.453152027
    q = q * t + 1.421413741
    q = q * t - 0.284496736
    q = q * t + 0.254829592
    q = q * t
    y = q * np.exp(-d * d)
    tail = np.where(x >= 0, 1 - y, y - 1)
    return np.where(d <= 0.5, series, np.where(d < 6, tail, np.where(x >= 0, 1.0, -1.0)))


def phi(z):
    return (erf(z * 0.7071067811865476) + 1) * 0.5


def log_diff_cdf(a, b):
    """ln(Phi(b) - Phi(a)), -inf where the approximation leaves no mass. REQUIRES: a <= b."""
    lo, hi = phi(a), phi(b)
    m = hi - lo
    o = 1 - m
    with np.errstate(divide="ignore", invalid="ignore"):
        tiny = np.log(hi) + np.log1p(-np.exp(np.log(lo) - np.log(hi)))
        r = np.where(o < 0.0005, -0.5 * o * o - o, np.where(m > 1e-12 * hi, np.log(np.where(m > 0, m, 1)), tiny))
    return np.where(lo >= hi, -np.inf, r)


# ---- grid estimators ----


def holds_single_value(p):
    if p.kind == "categorical":
        return p.cardinality == 1
    if p.kind == "int":
        return p.low == p.high or (not p.log and p.high - p.low < p.step)
    return p.low == p.high or (p.step is not None and (p.high - p.low) - p.step < 1e-12)


def grid_size(p):
    if p.kind == "categorical":
        return p.cardinality
    if p.kind == "float":
        if p.step is None:
            return N_STEPS
        count = round_half_away((p.high - p.low) / p.step) + 1
        return int(count) if count < N_STEPS else N_STEPS
    if p.log:
        return min(math.ceil(math.log2(p.high - p.low + 1)) + 1, N_STEPS)
    return min((p.high - p.low) // p.step + 1, N_STEPS)


def round_half_away(v):
    return math.floor(abs(v) + 0.5) * (1 if v >= 0 else -1)


def grid_indices(p, values, n):
    if p.kind == "categorical":
        return values.astype(np.int64)
    lo, hi, x = float(p.low), float(p.high), values
    if p.log:
        lo, hi, x = math.log(lo), math.log(hi), np.log(x)
    spacing = (hi - lo) / (n - 1)
    index = np.ceil((x - lo) / spacing - 0.5)
    return np.clip(np.nan_to_num(index, nan=0.0), 0, n - 1).astype(np.int64)


def scott_kernels(cells, weights, n):
    """Centres and bandwidths of Scott's rule over the occupied cells of the grid [0, n - 1]."""
    cumulative = np.cumsum(weights)
    total = cumulative[-1]
    mean = np.dot(cells, weights) / total
    sd = math.sqrt(np.dot(weights, (cells - mean) ** 2) / max(total - 1.0, 1.0))
    last = len(cells) - 1
    q1 = min(int(np.searchsorted(cumulative, math.floor(0.25 * total), side="left")), last)
    q3 = min(int(np.searchsorted(cumulative, math.floor(3.0 * total * 0.25), side="right")), last)
    spread = min(sd, (cells[q3] - cells[q1]) / 1.34)
    bandwidth = max(1.059 * spread * total**-0.2, 0.3048780487804878)
    high = n - 1.0
    mus = np.append(cells, high * 0.5)
    sigmas = np.append(np.full(len(cells), bandwidth), high + 1.0)
    return mus, sigmas


def grid_densities(p, values, n):
    """exp(log density) + 1e-12 at the grid points 0 .. n - 1 of the grid estimator of `values`."""
    counts = np.bincount(grid_indices(p, values, n), minlength=n)
    occupied = np.nonzero(counts)[0]
    weights = counts[occupied].astype(float)
    component_weights = np.append(weights, PRIOR_WEIGHT) / (weights.sum() + PRIOR_WEIGHT)
    with np.errstate(divide="ignore"):
        log_weights = np.log(component_weights)
    if p.kind == "categorical":
        k = len(occupied)
        rows = np.full((k + 1, n), 1.0 / (k + 1))
        rows[np.arange(k), occupied] += 1.0
        rows /= rows.sum(axis=1, keepdims=True)
        with np.errstate(divide="ignore"):
            terms = np.log(rows).T
    else:
        mus, sigmas = scott_kernels(occupied.astype(float), weights, n)
        high = n - 1.0
        std_low, std_high = -mus / sigmas, (high - mus) / sigmas
        log_mass = log_diff_cdf(std_low, std_high)
        x = np.arange(n, dtype=float)[:, None]
        z = (x - mus) / sigmas
        half = 1.0 / (sigmas + sigmas)
        lo = np.where(x <= 0, -np.inf, z - half)
        hi = np.where(x >= high, np.inf, z + half)
        dead = (hi <= std_low) | (lo >= std_high)
        lo, hi = np.fmax(lo, std_low), np.fmin(hi, std_high)
        dead |= lo >= hi
        r = log_diff_cdf(np.where(dead, 0.0, lo), np.where(dead, 1.0, hi))
        terms = np.where(dead | (r == -np.inf) | (log_mass == -np.inf), -np.inf, r - log_mass)
    acc = terms + log_weights
    top = acc.max(axis=1, keepdims=True)
    log_pdf = top[:, 0] + np.log(np.exp(acc - top).sum(axis=1)) - math.log(component_weights.sum())
    return np.exp(log_pdf) + FLOOR


# ---- the best trials ----


def nds_ranks(rows, n_below):
    m, d = rows.shape
    ranks = np.zeros(m, dtype=np.int64)
    order = np.lexsort(rows.T[::-1])
    if d == 2:
        tails, previous = [], None
        for position in order:
            x, y = rows[position]
            if previous is not None and x == rows[previous][0] and y == rows[previous][1]:
                ranks[position] = ranks[previous]
                continue
            front = bisect.bisect_right(tails, y)
            if front == len(tails):
                tails.append(y)
            else:
                tails[front] = y
            ranks[position] = front
            previous = position
        return ranks
    n_below = min(m, n_below)
    if n_below == 0:
        return ranks
    remaining, rank, counted = order, 0, 0
    while len(remaining) and counted < n_below:
        points = rows[remaining]
        alive = np.ones(len(points), dtype=bool)
        mask = np.zeros(len(points), dtype=bool)
        for i in range(len(points)):
            if not alive[i]:
                continue
            mask[i] = True
            later = points[i + 1 :]
            alive[i + 1 :] &= (later < points[i]).any(axis=1) | ~(later > points[i]).any(axis=1)
        ranks[remaining[mask]] = rank
        counted += int(mask.sum())
        remaining = remaining[~mask]
        rank += 1
    ranks[remaining] = rank
    return ranks


def inclusive(points, reference):
    return np.prod(np.maximum(reference - points, 0.0), axis=-1)


def hypervolume_3d(points, reference):
    """The sweep over x of the dominated area of the (y, z) cross-section."""
    points = points[np.lexsort(points.T[::-1])]
    c = len(points)
    by_y = np.argsort(points[:, 1], kind="stable")
    rank = np.empty(c, dtype=np.int64)
    rank[by_y] = np.arange(c)
    ys = points[by_y, 1]
    dy = np.maximum(np.append(np.diff(ys), reference[1] - ys[-1]), 0.0)
    heights = np.zeros((c, c))
    heights[np.arange(c), rank] = np.maximum(reference[2] - points[:, 2], 0.0)
    np.maximum.accumulate(heights, axis=0, out=heights)
    np.maximum.accumulate(heights, axis=1, out=heights)
    widths = np.maximum(np.append(np.diff(points[:, 0]), reference[0] - points[-1, 0]), 0.0)
    return float(widths @ (heights @ dy))


def hypervolume_of_front(points, reference):
    """The hypervolume of mutually non-dominated points (three objectives or fewer for three points up)."""
    if len(points) == 1:
        return float(inclusive(points[0], reference))
    points = points[np.lexsort(points.T[::-1])]
    if len(points) == 2:
        return float(
            inclusive(points[0], reference)
            + inclusive(points[1], reference)
            - inclusive(np.maximum(points[0], points[1]), reference)
        )
    inside = points[(points < reference).all(axis=1)]
    if len(inside) < 3:
        return hypervolume_of_front(inside, reference) if len(inside) else 0.0
    return hypervolume_3d(inside, reference)


def hssp_2d(points, labels, reference, k):
    order = np.lexsort((points[:, 1], points[:, 0]))
    labels, x, y = labels[order], points[order, 0], points[order, 1]
    ux, uy = np.full(len(x), reference[0]), np.full(len(x), reference[1])
    chosen = []
    for _ in range(k):
        e = int(np.argmax(np.maximum(ux - x, 0.0) * np.maximum(uy - y, 0.0)))
        chosen.append(int(labels[e]))
        xe, ye = x[e], y[e]
        labels, x, y, ux, uy = (np.delete(a, e) for a in (labels, x, y, ux, uy))
        ux[:e] = np.minimum(ux[:e], xe)
        uy[e:] = np.minimum(uy[e:], ye)
    return chosen


def hssp_lazy(points, labels, reference, k):
    candidates = np.arange(len(points))
    bounds = inclusive(points, reference)
    chosen_rows, chosen, total = [], [], 0.0
    for t in range(k):
        i = int(np.argmax(bounds))
        s = points[candidates[i]]
        chosen.append(int(labels[candidates[i]]))
        chosen_rows.append(s)
        total += bounds[i]
        candidates[i], bounds[i] = candidates[-1], bounds[-1]
        candidates, bounds = candidates[:-1], bounds[:-1]
        if len(candidates) == 0 or t == k - 1:
            break
        rest = points[candidates]
        limited = inclusive(rest, reference) - inclusive(np.maximum(rest, s), reference)
        bounds = np.where(limited < bounds, limited, bounds)
        best = 0.0
        for place in np.argsort(-bounds, kind="stable"):
            if best > bounds[place]:
                break
            gain = hypervolume_of_front(np.vstack(chosen_rows + [points[candidates[place]]]), reference) - total
            bounds[place] = gain
            best = max(best, gain)
    return chosen


def top_trials(rows, quantile):
    """Positions of the best `quantile` of the trials (rows minimised)."""
    n, width = rows.shape
    if quantile == 1.0:
        return np.arange(n)
    k = math.ceil(quantile * n)
    if width == 1:
        threshold = np.partition(rows[:, 0], k - 1)[k - 1]
        return np.nonzero(rows[:, 0] <= threshold)[0]
    if k == n:
        return np.arange(n)
    ranks = nds_ranks(rows, k)
    order = np.argsort(ranks, kind="stable")
    fronts = np.split(order, np.nonzero(np.diff(ranks[order]))[0] + 1)
    taken = []
    for front in fronts:
        if len(taken) + len(front) <= k:
            taken.extend(front.tolist())
            continue
        need = k - len(taken)
        if need:
            worst = rows[front].max(axis=0)
            reference = np.maximum(1.1 * worst, 0.9 * worst)
            reference[reference == 0.0] = 1e-12
            solve = hssp_2d if width == 2 else hssp_lazy
            taken.extend(solve(rows[front], front, reference, need))
        break
    return np.array(taken, dtype=np.int64)


# ---- the evaluation ----


def evaluate(rows, params, target_quantile=0.1):
    """Raw importances: rows is the n x d array of minimised objective values, params maps each name to
    (Param, value array)."""
    usable = np.isfinite(rows).all(axis=1)
    rows = rows[usable]
    n = len(rows)
    if n < 2:
        return {name: 0.0 for name in params}
    target = top_trials(rows, target_quantile)
    b, d = float(len(target)), float(n)
    importances = {}
    for name, (p, values) in params.items():
        values = values[usable]
        if holds_single_value(p):
            importances[name] = 0.0
            continue
        size = grid_size(p)
        p_target = grid_densities(p, values[target], size)
        p_local = grid_densities(p, values, size)
        divergence = float(np.sum(p_local * (p_target / p_local - 1.0) ** 2))
        # One group holding every region trial: the group factor (|T| / B)^2 / (|R| / D) is 1.
        importances[name] = divergence * (b / d) ** 2
    return importances
