#!/usr/bin/env python3
"""Writes tests/data/procedures/zab_survey.csv: 4,000 subjects of a three-class latent class model
whose class sizes a covariate X moves strongly (the route of a fit without covariates starting one
with them), six items of three categories with rows drawn from a Dirichlet(0.4) so that some
probabilities lie near 0, drawn with a fixed seed. Run once with the seed as argument; the file
is committed."""
import math
import random
import sys

random.seed(int(sys.argv[1]) if len(sys.argv) > 1 else 3)
N, J, C = 4000, 6, 3
BETA = [(0.0, 0.0), (0.3, 1.8), (-0.4, -1.6)]  # (intercept, slope) by class


def draw(p):
    return random.choices(range(len(p)), weights=p)[0]


def dirichlet(a, k):
    g = [random.gammavariate(a, 1.0) for _ in range(k)]
    s = sum(g)
    return [v / s for v in g]


rho = [[dirichlet(0.4, 3) for _ in range(C)] for _ in range(J)]
rows = []
for _ in range(N):
    x = random.gauss(0.0, 1.0)
    e = [math.exp(b0 + b1 * x) for b0, b1 in BETA]
    s = sum(e)
    c = draw([v / s for v in e])
    rows.append([1 + draw(rho[j][c]) for j in range(J)] + [x])

out = sys.argv[2] if len(sys.argv) > 2 else "tests/data/procedures/zab_survey.csv"
with open(out, "w") as f:
    f.write(",".join(["Q%d" % (j + 1) for j in range(J)] + ["X"]) + "\n")
    for r in rows:
        f.write(",".join(str(v) for v in r[:J]) + ",%.6f\n" % r[J])
