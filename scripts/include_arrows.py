#!/usr/bin/env python3
"""Include arrows between the sub-folders of one top folder.

    scripts/include_arrows.py kClient
    scripts/include_arrows.py kClient --check core settings process ux api . tests
    scripts/include_arrows.py patcher --tests-layer --check base manifest ... install . tests
    scripts/include_arrows.py . --tests-layer --readme-order README.md

Reads every source file below the top folder and lists each include arrow
"from -> to (count)" between its sub-folders, counting include lines. A file
directly in the top folder belongs to the folder "."; a file deeper down to
the first sub-folder on its path. Includes are rooted at the repository top
("kClient/core/AppScheduler.h"); an include relative to the including file's
folder counts as well. The top folder may be the repository top itself; a
build tree (a folder holding CMakeCache.txt) is never read.

--tests-layer puts every file in a folder named "tests", at any depth, in
the layer "tests": test programs link what they test and share test support
across folders, so their includes are checked as the top layer's.

--check takes the sub-folders in order, lowest first: each may include only
itself and those listed before it. --readme-order FILE takes that order from
the first column of the table under "## Source map" in FILE, with "tests"
where the table lists it. The script exits with 1 when an arrow runs upward
(each such include is listed) and with 2 when a folder that has arrows is
missing from the order. --allow FILE=INCLUDED names one include line that may
run upward (repeatable). -v lists the include lines behind every arrow.
"""

import argparse
import collections
import os
import re
import sys

SOURCE_SUFFIXES = ('.h', '.hpp', '.hh', '.inc', '.ipp', '.c', '.cc', '.cpp', '.cxx')
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')


def sub_folder(relative_path, tests_layer=False):
    """The first folder of a path relative to the top folder, "." for none;
    with tests_layer, "tests" for a path through a folder of that name."""
    parts = relative_path.split('/')
    if tests_layer and 'tests' in parts[:-1]:
        return 'tests'
    return parts[0] if len(parts) > 1 else '.'


def readme_order(path):
    """The folders of the first column of the source map table in a README."""
    order = []
    in_map = False
    with open(path, encoding='utf-8') as text:
        for line in text:
            if line.startswith('## '):
                in_map = line.strip() == '## Source map'
                continue
            match = re.match(r'^\|\s*\[?`([^`/]+)', line) if in_map else None
            if match:
                order.append(match.group(1))
    return order


def arrows(repo_root, top, tests_layer=False):
    """{(from, to): [(file, line number, included path)]} for the top folder."""
    top_abs = os.path.abspath(top)
    prefix = os.path.relpath(top_abs, repo_root).replace(os.sep, '/') + '/'
    if prefix == './':
        prefix = ''
    found = collections.defaultdict(list)
    for directory, folders, files in os.walk(top_abs):
        folders[:] = sorted(f for f in folders if not f.startswith('.') and
                            not os.path.isfile(os.path.join(directory, f, 'CMakeCache.txt')))
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(directory, name)
            source = os.path.relpath(path, top_abs).replace(os.sep, '/')
            with open(path, encoding='utf-8', errors='replace') as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    included = match.group(1)
                    if included.startswith(prefix) and (
                            prefix or os.path.isfile(os.path.join(repo_root, included))):
                        target = included[len(prefix):]
                    else:
                        beside = os.path.normpath(os.path.join(directory, included))
                        if not os.path.isfile(beside):
                            continue
                        target = os.path.relpath(beside, top_abs).replace(os.sep, '/')
                        if target.startswith('../'):
                            continue
                    origin = sub_folder(source, tests_layer)
                    destination = sub_folder(target, tests_layer)
                    if origin != destination:
                        found[(origin, destination)].append((source, number, included))
    return found


def main():
    parser = argparse.ArgumentParser(
        description='List the include arrows between the sub-folders of a folder.')
    parser.add_argument('top', help='the top folder, e.g. kClient or KUPS')
    parser.add_argument('--root', help='the repository top (default: the folder above scripts/)')
    parser.add_argument('--check', nargs='+', metavar='ORDER',
                        help='sub-folders lowest first; fail when an arrow runs upward')
    parser.add_argument('--readme-order', metavar='FILE',
                        help='check the order of the source map table in FILE')
    parser.add_argument('--tests-layer', action='store_true',
                        help='files in any "tests" folder belong to the layer "tests"')
    parser.add_argument('--allow', action='append', default=[], metavar='FILE=INCLUDED',
                        help='an include line that may run upward (repeatable)')
    parser.add_argument('-v', '--verbose', action='store_true',
                        help='list the include lines behind every arrow')
    options = parser.parse_args()

    repo_root = os.path.abspath(options.root or os.path.join(os.path.dirname(__file__), '..'))
    if not os.path.isdir(options.top):
        parser.error('no folder %s' % options.top)
    found = arrows(repo_root, options.top, options.tests_layer)
    if options.readme_order:
        options.check = readme_order(options.readme_order)
        if not options.check:
            parser.error('no source map table in %s' % options.readme_order)

    for (origin, destination), lines in sorted(found.items()):
        print('%s -> %s (%d)' % (origin, destination, len(lines)))
        if options.verbose:
            for source, number, included in lines:
                print('    %s:%d %s' % (source, number, included))
    if not options.check:
        return 0

    rank = {folder: index for index, folder in enumerate(options.check)}
    missing = sorted({f for arrow in found for f in arrow if f not in rank})
    if missing:
        print('not in the order: %s' % ' '.join(missing), file=sys.stderr)
        return 2
    allowed = set(tuple(a.split('=', 1)) for a in options.allow)
    used = set()
    upward = []
    for arrow, lines in sorted(found.items()):
        if rank[arrow[1]] <= rank[arrow[0]]:
            continue
        kept = []
        for source, number, included in lines:
            key = (source, included)
            if key in allowed:
                used.add(key)
            else:
                kept.append((source, number, included))
        if kept:
            upward.append((arrow, kept))
    for source, included in sorted(allowed - used):
        print('allowed include not found: %s=%s' % (source, included), file=sys.stderr)
    if allowed - used:
        return 1
    for (origin, destination), lines in upward:
        print('upward: %s -> %s (%d)' % (origin, destination, len(lines)), file=sys.stderr)
        for source, number, included in lines:
            print('    %s:%d %s' % (source, number, included), file=sys.stderr)
    if upward:
        return 1
    print('%s: no upward arrow in the order %s' % (options.top, ' '.join(options.check)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
