#!/usr/bin/env python3
"""Writes the fit statistics of reference cases as plain text for the tests (their data and
estimates are in tests/data/peers, made by tools/peers_to_text.py).

Usage: tools/extract_peer_fits.py SHARED_PEERS_DIR OUT_DIR CASE...
Each CASE.json becomes OUT_DIR/CASE_fit.txt, one line per figure: "name 1 value".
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
        with open(f"{out}/{case}_fit.txt", "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
