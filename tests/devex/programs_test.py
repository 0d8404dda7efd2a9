"""The installed programs answer --help and --version as the service does: the usage on standard
output and status 0, one version line, and nothing started."""

import os
import re
import subprocess
import tempfile
import unittest

PROGRAMS = {
    "npc-recall": os.environ.get("NPC_RECALL_BINARY"),
    "npc-recall-admin": os.environ.get("NPC_ADMIN_BINARY"),
    "npc-recall-fake-llm": os.environ.get("NPC_FAKE_LLM_BINARY"),
}


class ProgramsTest(unittest.TestCase):
    def run_program(self, binary, option):
        with tempfile.TemporaryDirectory(prefix="npc-recall-programs-") as work:
            result = subprocess.run([binary, option], cwd=work, capture_output=True, text=True, timeout=30,
                                    stdin=subprocess.DEVNULL)
            self.assertEqual(os.listdir(work), [], "nothing is made in the working directory")
        return result

    def test_help_and_version(self):
        for name, binary in PROGRAMS.items():
            self.assertTrue(binary, f"the test needs the path of {name}")
            with self.subTest(program=name, option="--help"):
                result = self.run_program(binary, "--help")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith("usage: " + name), result.stdout)
                self.assertEqual(result.stderr, "")
            with self.subTest(program=name, option="--version"):
                result = self.run_program(binary, "--version")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertRegex(result.stdout, "^" + re.escape(name) + r" [0-9]+\.[0-9]+\.[0-9]+\n$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
