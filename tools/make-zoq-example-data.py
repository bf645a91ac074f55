#!/usr/bin/env python3
"""Writes examples/data/habits.csv: 300 simulated subjects of a two-status latent transition
model over three times. Three yes/no items per time (1 = no, 2 = yes) measure the status; AGE
(centred, in decades) raises the chance of starting in status 2. Drawn with a fixed seed; run
once, the file is committed."""
import math
import random

random.seed(20261214)
tau = [[0.80, 0.20], [0.10, 0.90]]  # tau[from][to]
rho = [[0.85, 0.20], [0.80, 0.15], [0.90, 0.30]]  # P(answer "no") per item and status

rows = ["ID,SMOKE1,DRINK1,SKIP1,SMOKE2,DRINK2,SKIP2,SMOKE3,DRINK3,SKIP3,AGE"]
for n in range(1, 301):
    age = round(random.uniform(-1.5, 1.5), 1)
    s = 1 if random.random() < 1 / (1 + math.exp(-(-0.8 + 1.2 * age))) else 0
    answers = []
    for t in range(3):
        if t > 0:
            s = 1 if random.random() < tau[s][1] else 0
        for item in rho:
            a = 1 if random.random() < item[s] else 2
            answers.append("" if random.random() < 0.03 else str(a))
    rows.append(",".join([str(n)] + answers + [str(age)]))
with open("examples/data/habits.csv", "w") as f:
    f.write("\n".join(rows) + "\n")
