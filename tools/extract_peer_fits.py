#!/usr/bin/env python3
"""Writes the fit figures and estimates of reference cases as plain text for the tests.

Usage: tools/extract_peer_fits.py SHARED_PEERS_DIR OUT_DIR CASE...
Each CASE.json becomes OUT_DIR/CASE_fit.txt: one line per value or vector,
"name count v1 .. vn"; item-response rows are written class (or status) by class, categories
within; transitions row by row (from-status), one line per transition.
"""
import json
import sys


def fmt(v):
    return repr(float(v))


def main():
    src, out, cases = sys.argv[1], sys.argv[2], sys.argv[3:]
    for case in cases:
        d = json.load(open(f"{src}/{case}.json"))
        lines = [f"# made by tools/extract_peer_fits.py from {case}.json"]
        for key in ("loglik", "npar", "cells", "df_cells", "df", "loglik_saturated", "G2",
                    "AIC_G2", "BIC_G2", "CAIC_G2", "aBIC_G2", "entropy_raw",
                    "entropy_normalized"):
            if key in d["fit"]:
                lines.append(f"{key} 1 {fmt(d['fit'][key])}")
        est = d["estimates"]
        for fam in ("gamma", "delta"):
            if fam in est:
                lines.append(f"{fam} {len(est[fam])} " + " ".join(fmt(v) for v in est[fam]))
        for t, mat in enumerate(est.get("tau", []), start=1):
            flat = [v for row in mat for v in row]
            lines.append(f"tau{t} {len(flat)} " + " ".join(fmt(v) for v in flat))
        for item, rows in est["rho"].items():
            flat = [v for row in rows for v in row]
            lines.append(f"rho {len(flat)} " + " ".join(fmt(v) for v in flat))
        with open(f"{out}/{case}_fit.txt", "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
