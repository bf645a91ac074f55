#!/usr/bin/env python3
"""tools/long-functions on tiny trees: each rule fires where it should and stays silent where
the code is allowed, and the allowance file fails when an entry is stale or outgrown."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "long-functions")


def body(lines):
    """A function of exactly `lines` lines."""
    return "int f() {\n" + "  g();\n" * (lines - 2) + "}\n"


VECTOR_FORMS = """typedef double v4 __attribute__((vector_size(32)));
#include <immintrin.h>
#include "x86intrin.h"
__attribute__((target("avx2"))) void wide();
[[gnu::target_clones("avx2", "default")]] void cloned();
const bool has = __builtin_cpu_supports("avx2");
void init() { __builtin_cpu_init(); }
typedef int v8 __attribute__((__vector_size__ (32)));
"""

QUIET = """// vector_size(32), #include <immintrin.h>, target("avx2") and
/* __builtin_cpu_supports and
#pragma omp parallel */ int vector_sized = 0;  // names that only look alike
#pragma omp for
"""

# The tree every case runs on: path -> text.
TREE = {
    "core/numerics/case_plan.h": "#pragma omp parallel num_threads(2)\n{}\n",
    "core/api/start_tracks.cpp": "#pragma omp parallel\n{}\n",
    "core/estimation/loop.cpp": "void a() {\n#pragma omp parallel for\n}\n"
                                "void b() {\n  #  pragma  omp parallel\n}\n",
    "core/simd/lanes.h": VECTOR_FORMS,
    "procedures/zab/wide.cpp": VECTOR_FORMS,
    "host/quiet.cpp": QUIET,
    "bench/wide.cpp": VECTOR_FORMS,  # outside the trees that keep vector code in core/simd/
    "host/long.cpp": body(121),
    "host/bounded.cpp": body(120),
    "core/long_file.h": "\n" * 801,
    "core/bounded_file.h": "\n" * 800,
}

# In the order of the walk: core, procedures, host, each folder's files before its folders.
OFFENCES = [
    "core/long_file.h: file of 801 lines",
    "core/estimation/loop.cpp:2: parallel region outside the case plan",
    "core/estimation/loop.cpp:5: parallel region outside the case plan",
    "procedures/zab/wide.cpp:1: vector code outside core/simd/: vector_size",
    "procedures/zab/wide.cpp:2: vector code outside core/simd/: #include <immintrin.h>",
    'procedures/zab/wide.cpp:3: vector code outside core/simd/: #include "x86intrin.h"',
    "procedures/zab/wide.cpp:4: vector code outside core/simd/: target",
    "procedures/zab/wide.cpp:5: vector code outside core/simd/: target_clones",
    "procedures/zab/wide.cpp:6: vector code outside core/simd/: __builtin_cpu_supports",
    "procedures/zab/wide.cpp:7: vector code outside core/simd/: __builtin_cpu_init",
    "procedures/zab/wide.cpp:8: vector code outside core/simd/: __vector_size__",
    "host/long.cpp:1: f, 121 lines",
]

ALL_ALLOWED = """# every offence of the tree
core/estimation/loop.cpp parallel
core/long_file.h 801
host/long.cpp:f 121
procedures/zab/wide.cpp vector
"""
ALLOWED_LISTING = [
    "allowed for now (4):",
    "  core/long_file.h: file of 801 lines",
    "  core/estimation/loop.cpp: parallel, 2 places",
    "  procedures/zab/wide.cpp: vector, 8 places",
    "  host/long.cpp:1: f, 121 lines",
]

# (name, allowance text or None, extra directories, expected exit status, expected output lines)
CASES = [
    ("every rule fires", None, [], 1, OFFENCES),
    ("allowed offences pass", ALL_ALLOWED, [], 0, ALLOWED_LISTING),
    ("a stale entry fails", ALL_ALLOWED + "host/bounded.cpp:f\ncore/simd/lanes.h vector\n", [], 1,
     ["stale allowance (no longer offends, drop it): host/bounded.cpp:f",
      "stale allowance (no longer offends, drop it): core/simd/lanes.h vector"] + ALLOWED_LISTING),
    ("an outgrown function fails", ALL_ALLOWED.replace("f 121", "f 120"), [], 1,
     ["host/long.cpp:1: f, 121 lines: grown past its allowance of 120"] + ALLOWED_LISTING),
    ("vector code outside the three trees is not checked", "procedures/zab/wide.cpp vector\n",
     ["bench"], 0, ["allowed for now (1):", "  procedures/zab/wide.cpp: vector, 8 places"]),
    ("a malformed entry is a usage error", "host/long.cpp:f many\n", [], 2, []),
]


class LongFunctionsTest(unittest.TestCase):
    def test_cases(self):
        with tempfile.TemporaryDirectory() as root:
            for path, text in TREE.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text)
            allow = os.path.join(root, "allow")
            for name, allowance, extra, status, lines in CASES:
                with self.subTest(name):
                    args = [sys.executable, TOOL, "--root", root]
                    if allowance is not None:
                        with open(allow, "w", encoding="utf-8") as f:
                            f.write(allowance)
                        args += ["--allow", allow]
                    if extra:
                        args += [os.path.join(root, d) for d in ["procedures"] + extra]
                    run = subprocess.run(args, capture_output=True, text=True, check=False)
                    self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                    self.assertEqual(run.stdout.splitlines(), lines)


if __name__ == "__main__":
    unittest.main()
