"""Every relative link and #anchor in README.md and docs/*.md leads somewhere.

A link's file must exist beside the document that links it, and its anchor must be a heading
of the linked Markdown file, slugged as GitHub slugs headings. Links inside code are not
links; links with a scheme (http:, https:, mailto:) are left alone."""

import glob
import os
import re
import tempfile
import unittest

SOURCE_DIR = os.environ.get("NPC_SOURCE_DIR", ".")

FENCE = re.compile(r"^(```|~~~).*?^\1[ \t]*$", re.MULTILINE | re.DOTALL)
INLINE_CODE = re.compile(r"`[^`\n]*`")
LINK = re.compile(r"\]\(([^()\s]*(?:\([^()\s]*\)[^()\s]*)*)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^#{1,6}[ \t]+(.+?)[ \t]*#*[ \t]*$", re.MULTILINE)


def without_code(text):
    return INLINE_CODE.sub("", FENCE.sub("", text))


def slug(heading):
    """GitHub's anchor for a heading: lower case, punctuation dropped, spaces as hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading).replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text.lower())
    return text.replace(" ", "-")


def anchors(path):
    with open(path, encoding="utf-8") as f:
        text = FENCE.sub("", f.read())
    found, seen = set(), {}
    for match in HEADING.finditer(text):
        base = slug(match.group(1))
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def broken_links(paths):
    """One line per link of the given Markdown files that leads nowhere."""
    faults = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = without_code(f.read())
        for match in LINK.finditer(text):
            target = match.group(1)
            if not target or re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue
            file_part, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            where = f"{os.path.relpath(path, SOURCE_DIR)}: ({target})"
            if not os.path.exists(linked):
                faults.append(f"{where}: no file {os.path.relpath(linked, SOURCE_DIR)}")
            elif anchor and (not linked.endswith(".md") or anchor not in anchors(linked)):
                faults.append(f"{where}: no heading #{anchor} in {os.path.relpath(linked, SOURCE_DIR)}")
    return faults


def documents(root):
    return [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))


class DocLinksTest(unittest.TestCase):
    def test_every_link_of_the_documents_resolves(self):
        self.assertEqual(broken_links(documents(SOURCE_DIR)), [])

    def test_a_broken_link_is_named(self):
        # (the linking document's text, what the fault line must say; None: no fault)
        cases = [
            ("[a](other.md)", None),
            ("[a](other.md#a-heading-with-code-and-dots)", None),
            ("[a](#here)\n\n## Here", None),
            ("[a](#here-1)\n\n## Here\n\n## Here", None),
            ("[a](https://example.invalid/none)", None),
            ("`[a](missing.md)` and\n```\n[b](missing.md)\n```", None),
            ("[a](missing.md)", "no file missing.md"),
            ("[a](other.md#gone)", "no heading #gone in other.md"),
            ("[a](#nowhere)\n\n## Here", "no heading #nowhere"),
            ("[a](sub/)", "no file sub"),
        ]
        for text, expected in cases:
            with self.subTest(text), tempfile.TemporaryDirectory() as root:
                with open(os.path.join(root, "other.md"), "w", encoding="utf-8") as f:
                    f.write("# Other\n\n## A heading with `code` and dots...\n")
                page = os.path.join(root, "page.md")
                with open(page, "w", encoding="utf-8") as f:
                    f.write(text + "\n")
                faults = [fault.replace(os.path.relpath(root, SOURCE_DIR) + os.sep, "") for fault in broken_links([page])]
                if expected is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(expected, faults[0])


if __name__ == "__main__":
    unittest.main()
