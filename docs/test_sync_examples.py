#!/usr/bin/python3
"""Tests of sync_examples.py: blocks filled, stale and missing examples and
broken links found."""
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import sync_examples  # noqa: E402

EXAMPLE = "int main(void) { return 0; }\n"


class SyncExamples(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.top = Path(self.directory.name)
        (self.top / "example.c").write_text(EXAMPLE)
        self.guide = self.top / "guide.md"

    def tearDown(self):
        self.directory.cleanup()

    def run_sync(self, guide_text, check, allow_missing=False):
        self.guide.write_text(guide_text)
        return sync_examples.sync(self.guide, self.top, check, allow_missing)

    def test_blocks(self):
        cases = [
            # (guide, check, allow missing, problems, warnings, text afterwards)
            ("<!-- example: example.c -->\n\n```c\n```\n", False, False, 0, 0,
             "<!-- example: example.c -->\n\n```c\n" + EXAMPLE + "```\n"),
            ("<!-- example: example.c -->\n```c\nold\n```\n", True, False, 1, 0, None),
            ("<!-- example: example.c -->\n```c\n" + EXAMPLE + "```\n", True, False, 0, 0, None),
            ("<!-- example: missing.c -->\n```c\n```\n", True, False, 1, 0, None),
            ("<!-- example: missing.c -->\n```c\n```\n", True, True, 0, 1, None),
            ("<!-- example: example.c -->\ntext\n```c\n```\n", True, False, 1, 0, None),
            ("<!-- example: example.c -->\n```c\nnever closed\n", True, False, 1, 0, None),
            ("```c\nnot an example\n```\n", True, False, 0, 0, None),
            ("[the example](example.c), [a part](#part), [a site](https://example.org)\n", True, False, 0, 0, None),
            ("[gone](missing.md)\n", True, False, 1, 0, None),
            ("[gone](missing.md)\n", False, True, 0, 1, None),
            ("```md\n[in code](missing.md)\n```\n", True, False, 0, 0, None),
        ]
        for guide, check, allow_missing, problems, warnings, after in cases:
            with self.subTest(guide=guide, check=check, allow_missing=allow_missing):
                text, found_problems, found_warnings = self.run_sync(guide, check, allow_missing)
                self.assertEqual(len(found_problems), problems, found_problems)
                self.assertEqual(len(found_warnings), warnings, found_warnings)
                if after is not None:
                    self.assertEqual(text, after)

    def test_a_fence_inside_the_example_gets_a_longer_fence(self):
        (self.top / "example.md").write_text("```sh\nls\n```\n")
        text, problems, _ = self.run_sync("<!-- example: example.md -->\n```md\n```\n", False)
        self.assertEqual(problems, [])
        self.assertEqual(text, "<!-- example: example.md -->\n````md\n```sh\nls\n```\n````\n")
        # The rewritten block then checks clean.
        _, problems, _ = self.run_sync(text, True)
        self.assertEqual(problems, [])


if __name__ == "__main__":
    unittest.main()
