"""scripts/run takes the key from OPENAI_API_KEY or a prompt, never from or onto a command line.

The script runs in a copy of the tree where scripts/install-deps, cmake and build/npc-recall
are stand-ins that record their arguments and whether the key is in their environment."""

import os
import pty
import shutil
import subprocess
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("NPC_SOURCE_DIR", ".")
KEY = "sk-run-script-key-7373"

RECORDER = """#!/usr/bin/env bash
{{ printf '%s' "$(basename "$0")"; for a in "$@"; do printf ' [%s]' "$a"; done
   printf ' key=%s\\n' "${{OPENAI_API_KEY-unset}}"; }} >> {log}
"""


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="npc-recall-run-")
        self.log = os.path.join(self.root, "calls.txt")
        os.makedirs(os.path.join(self.root, "scripts"))
        os.makedirs(os.path.join(self.root, "build"))
        os.makedirs(os.path.join(self.root, "bin"))
        shutil.copy(os.path.join(SOURCE_DIR, "scripts", "run"), os.path.join(self.root, "scripts", "run"))
        for stand_in in ("scripts/install-deps", "bin/cmake", "build/npc-recall"):
            path = os.path.join(self.root, stand_in)
            with open(path, "w") as f:
                f.write(RECORDER.format(log=self.log))
            os.chmod(path, 0o755)
        self.env = dict(os.environ, PATH=os.path.join(self.root, "bin") + os.pathsep + os.environ["PATH"])
        self.env.pop("OPENAI_API_KEY", None)

    def tearDown(self):
        shutil.rmtree(self.root)

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def run_script(self, *args, env=None):
        return subprocess.run([os.path.join(self.root, "scripts", "run"), *args], env=env or self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)

    def assert_key_only_in_the_services_environment(self):
        calls = self.calls()
        self.assertEqual(len(calls), 4, calls)  # install-deps, cmake twice, the service
        for call in calls[:3]:
            self.assertTrue(call.endswith(" key=unset"), call)
        self.assertEqual(calls[3], "npc-recall key=" + KEY)
        for call in calls:
            self.assertNotIn(KEY, call.rsplit(" key=", 1)[0])

    def test_the_key_from_the_environment_reaches_only_the_service(self):
        result = self.run_script(env=dict(self.env, OPENAI_API_KEY=KEY))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_key_only_in_the_services_environment()

    def test_the_key_typed_at_the_prompt_reaches_only_the_service(self):
        leader, follower = pty.openpty()
        process = subprocess.Popen([os.path.join(self.root, "scripts", "run")], env=self.env, stdin=follower,
                                   stdout=subprocess.DEVNULL, stderr=follower)
        os.close(follower)
        typed = b""
        deadline = time.monotonic() + 30
        while b"OpenAI API key: " not in typed and time.monotonic() < deadline:
            typed += os.read(leader, 1024)
        os.write(leader, KEY.encode() + b"\n")
        self.assertEqual(process.wait(timeout=60), 0)
        try:
            while True:
                typed += os.read(leader, 1024)
        except OSError:  # the terminal closed with the script
            pass
        os.close(leader)
        self.assertNotIn(KEY.encode(), typed)  # not echoed
        self.assert_key_only_in_the_services_environment()

    def test_help_says_what_it_does_and_runs_nothing(self):
        result = self.run_script("--help", env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("usage: scripts/run"), result.stdout)
        self.assertIn("OPENAI_API_KEY", result.stdout)
        self.assertEqual(self.calls(), [])

    def test_refusals_run_nothing(self):
        cases = [
            ("a key as an argument", [KEY], self.env, "takes no arguments"),
            ("no key and no terminal", [], self.env, "no OpenAI API key"),
            ("an empty key and no terminal", [], dict(self.env, OPENAI_API_KEY=""), "no OpenAI API key"),
        ]
        for name, args, env, message in cases:
            with self.subTest(name):
                result = self.run_script(*args, env=env)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
                self.assertNotIn(KEY, result.stderr)
                self.assertEqual(self.calls(), [])


if __name__ == "__main__":
    unittest.main()
