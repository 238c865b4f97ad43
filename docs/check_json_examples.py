#!/usr/bin/env python3
"""Checks the tool's JSON objects that the guide shows against their schemas.

A fenced json block that follows a line `<!-- schema: path -->` (relative to
the guide) holds one JSON document, or one per line; each must be valid
against that schema. Needs Debian's python3-jsonschema (run with
/usr/bin/python3).
"""
import json
import re
import sys
from pathlib import Path

import jsonschema

TOP = Path(__file__).resolve().parent.parent
MARKER = re.compile(r"^<!-- schema: (\S+) -->$")


def documents(block):
    """The block as one document, or else as one document per line."""
    try:
        return [json.loads(block)]
    except json.JSONDecodeError:
        return [json.loads(line) for line in block.splitlines() if line.strip()]


def check(guide):
    lines = guide.read_text(encoding="utf-8").splitlines()
    problems, checked = [], 0
    for number, line in enumerate(lines):
        marker = MARKER.match(line)
        if not marker:
            continue
        schema_path = (guide.parent / marker.group(1)).resolve()
        if number + 1 >= len(lines) or lines[number + 1] != "```json":
            problems.append(f"{guide.name}:{number + 1}: no json block after the schema marker")
            continue
        end = lines.index("```", number + 2)
        block = "\n".join(lines[number + 2:end])
        schema = json.loads(schema_path.read_text(encoding="utf-8"))
        validator = jsonschema.validators.validator_for(schema)(schema)
        try:
            for document in documents(block):
                for error in validator.iter_errors(document):
                    problems.append(f"{guide.name}:{number + 3}: {schema_path.name}: {error.message}")
                checked += 1
        except json.JSONDecodeError as error:
            problems.append(f"{guide.name}:{number + 3}: not JSON: {error}")
    return problems, checked


def main():
    guide = TOP / "docs" / "guide.md"
    problems, checked = check(guide)
    for problem in problems:
        print(f"error: {problem}", file=sys.stderr)
    if not problems:
        print(f"{checked} JSON objects of the guide match their schemas")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
