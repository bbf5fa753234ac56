#!/usr/bin/python3
"""Validates API documents against the published schemas, without network.

Usage: validate_api_docs.py KIND FILE...
KIND is "listing" or "declaration" (Swagger 1.2), "swagger2" or "openapi3".
The schemas come from Debian's openapi-specification package; every 1.2
schema file is loaded into the resolver's store so references stay local.
"""
import json
import os
import sys

import jsonschema

SCHEMAS = "/usr/share/openapi-specification/schemas"


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def validator_for(kind):
    if kind in ("listing", "declaration"):
        folder = os.path.join(SCHEMAS, "v1.2")
        store = {}
        for name in os.listdir(folder):
            if name.endswith(".json"):
                schema = load(os.path.join(folder, name))
                store[schema["id"].rstrip("#")] = schema
                store[schema["id"]] = schema
        name = "resourceListing.json" if kind == "listing" else "apiDeclaration.json"
        schema = load(os.path.join(folder, name))
    else:
        folder = "v2.0" if kind == "swagger2" else "v3.0"
        schema = load(os.path.join(SCHEMAS, folder, "schema.json"))
        store = {schema["id"].rstrip("#"): schema, schema["id"]: schema}
    resolver = jsonschema.RefResolver.from_schema(schema, store=store)
    # Any reference outside the store fails instead of going to the network.
    resolver.resolve_remote = lambda uri: (_ for _ in ()).throw(
        jsonschema.RefResolutionError("no network: " + uri))
    return jsonschema.Draft4Validator(schema, resolver=resolver)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    validator = validator_for(sys.argv[1])
    failed = False
    for path in sys.argv[2:]:
        errors = sorted(validator.iter_errors(load(path)), key=lambda e: list(e.path))
        for error in errors[:10]:
            failed = True
            print("%s: %s at %s" % (path, error.message, "/".join(map(str, error.path))))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
