"""The include check passes on the tree, and fails on a copy of it with one fault planted.

Each planted case edits a copy of src/ and docs/ARCHITECTURE.md and expects the check to name
the fault; the real tree must pass as it stands."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("NPC_SOURCE_DIR", ".")
CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "include_check.py")


def run_check(source_dir):
    result = subprocess.run([sys.executable, CHECK, source_dir], capture_output=True, text=True)
    return result.returncode, result.stdout


def append(path, text):
    with open(path, "a", encoding="utf-8") as f:
        f.write(text)


class IncludeCheckTest(unittest.TestCase):
    def test_the_tree_matches_its_table(self):
        status, out = run_check(SOURCE_DIR)
        self.assertEqual(status, 0, out)

    def test_a_planted_fault_is_named(self):
        # (what is planted, a line the check must print)
        cases = [
            ("an upward include",
             lambda root: append(os.path.join(root, "src/text/prompts.cpp"), '\n#include "log/log.hpp"\n'),
             'src/text/prompts.cpp:'),
            ("a store interface including its backend",
             lambda root: append(os.path.join(root, "src/clients/store/vector_store.cpp"),
                                 '\n#include "clients/store/sqlite/sqlite_db.hpp"\n'),
             'includes "clients/store/sqlite/sqlite_db.hpp"'),
            ("a table entry pointing upwards",
             lambda root: self._set_cell(root, "src/text/", "routes"),
             "src/text/ may include 'routes', which the drawing puts on its own layer or above it"),
            ("a folder without a row",
             lambda root: self._new_folder(root, "src/extras"),
             "src/extras/ has no row"),
        ]
        for name, plant, expected in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="npc-include-check-") as root:
                shutil.copytree(os.path.join(SOURCE_DIR, "src"), os.path.join(root, "src"))
                shutil.copytree(os.path.join(SOURCE_DIR, "docs"), os.path.join(root, "docs"))
                plant(root)
                status, out = run_check(root)
                self.assertEqual(status, 1, out)
                self.assertIn(expected, out)

    @staticmethod
    def _set_cell(root, folder, cell):
        path = os.path.join(root, "docs/ARCHITECTURE.md")
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        for i, line in enumerate(lines):
            if line.startswith(f"| `{folder}`"):
                cells = line.strip("|").split("|")
                lines[i] = "|" + "|".join(cells[:3] + [f" {cell} "]) + "|"
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))

    @staticmethod
    def _new_folder(root, folder):
        os.makedirs(os.path.join(root, folder))
        append(os.path.join(root, folder, "extra.cpp"), '#include "text/json.hpp"\n')


if __name__ == "__main__":
    unittest.main()
