#!/usr/bin/env bash
# scripts/ensure-packages.sh against a package database it reads through a
# stub dpkg-query first in PATH: a package only removed (its configuration
# left, status "rc") and a name the database does not know are missing and
# are the ones installed; an installed package is not. sudo and apt-get are
# stubs too, so nothing is installed and the check afterwards fails loudly.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

bin=$work/bin
mkdir -p "$bin"
cat >"$bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
# The database: kest-present installed, kest-removed removed; others unknown.
code=0
for name in "$@"; do
  case $name in
    -*) ;;
    kest-present) printf 'kest-present\tkest-present:amd64\tii \n' ;;
    kest-removed) printf 'kest-removed\tkest-removed:amd64\trc \n' ;;
    *) echo "dpkg-query: no packages found matching $name" >&2; code=1 ;;
  esac
done
exit $code
STUB
# Whatever sudo is asked to run is recorded, not run (its input is read).
cat >"$bin/sudo" <<STUB
#!/usr/bin/env bash
echo "\$*" >>"$work/sudo.log"
cat >/dev/null
STUB
printf '#!/bin/sh\necho 1000\n' >"$bin/id"
chmod +x "$bin"/*

printf 'kest-present\nkest-removed  # a comment\n\nkest-unknown\n' >"$work/packages.txt"
code=0
PATH="$bin:$PATH" "$source_dir/scripts/ensure-packages.sh" "$work/packages.txt" \
  >"$work/out.txt" 2>"$work/err.txt" </dev/null || code=$?
[[ $code != 0 ]] || fail "the packages still missing were not reported"
grep -qx 'installing: kest-removed kest-unknown' "$work/out.txt" ||
  fail "missing packages: $(cat "$work/out.txt")"
grep -q '^apt-get install .* kest-removed kest-unknown$' "$work/sudo.log" ||
  fail "apt-get: $(cat "$work/sudo.log")"
grep -qx 'error: packages still missing: kest-removed kest-unknown' "$work/err.txt" ||
  fail "after the install: $(cat "$work/err.txt")"

# With every package installed nothing is run.
printf 'kest-present\n' >"$work/present.txt"
rm -f "$work/sudo.log"
PATH="$bin:$PATH" "$source_dir/scripts/ensure-packages.sh" "$work/present.txt" >"$work/out.txt" ||
  fail "an installed package failed the run"
[[ ! -s "$work/out.txt" && ! -e "$work/sudo.log" ]] || fail "ran for an installed package"
echo "ensure packages: 1 passed, 0 failed"
