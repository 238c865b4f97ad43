#!/usr/bin/python3
"""Keeps the code examples quoted in the guide equal to their files.

Every fenced code block that follows a line

    <!-- example: path/from/the/top/of/the/repository -->

(blank lines between them allowed) holds that file's whole content.

    docs/sync_examples.py            rewrites each such block from its file
    docs/sync_examples.py --check    changes nothing; fails when a block
                                     differs from its file or a file is missing

Both modes also fail on a link to a file of the repository that does not
exist. With DOCS_ALLOW_MISSING=1 in the environment, a missing example or
link target is only a warning (an example's block is left as it is). Other
Markdown files can be given as arguments; the default is docs/guide.md.
"""
import argparse
import os
import re
import sys
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
MARKER = re.compile(r"^<!--\s*example:\s*(\S+)\s*-->\s*$")
FENCE = re.compile(r"^(`{3,}|~{3,})(.*)$")
LINK = re.compile(r"\]\(([^)\s]+)\)")


class GuideError(Exception):
    pass


def find_block(lines, start):
    """Returns (open, close) line indexes of the fenced block at or after
    `start`, where only blank lines may come first."""
    index = start
    while index < len(lines) and not lines[index].strip():
        index += 1
    opening = FENCE.match(lines[index]) if index < len(lines) else None
    if not opening:
        raise GuideError(f"line {start}: the example marker is not followed by a fenced code block")
    fence = opening.group(1)
    for close in range(index + 1, len(lines)):
        if lines[close].rstrip() == fence:
            return index, close
    raise GuideError(f"line {index + 1}: the code block is never closed")


def fence_for(content, fence):
    """A fence longer than any run of the fence character inside the content."""
    runs = re.findall(re.escape(fence[0]) + "{3,}", content)
    longest = max((len(run) for run in runs), default=0)
    return fence[0] * max(len(fence), longest + 1)


def missing_links(path, text):
    """Relative links outside code blocks whose files do not exist."""
    missing, fence = [], None
    for number, line in enumerate(text.splitlines(), 1):
        opening = FENCE.match(line.strip())
        if opening and (fence is None or line.strip() == fence):
            fence = opening.group(1) if fence is None else None
            continue
        if fence is not None:
            continue
        for target in LINK.findall(line):
            if target.startswith("#") or re.match(r"^[a-z]+:", target):
                continue
            if not (path.parent / target.split("#")[0]).exists():
                missing.append(f"{path.name}:{number}: the link target {target} does not exist")
    return missing


def sync(path, top, check, allow_missing):
    """Returns (new text, problems, warnings) for one Markdown file whose
    example paths are relative to `top`."""
    lines = path.read_text(encoding="utf-8").splitlines(keepends=True)
    result, problems, warnings = [], [], []
    index = 0
    while index < len(lines):
        line = lines[index]
        result.append(line)
        marker = MARKER.match(line.strip())
        index += 1
        if not marker:
            continue
        where = f"{path.name}:{index}"
        try:
            opening, closing = find_block(lines, index)
        except GuideError as error:
            problems.append(f"{path.name}: {error}")
            continue
        result.extend(lines[index:opening])
        source = top / marker.group(1)
        if not source.is_file():
            message = f"{where}: {marker.group(1)} does not exist"
            (warnings if allow_missing else problems).append(message)
            result.extend(lines[opening : closing + 1])
            index = closing + 1
            continue
        content = source.read_text(encoding="utf-8")
        if not content.endswith("\n"):
            content += "\n"
        quoted = "".join(lines[opening + 1 : closing])
        if quoted != content:
            if check:
                problems.append(f"{where}: the block differs from {marker.group(1)} (run docs/sync_examples.py)")
        fence_match = FENCE.match(lines[opening])
        fence = fence_for(content, fence_match.group(1))
        result.append(fence + fence_match.group(2).rstrip() + "\n")
        result.append(content)
        result.append(fence + "\n")
        index = closing + 1
    text = "".join(result)
    (warnings if allow_missing else problems).extend(missing_links(path, text))
    return text, problems, warnings


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="change nothing; fail on a stale or missing example")
    parser.add_argument("files", nargs="*", type=Path, help="Markdown files (default: docs/guide.md)")
    options = parser.parse_args()
    allow_missing = os.environ.get("DOCS_ALLOW_MISSING") == "1"
    files = [file.resolve() for file in options.files] or [TOP / "docs" / "guide.md"]

    failed = False
    for path in files:
        text, problems, warnings = sync(path, TOP, options.check, allow_missing)
        for warning in warnings:
            print(f"warning: {warning}", file=sys.stderr)
        for problem in problems:
            print(f"error: {problem}", file=sys.stderr)
        failed = failed or bool(problems)
        if not options.check and not problems and text != path.read_text(encoding="utf-8"):
            path.write_text(text, encoding="utf-8")
            print(f"updated {path}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
