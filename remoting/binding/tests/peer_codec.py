#!/usr/bin/python3
"""Reads every DIR/*.in with the outside library of FORMAT and writes what it
read back with the same library to the matching DIR/*.out.

Usage: peer_codec.py json|yaml|msgpack|yaml-texts DIR
yaml-texts reads YAML whose names and scalars must all read as texts and
writes what it read as JSON.
Exits non-zero (naming the file) when a file does not parse.
"""
import json
import os
import sys

import msgpack
import yaml


def echo_json(data):
    text = data.decode("utf-8")
    return json.dumps(json.loads(text)).encode("utf-8")


def echo_yaml(data):
    # No line folding: PyYAML folds double-quoted texts indented beyond its
    # width into a form that does not read back ("\\" lines).
    obj = yaml.safe_load(data.decode("utf-8"))
    return yaml.safe_dump(obj, width=1 << 20).encode("utf-8")


def echo_msgpack(data):
    obj = msgpack.unpackb(data, raw=False, strict_map_key=False)
    return msgpack.packb(obj, use_bin_type=True)


def yaml_texts(data):
    obj = yaml.safe_load(data.decode("utf-8"))
    pending = [obj]
    while pending:
        node = pending.pop()
        if isinstance(node, dict):
            for key, value in node.items():
                if not isinstance(key, str):
                    raise ValueError("name read as %r" % (key,))
                pending.append(value)
        elif isinstance(node, list):
            pending.extend(node)
        elif not isinstance(node, str):
            raise ValueError("text read as %r" % (node,))
    return json.dumps(obj).encode("utf-8")


ECHO = {"json": echo_json, "yaml": echo_yaml, "msgpack": echo_msgpack,
        "yaml-texts": yaml_texts}


def main():
    fmt, folder = sys.argv[1], sys.argv[2]
    echo = ECHO[fmt]
    names = sorted(n for n in os.listdir(folder) if n.endswith(".in"))
    for name in names:
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            data = f.read()
        try:
            out = echo(data)
        except Exception as e:  # noqa: BLE001 - report any parser failure
            print(f"{name}: {type(e).__name__}: {e}", file=sys.stderr)
            return 1
        with open(path[:-3] + ".out", "wb") as f:
            f.write(out)
    print(f"{len(names)} {fmt} files echoed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
