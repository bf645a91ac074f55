#!/usr/bin/env python3
"""Writes the simulated data sets of the users' guide's worked examples to docs/examples/data.
Drawn with fixed seeds; run once from the repository's top directory, the files are committed.

health.csv: 600 students of 40 schools in two regions answered six questions on health
behaviours; three latent classes (low risk, experimenting, high risk). Q1-Q5 are yes/no
(1 = no, 2 = yes), Q6 has three categories (1 = never, 2 = sometimes, 3 = often). The item-response
probabilities are the same in both regions; class sizes depend on AGE (centred, in years / 10),
FEMALE (0/1) and REGION. W is a sampling weight, SCHOOL the cluster. About 3% of the answers are
missing; one student answered nothing.

mood.csv: 400 adults answered three yes/no symptom questions (1 = no, 2 = yes) at three
occasions; two latent statuses (few, many symptoms). FEMALE raises the chance of starting with
many symptoms; STRESS1 and STRESS2 (stress before the second and third occasion, centred) raise
the chance of moving into, and lower the chance of leaving, the status with many symptoms."""
import math
import random


def choose(probabilities):
    u = random.random()
    for k, p in enumerate(probabilities):
        u -= p
        if u < 0:
            return k
    return len(probabilities) - 1


def softmax(logits):
    m = max(logits)
    e = [math.exp(x - m) for x in logits]
    return [x / sum(e) for x in e]


def answer(probabilities, missing=0.03):
    return "" if random.random() < missing else str(choose(probabilities) + 1)


def health():
    random.seed(20261215)
    # rho[item][class] = probabilities of the categories; class 0 never answers Q4 "yes".
    rho = [
        [[0.90, 0.10], [0.40, 0.60], [0.15, 0.85]],
        [[0.95, 0.05], [0.55, 0.45], [0.20, 0.80]],
        [[0.85, 0.15], [0.70, 0.30], [0.30, 0.70]],
        [[1.00, 0.00], [0.80, 0.20], [0.35, 0.65]],
        [[0.92, 0.08], [0.60, 0.40], [0.25, 0.75]],
        [[0.80, 0.15, 0.05], [0.35, 0.45, 0.20], [0.10, 0.30, 0.60]],
    ]
    school_effect = [random.gauss(0, 0.5) for _ in range(40)]
    rows = ["ID,SCHOOL,REGION,AGE,FEMALE,W,Q1,Q2,Q3,Q4,Q5,Q6"]
    for n in range(1, 601):
        school = (n - 1) % 40 + 1
        region = 1 if school <= 20 else 2
        age = round(random.uniform(-0.4, 0.4), 2)
        female = 1 if random.random() < 0.5 else 0
        shift = school_effect[school - 1]
        c = choose(softmax([0.0,
                            -0.4 + 2.0 * age + 0.3 * female + 0.4 * (region == 2) + shift,
                            -1.0 + 3.0 * age - 0.5 * female + shift]))
        answers = [answer(item[c]) for item in rho]
        if n == 17:
            answers = [""] * 6
        weight = round(random.uniform(0.5, 2.0) * (1.5 if region == 2 else 1.0), 3)
        rows.append(",".join(str(v) for v in [n, school, region, age, female, weight] + answers))
    with open("docs/examples/data/health.csv", "w") as f:
        f.write("\n".join(rows) + "\n")


def mood():
    random.seed(20261216)
    rho = [[0.85, 0.25], [0.80, 0.30], [0.90, 0.35]]  # P(answer "no") per item and status
    rows = ["ID,FEMALE,STRESS1,STRESS2,SAD1,SLEEP1,TIRED1,SAD2,SLEEP2,TIRED2,SAD3,SLEEP3,TIRED3"]
    for n in range(1, 401):
        female = 1 if random.random() < 0.5 else 0
        stress = [round(random.gauss(0, 1), 2), round(random.gauss(0, 1), 2)]
        s = 1 if random.random() < 1 / (1 + math.exp(-(-1.0 + 0.9 * female))) else 0
        answers = []
        for t in range(3):
            if t > 0:
                x = stress[t - 1]
                move = 1 / (1 + math.exp(-((-1.6 + 0.8 * x) if s == 0 else (-1.4 - 0.7 * x))))
                if random.random() < move:
                    s = 1 - s
            for item in rho:
                a = 1 if random.random() < item[s] else 2
                answers.append("" if random.random() < 0.02 else str(a))
        rows.append(",".join([str(n), str(female)] + [str(v) for v in stress] + answers))
    with open("docs/examples/data/mood.csv", "w") as f:
        f.write("\n".join(rows) + "\n")


health()
mood()
