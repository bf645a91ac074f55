#!/usr/bin/env python3
"""tools/include-rules on a tiny tree: each rule catches its include and lets the allowed ones
pass, circles are found wherever they are, and the allowance file fails when an entry is stale."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "include-rules")


def includes(*paths):
    return "".join(f'#include "{p}"\n' for p in paths)


# path -> text; every include that breaks no rule is one a real tree needs to keep.
TREE = {
    # The floor below the library: the host and the library may take from it, it from neither.
    "platform/pages.h": includes("core/simd/lanes.h"),
    "core/errors/error.h": "",
    "core/simd/lanes.h": includes("core/errors/error.h"),
    "core/storage/alloc.h": includes("core/numerics/matrix.h"),
    "core/numerics/matrix.h": includes("core/storage/dyn.h"),
    "core/storage/dyn.h": "#include <vector>\n" + includes("missing/generated.h"),
    "core/model/param.h": includes("core/numerics/matrix.h"),
    "core/model/load.cpp": includes("core/model/param.h", "core/estimation/em_internal.h"),
    "core/estimation/em_internal.h": includes("core/model/param.h"),
    "core/estimation/em.cpp": includes("core/estimation/em_internal.h", "core/model/param.h",
                                       "core/estimation/stderr/internal.h",
                                       "core/estimation/steps.h"),
    # A header that declares in `detail` is its folder's own; one that only names detail, or
    # mentions it in a comment, is not.
    "core/estimation/steps.h": "namespace zoq::estimation::detail {\nint step();\n}\n",
    "core/estimation/public.h": "// namespace detail { was here\n"
                                "inline int f() { return detail::g(); }\n",
    # The M-steps take from the E-step's pass and the workspace; those take nothing of them.
    "core/estimation/mstep/update.h": includes("core/estimation/pass/sink.h",
                                               "core/estimation/limits.h"),
    # What the M-steps include on the estimation's own floor stands below them, its source too.
    "core/estimation/limits.h": "",
    "core/estimation/limits.cpp": includes("core/estimation/limits.h",
                                           "core/estimation/mstep/update.h"),
    "core/estimation/pass/sink.h": "",
    "core/estimation/pass/sink.cpp": includes("core/estimation/pass/sink.h",
                                              "core/estimation/mstep/update.h"),
    "core/estimation/workspace/workspace.h": includes("core/estimation/pass/sink.h",
                                                      "core/estimation/mstep/update.h"),
    # Nor through a header of their own floor that gathers the M-steps' declarations, however
    # far down the chain; a header there that reaches none of them they may take.
    "core/estimation/fit.h": includes("core/estimation/fit_parts.h"),
    "core/estimation/fit_parts.h": includes("core/estimation/mstep/update.h"),
    "core/estimation/floor.h": "",
    "core/estimation/pass/dispatch.cpp": includes("core/estimation/floor.h",
                                                  "core/estimation/pass/kernels.h"),
    "core/estimation/pass/kernels.h": includes("core/estimation/pass/sink.h",
                                               "core/estimation/fit.h"),
    "core/estimation/stderr/internal.h": "",
    # Names relative to the includer's folder: its own private header, and its parent's.
    "core/estimation/stderr/drivers.cpp": includes("internal.h", "../em_internal.h"),
    "core/api/zoqcore.h": "",
    "core/api/driver.cpp": includes("core/estimation/em_internal.h", "core/augmentation/augment.h",
                                    "core/estimation/steps.h", "core/estimation/public.h"),
    "core/augmentation/augment.h": includes("core/api/zoqcore.h", "core/estimation/em_internal.h"),
    "procedures/common/host_api.h": "",
    "procedures/zab/zab.h": includes("procedures/common/host_api.h", "core/api/zoqcore.h"),
    "procedures/zab/zab.cpp": includes("procedures/zab/zab.h", "host/table.h"),
    # Of the library the procedures take its C interface and the folding of rows, nothing else.
    "procedures/zab/zab_data.cpp": includes("core/storage/key_patterns.h", "core/model/param.h",
                                            "core/api/zoqcore.h"),
    "core/storage/key_patterns.h": "",
    "host/table.h": includes("core/api/zoqcore.h", "procedures/common/host_api.h",
                             "core/storage/dyn.h", "procedures/zab/zab.h"),
    "host/main.cpp": '// #include "core/storage/dyn.h"\n/* #include "core/model/param.h" */\n'
                     + includes("host/table.h", "platform/pages.h"),
    "bench/util.h": "",
    "bench/em_main.cpp": includes("bench/util.h", "core/estimation/em_internal.h", "host/table.h",
                                  "tests/estimation/simulate.h"),
    "tests/estimation/simulate.h": includes("bench/util.h"),
    "tests/estimation/em_test.cpp": includes("tests/estimation/simulate.h", "host/table.h",
                                             "core/estimation/stderr/internal.h"),
}

# Circles, in the product and in the tests alike, and a file that includes itself.
CIRCLES = {
    "core/model/param_checks.h": includes("core/model/param_checks_detail.h"),
    "core/model/param_checks_detail.h": includes("core/model/param_checks.h"),
    "tests/a.h": includes("tests/b.h"),
    "tests/b.h": includes("tests/c.h"),
    "tests/c.h": includes("tests/a.h"),
    "tests/self.h": includes("tests/self.h"),
}

PRIVATE = "which reaches another folder's private header"
DETAIL = "which reaches a header of another folder that declares in `detail`"
HOST = "which takes from outside the host more than the two interfaces"
# In the order of the walk: platform, core, procedures, host, bench, tests, each folder's files
# first.
OFFENCES = [
    "platform/pages.h:1: includes core/simd/lanes.h, which climbs a floor",
    f"core/api/driver.cpp:1: includes core/estimation/em_internal.h, {PRIVATE}",
    f"core/api/driver.cpp:3: includes core/estimation/steps.h, {DETAIL}",
    f"core/augmentation/augment.h:2: includes core/estimation/em_internal.h, {PRIVATE}",
    f"core/estimation/em.cpp:3: includes core/estimation/stderr/internal.h, {PRIVATE}",
    "core/estimation/limits.cpp:2: includes core/estimation/mstep/update.h, which reaches the "
    "M-steps from what they include on the estimation's floor",
    "core/estimation/pass/kernels.h:2: includes core/estimation/fit.h, which reaches the "
    "M-steps from the E-step's pass or the workspace",
    "core/estimation/pass/sink.cpp:2: includes core/estimation/mstep/update.h, which reaches the "
    "M-steps from the E-step's pass or the workspace",
    f"core/estimation/stderr/drivers.cpp:2: includes core/estimation/em_internal.h, {PRIVATE}",
    "core/estimation/workspace/workspace.h:2: includes core/estimation/mstep/update.h, which "
    "reaches the M-steps from the E-step's pass or the workspace",
    "core/model/load.cpp:2: includes core/estimation/em_internal.h, which climbs a floor and "
    "reaches another folder's private header",
    "core/storage/alloc.h:1: includes core/numerics/matrix.h, which climbs a floor",
    "procedures/zab/zab.cpp:2: includes host/table.h, which climbs a floor",
    "procedures/zab/zab_data.cpp:2: includes core/model/param.h, which takes from the library "
    "more than the procedures may",
    f"host/table.h:3: includes core/storage/dyn.h, {HOST}",
    f"host/table.h:4: includes procedures/zab/zab.h, {HOST}",
    "bench/em_main.cpp:4: includes tests/estimation/simulate.h, which climbs a floor",
]
CIRCLE_LINES = [
    "include cycle among: core/model/param_checks.h, core/model/param_checks_detail.h",
    "include cycle among: tests/a.h, tests/b.h, tests/c.h",
    "include cycle among: tests/self.h",
]

ALL_ALLOWED = """# every offending include of the tree
platform/pages.h -> core/simd/lanes.h
core/api/driver.cpp -> core/estimation/em_internal.h
core/api/driver.cpp -> core/estimation/steps.h
core/augmentation/augment.h -> core/estimation/em_internal.h
core/estimation/em.cpp -> core/estimation/stderr/internal.h
core/estimation/limits.cpp -> core/estimation/mstep/update.h
core/estimation/pass/kernels.h -> core/estimation/fit.h
core/estimation/pass/sink.cpp -> core/estimation/mstep/update.h
core/estimation/stderr/drivers.cpp -> core/estimation/em_internal.h
core/estimation/workspace/workspace.h -> core/estimation/mstep/update.h
core/model/load.cpp -> core/estimation/em_internal.h
core/storage/alloc.h -> core/numerics/matrix.h
procedures/zab/zab.cpp -> host/table.h
procedures/zab/zab_data.cpp -> core/model/param.h
host/table.h -> core/storage/dyn.h  # until the host stops taking it
host/table.h -> procedures/zab/zab.h
bench/em_main.cpp -> tests/estimation/simulate.h
"""
ALLOWED_LISTING = [f"allowed for now ({len(OFFENCES)}):"] + ["  " + line for line in OFFENCES]

# (name, trees, allowance text or None, expected exit status, expected output lines)
CASES = [
    ("every rule fires", [TREE, CIRCLES], None, 1, OFFENCES + CIRCLE_LINES),
    ("allowed includes pass", [TREE], ALL_ALLOWED, 0, ALLOWED_LISTING),
    ("a circle cannot be allowed", [TREE, CIRCLES], ALL_ALLOWED, 1,
     CIRCLE_LINES + ALLOWED_LISTING),
    ("a stale entry fails", [TREE], ALL_ALLOWED + "host/main.cpp -> host/table.h\n", 1,
     ["stale allowance (no longer offends, drop it): host/main.cpp -> host/table.h"]
     + ALLOWED_LISTING),
    ("a malformed entry is a usage error", [TREE], "host/table.h core/storage/dyn.h\n", 2, []),
]


class IncludeRulesTest(unittest.TestCase):
    def test_cases(self):
        for name, trees, allowance, status, lines in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for tree in trees:
                    for path, text in tree.items():
                        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                            f.write(text)
                args = [sys.executable, TOOL, "--root", root]
                if allowance is not None:
                    allow = os.path.join(root, "allow")
                    with open(allow, "w", encoding="utf-8") as f:
                        f.write(allowance)
                    args += ["--allow", allow]
                run = subprocess.run(args, capture_output=True, text=True, check=False)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                self.assertEqual(run.stdout.splitlines(), lines)


if __name__ == "__main__":
    unittest.main()
