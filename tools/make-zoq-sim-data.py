#!/usr/bin/env python3
"""Writes tests/data/procedures/zoq_sim.csv: subjects of a two-status latent transition model
over three times, three items (2, 2 and 3 categories), a few answers missing, drawn with a fixed
seed. Run once; the file is committed."""
import random

random.seed(20141118)
delta = [0.65, 0.35]
tau = [[0.85, 0.15], [0.25, 0.75]]  # tau[from][to]
rho = [  # rho[item][status][category]
    [[0.85, 0.15], [0.20, 0.80]],
    [[0.75, 0.25], [0.10, 0.90]],
    [[0.60, 0.30, 0.10], [0.10, 0.30, 0.60]],
]


def draw(p):
    u, acc = random.random(), 0.0
    for k, v in enumerate(p):
        acc += v
        if u < acc:
            return k
    return len(p) - 1


rows = ["ID,I1T1,I2T1,I3T1,I1T2,I2T2,I3T2,I1T3,I2T3,I3T3,AGE"]
for n in range(1, 241):
    s = draw(delta)
    answers = []
    for t in range(3):
        if t > 0:
            s = draw(tau[s])
        for item in rho:
            a = draw(item[s]) + 1
            answers.append("" if random.random() < 0.04 else str(a))
    age = round(random.uniform(-1, 1), 2)
    rows.append(",".join([str(n)] + answers + [str(age)]))
with open("tests/data/procedures/zoq_sim.csv", "w") as f:
    f.write("\n".join(rows) + "\n")
