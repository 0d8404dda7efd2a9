"""The client examples in examples/ run a whole conversation against the service and the
offline stand-in, and the service remembers every line they sent, replies included."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SOURCE_DIR = os.environ.get("NPC_SOURCE_DIR", ".")
EXAMPLES = {
    "python": [sys.executable, os.path.join(SOURCE_DIR, "examples", "python", "first_conversation.py")],
    "javascript": [os.environ.get("NPC_NODE") or "node",
                   os.path.join(SOURCE_DIR, "examples", "javascript", "first_conversation.mjs")],
}
LINES = [
    "I lost my grandfather's sword in the marsh.",
    "Do you remember my grandfather?",
    "Can you forge me a new blade before the raid?",
    "What did I lose in the marsh?",
    "Will you walk me to the marsh at dawn?",
]


class ExamplesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = harness.RunningService().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)

    def run_example(self, language, player, *extra):
        command = EXAMPLES[language] + ["--url", harness.BASE_URL, "--player", player, "--npc", "brom", *extra]
        result = subprocess.run(command, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def test_each_example_holds_a_conversation_the_service_remembers(self):
        for language in EXAMPLES:
            with self.subTest(language=language):
                player = "player-" + language
                output = self.run_example(language, player, "--model", "llama")
                replies = [line.split(":", 1)[1].strip() for line in output.splitlines() if line.startswith("npc:")]
                self.assertEqual(len(replies), 3, output)  # the last one streamed
                # The preview recalls the line saved just before it (both print the list alike).
                self.assertIn('recalling ["' + LINES[0] + '"]', output)

                page = harness.request("GET", f"/api/pairs/{player}/brom/memories").json()
                stored = [(m["metadata"]["speaker"], m["page_content"]) for m in reversed(page["memories"])]
                self.assertEqual(stored, [("player", LINES[0]), ("player", LINES[1]),
                                          ("player", LINES[2]), ("npc", replies[0]),
                                          ("player", LINES[3]), ("npc", replies[1]),
                                          ("player", LINES[4]), ("npc", replies[2])])
                # The inspector link carries the ids in the query, which works for any id.
                self.assertIn(f"{harness.BASE_URL}/pair?player_id={player}&npc_id=brom", output.splitlines()[-1])

    def test_help_and_a_bad_model_end_before_anything_is_saved(self):
        cases = [  # (arguments, exit status, what the output holds)
            (["--help"], 0, "usage:"),
            (["--model", "gpt-7"], 2, "--model"),
        ]
        for language in EXAMPLES:
            for extra, status, shown in cases:
                with self.subTest(language=language, arguments=extra):
                    player = "refused-" + language
                    command = EXAMPLES[language] + ["--url", harness.BASE_URL, "--player", player, *extra]
                    result = subprocess.run(command, capture_output=True, text=True, timeout=60)
                    self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                    self.assertIn(shown, result.stdout + result.stderr)
                    self.assertNotIn("    at ", result.stderr)  # no stack trace
                    page = harness.request("GET", "/api/pairs?q=" + player).json()
                    self.assertEqual(page["pairs"], [], "nothing was saved")

    def test_an_unreachable_service_is_reported_not_raised(self):
        for language in EXAMPLES:
            with self.subTest(language=language):
                command = EXAMPLES[language] + ["--url", "http://127.0.0.1:9"]
                result = subprocess.run(command, capture_output=True, text=True, timeout=60)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("cannot reach http://127.0.0.1:9", result.stdout + result.stderr)
                self.assertNotIn("Traceback", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
