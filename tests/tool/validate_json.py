"""Validates tdusb's JSON output against one of the schemas in docs/json.

    validate_json.py SCHEMA [--lines] < OUTPUT

OUTPUT is one JSON document, or with --lines one JSON object per line (watch).
Prints each violation and exits 1 when there is one.
"""
import json
import sys

import jsonschema


def main():
    schema_path = sys.argv[1]
    lines = "--lines" in sys.argv[2:]
    with open(schema_path, encoding="utf-8") as file:
        schema = json.load(file)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    text = sys.stdin.read()
    documents = [json.loads(line) for line in text.splitlines() if line.strip()] if lines else [json.loads(text)]
    if not documents:
        print("no JSON at all")
        return 1
    failures = 0
    for index, document in enumerate(documents):
        for error in validator.iter_errors(document):
            failures += 1
            place = "/".join(str(part) for part in error.absolute_path)
            print(f"document {index + 1}, at '{place}': {error.message}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
