#!/usr/bin/env bash
# Runs one recipe of docs/recipes.md as written: the ```sh blocks that follow
# a "<!-- recipe: NAME -->" line, in order, in one bash with -euo pipefail,
# from the top of the source tree, with `bin`, `work` and `install` set as
# the page says. The plugin and swagger recipes run their steps on a fresh
# copy of the bundled installation, start the host there as ./run.sh does,
# then run their "-check" blocks against it.
# "fresh-start" is no recipe: it starts the bundled installation as
# ./run.sh does and fails on any ERROR line in its log.
# Usage: run_recipe.sh BIN_DIR NAME
set -euo pipefail
bin=$(cd "$1" && pwd)
name=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
cd "$source_dir"
work=$(mktemp -d "${TMPDIR:-/tmp}/recipe-$name.XXXXXX")
chmod 755 "$work"
host_pid=""
recipe_pid=""
cleanup() {
  # A failed recipe may leave its servers running: they are in its own
  # process group.
  [[ -n "$recipe_pid" ]] && kill -TERM -- "-$recipe_pid" 2>/dev/null || true
  if [[ -n "$host_pid" ]] && kill -0 "$host_pid" 2>/dev/null; then
    kill -TERM "$host_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$host_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The blocks of one marker name, as one script.
blocks() {
  awk -v want="<!-- recipe: $1 -->" '
    $0 == want { armed = 1; next }
    armed && /^```sh$/ { inside = 1; armed = 0; next }
    inside && /^```$/ { inside = 0; print ""; next }
    inside { print }
  ' docs/recipes.md
}

run_blocks() {
  local script
  script=$(blocks "$1")
  if [[ -z "$script" ]]; then
    echo "no blocks for recipe '$1' in docs/recipes.md" >&2
    exit 1
  fi
  echo "--- recipe $1"
  bin=$bin work=$work install=${install:-} setsid bash -euo pipefail -c "$script" &
  recipe_pid=$!
  wait "$recipe_pid"
  recipe_pid=""
}

# The host on $install, as ./run.sh starts it; waits (30 s at most) until its
# local API answers.
start_host() {
  cp "$bin/host/kest-host" "$install/VantorClient.exe"
  "$install/VantorClient.exe" --headless --no-kups >"$work/host-output.txt" 2>&1 &
  host_pid=$!
  for _ in $(seq 300); do
    if ! kill -0 "$host_pid" 2>/dev/null; then
      echo "the host ended early:" >&2
      cat "$work/host-output.txt" >&2
      find "$install/Logs" -name '*.log' -exec tail -n 20 {} + >&2 2>/dev/null || true
      exit 1
    fi
    if [[ -s "$install/lockfile" && -s "$install/localapi/ca.pem" ]]; then
      IFS=: read -r _ owner port pw _ <"$install/lockfile" || true
      if [[ "${owner:-}" == "$host_pid" ]] &&
         curl -sf --max-time 2 --cacert "$install/localapi/ca.pem" -u "kest:$pw" \
           "https://127.0.0.1:$port/kestclient/app-port" >/dev/null 2>&1; then
        return 0
      fi
    fi
    sleep 0.1
  done
  echo "the host's local API did not answer within 30 s" >&2
  exit 1
}

stop_host() {
  kill -TERM "$host_pid"
  for _ in $(seq 300); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
  wait "$host_pid" || true
  host_pid=""
}

case "$name" in
  chunk|legacy)
    run_blocks "$name"
    ;;
  fresh-start)
    # Not a recipe: the bundled installation, started as ./run.sh does,
    # logs no ERROR line.
    install=$work/install
    mkdir -p "$install"
    cp -r apps/host/install/. "$install"/
    scripts/make_install_keys.sh "$install"
    start_host
    stop_host
    if grep -rh '| *ERROR|' "$install/Logs"; then
      echo "a fresh start of the bundled installation logged errors (above)" >&2
      exit 1
    fi
    ;;
  plugin|swagger)
    install=$work/install
    mkdir -p "$install"
    cp -r apps/host/install/. "$install"/
    scripts/make_install_keys.sh "$install"
    run_blocks "$name"
    start_host
    run_blocks "$name-check"
    stop_host
    ;;
  *)
    echo "unknown recipe '$name'" >&2
    exit 2
    ;;
esac
echo "recipe $name passed"
