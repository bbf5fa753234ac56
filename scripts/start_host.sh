#!/usr/bin/env bash
# Makes or updates the installation INSTALL from the bundled one
# (apps/host/install/) and the programs built in BUILD_DIR, then starts its
# host (INSTALL/VantorClient.exe) headless and without the legacy patcher,
# with the other arguments after those; waits at most 30 s for its local API
# and says how to reach it (and how to end it), or why it ended. Ctrl-C or
# SIGTERM is passed on to the host; the script exits with the host's code. ./run.sh runs it on
# build/release.
# Usage: scripts/start_host.sh BUILD_DIR INSTALL [host arguments...]
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
# The host writes its lockfile, keys and logs in the installation: a folder
# that cannot be written ends the start here, with the system's reason.
if ! error=$({ mkdir -p -- "$2" && : >"$2/.start_host.$$"; } 2>&1); then
  echo "start_host.sh: cannot use $2 as the installation folder: ${error##*: }" >&2
  exit 1
fi
rm -f -- "$2/.start_host.$$"
install=$(cd "$2" && pwd)
shift 2

# Puts a copy of SOURCE at TARGET whole: under a temporary name beside it,
# synced, then renamed over it, and the folder synced. On failure the
# temporary file goes and the start ends, naming TARGET and the reason;
# TARGET stays as it was unless only the folder's sync failed.
install_file() {
  local tmp error
  tmp="$(dirname -- "$2")/.$(basename -- "$2").$$"
  if ! error=$({ cp -- "$1" "$tmp" && sync -- "$tmp" && mv -fT -- "$tmp" "$2" &&
                 sync -- "$(dirname -- "$2")"; } 2>&1); then
    rm -f -- "$tmp"
    echo "start_host.sh: cannot write $2: ${error##*: }" >&2
    exit 1
  fi
}

# Why the settings file FILE cannot be read as YAML, else nothing. A write
# cut short leaves it empty, full of zero bytes or ending inside a line.
settings_damage() {
  local file=$1
  [[ -f $file && -r $file ]] || return 0
  if [[ ! -s $file ]]; then
    echo "it is empty"
  elif ! tr -d '\000' <"$file" | cmp -s - "$file"; then
    echo "it holds NUL bytes"
  elif [[ -n $(tail -c 1 -- "$file") ]]; then
    echo "it ends inside a line"
  else
    /usr/bin/python3 - "$file" 2>/dev/null <<'PY' || true
import sys, yaml
try:
    with open(sys.argv[1], "rb") as f:
        for _ in yaml.compose_all(f, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader)):
            pass
except yaml.YAMLError as e:
    mark = getattr(e, "problem_mark", None)
    where = " at line %d" % (mark.line + 1) if mark else ""
    print("it is not YAML (%s%s)" % (getattr(e, "problem", None) or e, where))
PY
  fi
}

# The value of the last "--NAME=value" argument, else nothing.
option() {
  local name=$1 value="" argument
  shift
  for argument in "$@"; do
    [[ "$argument" == "--$name="* ]] && value=${argument#*=}
  done
  printf '%s' "$value"
}

# The host first moves to its program's folder, then to --working-directory,
# which is then its installation: system.yaml, lockfile, localapi/, Logs/.
root=$install
workdir=$(option working-directory "$@")
if [[ -n "$workdir" ]]; then
  [[ "$workdir" == /* ]] || workdir="$install/$workdir"
  [[ -d "$workdir" ]] && root=$(cd "$workdir" && pwd)
fi
# The settings file the host reads: --system-yaml-override (taken from that
# folder when relative), else its system.yaml.
settings=$(option system-yaml-override "$@")
override=$settings
[[ -z "$settings" || "$settings" == /* ]] || settings="$root/$settings"
[[ -n "$settings" ]] || settings="$root/system.yaml"

# The bundled files the installation lacks, each written whole: all of them
# on the first run; later (.run-started is there), every one but a
# system.yaml that was removed: the host then stops as it does for any folder
# without one, rather than start on the defaults unasked.
settings_missing=0
if [[ ! -e "$install/system.yaml" && ! -L "$install/system.yaml" && -e "$install/.run-started" ]]; then
  settings_missing=1
fi
bundle="$source_dir/apps/host/install"
# A settings file that a cut left damaged is named, not started on.
damage=$(settings_damage "$settings")
if [[ -n $damage ]]; then
  if [[ -n $override ]]; then
    echo "start_host.sh: the host cannot read $settings: $damage. Repair or replace it." >&2
  else
    echo "start_host.sh: the host cannot read $settings: $damage. Remove it and copy" \
         "the bundled one in its place (the next start adds the installation's keys to it):" >&2
    printf '  rm %q && cp %q %q\n' "$settings" "$bundle/system.yaml" "$settings" >&2
  fi
  exit 1
fi
while IFS= read -r -d '' path; do
  target="$install/${path#"$bundle"/}"
  if [[ -d $path ]]; then
    mkdir -p -- "$target"
  elif [[ ! -e $target && ! -L $target ]] &&
       [[ $target != "$install/system.yaml" || $settings_missing == 0 ]]; then
    install_file "$path" "$target"
  fi
done < <(find "$bundle" -mindepth 1 -print0)
# The plugin signing pair and its trust anchors in system.yaml, made once.
# With an override the host reads that file instead: the installation's
# system.yaml (or a link there) is left alone, and the lines the other file
# lacks are printed.
if [[ -n "$override" ]]; then
  "$source_dir/scripts/make_install_keys.sh" --system-yaml-override="$settings" "$install"
elif [[ $settings_missing == 1 ]]; then
  echo "WARN: $install/system.yaml is missing; copy apps/host/install/system.yaml there" \
       "(or remove $install for a fresh installation)."
else
  "$source_dir/scripts/make_install_keys.sh" "$install"
fi
# The host identifies its product by its file name. Copied aside, then renamed
# over the old copy: a running host keeps its own file.
install_file "$build/apps/host/kest-host" "$install/VantorClient.exe"
# The JojoDiff patch tool, which the host runs from its own folder.
install_file "$build/apps/jpatch/jpatch.exe" "$install/jpatch.exe"

# The local API's address: --app-listen-address, else the settings file's
# listen_address, else 127.0.0.1; a host listening on every address answers
# on 127.0.0.1.
address=$(option app-listen-address "$@")
if [[ -z "$address" && -f "$settings" ]]; then
  address=$(sed -nE 's/^listen_address:[[:space:]]*"?([^"#[:space:]]*)"?.*$/\1/p' \
              "$settings" | tail -n 1)
fi
[[ -z "$address" || "$address" == 0.0.0.0 ]] && address=127.0.0.1

# Marks the start, so the run's own log can be told from older ones.
started="$install/.run-started"
: >"$started"
# Standard error goes to the terminal and, its first MiB, to a file, so that
# a fatal report can be named after the host ended. tee ignores Ctrl-C (the
# host may still write while it quits) and goes on when the file's copy ends.
errors="$install/.run-stderr"
: >"$errors"
cd "$install"
"$install/VantorClient.exe" --headless --no-kups "$@" \
  2> >(tee -i -p >(head -c 1048576 >"$errors") >&2) &
pid=$!
signalled=0
trap 'signalled=1; kill -INT "$pid" 2>/dev/null || true' INT
trap 'signalled=1; kill -TERM "$pid" 2>/dev/null || true' TERM

lockfile="$root/lockfile"
ca="$root/localapi/ca.pem"
port=""
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  if [[ -s "$lockfile" && -s "$ca" ]]; then
    IFS=: read -r _ owner p pw _ 2>/dev/null <"$lockfile" || true
    # Only this host's line: a second start hands its arguments to the
    # running host and ends. The certificate names 127.0.0.1: another
    # address is reached under that name.
    if [[ "${owner:-}" == "$pid" && -n "${p:-}" && "$p" != 0 ]] &&
       curl -sf --max-time 2 --cacert "$ca" -u "kest:$pw" \
         --connect-to "127.0.0.1:$p:$address:$p" \
         "https://127.0.0.1:$p/kestclient/app-port" >/dev/null 2>&1; then
      port=$p
      break
    fi
  fi
  sleep 0.1
done
unset pw

# The process id of another live host named in the lockfile, else nothing.
other_host() {
  local owner=""
  [[ -s "$lockfile" ]] && IFS=: read -r _ owner _ 2>/dev/null <"$lockfile" || true
  if [[ "$owner" =~ ^[0-9]+$ && "$owner" != "$pid" ]] && kill -0 "$owner" 2>/dev/null &&
     [[ "$(readlink "/proc/$owner/exe" 2>/dev/null)" == "$install/VantorClient.exe"* ]]; then
    echo "$owner"
  fi
}

# The newest log file under Logs/ written since this start, else nothing.
run_log() {
  find "$root/Logs" -type f -name '*.log' -newer "$started" -printf '%T@ %p\n' 2>/dev/null |
    sort -n | tail -n 1 | cut -d' ' -f2- || true
}

# The identifier of the fatal report the host printed, else nothing. The
# copy of standard error may lag the host's end a little.
fatal_report() {
  local id=""
  for _ in $(seq 1 20); do
    id=$(grep -oE 'ALE ?- ?[0-9A-Z]{8}' "$errors" 2>/dev/null | tail -n 1 || true)
    [[ -n "$id" ]] && break
    sleep 0.05
  done
  printf '%s' "$id"
}

# How to end the host: Ctrl-C reaches it only from a terminal whose
# foreground job this script is, and only when SIGINT is not ignored (a
# background job a script starts ignores it, as shells make such jobs do).
stop_advice() {
  local ignored stat state ppid pgrp session tty tpgid
  ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$$/status" 2>/dev/null || true)
  stat=$(cat "/proc/$$/stat" 2>/dev/null || true)
  read -r state ppid pgrp session tty tpgid _ <<<"${stat##*) }" || true
  if [[ "$ignored" =~ ^[0-9a-fA-F]+$ ]] && (((16#$ignored & 2) == 0)) &&
     [[ -n "${pgrp:-}" && "$pgrp" == "${tpgid:-}" ]]; then
    echo "Ctrl-C ends it."
  else
    echo "Ctrl-C does not reach it here (a background job, or no terminal):" \
         "end it with kill $$ (SIGTERM)."
  fi
}

if [[ -n "$port" ]]; then
  # The host's terminal lines carry the writing thread's id in hex; its main
  # thread's id is the process id.
  printf -v hexpid '%08X' "$pid"
  # The suggested command holds the paths and the address quoted for a shell.
  printf -v ca_arg '%q' "$ca"
  printf -v lockfile_arg '%q' "$lockfile"
  connect=""
  if [[ "$address" != 127.0.0.1 ]]; then
    printf -v connect ' --connect-to %q' "127.0.0.1:$port:$address:$port"
  fi
  cat <<MSG
The host is running (process $pid, $hexpid in its terminal lines) on https://$address:$port
  user "kest", password: the fourth ":"-separated piece of $lockfile
  CA certificate: $ca
  curl -s --cacert $ca_arg$connect -u "kest:\$(cut -d: -f4 $lockfile_arg)" https://127.0.0.1:$port/kestclient/app-port
$(stop_advice)
MSG
elif ! kill -0 "$pid" 2>/dev/null; then
  wait "$pid" && code=0 || code=$?
  running=$(other_host)
  log=$(run_log)
  if [[ -n "$running" ]]; then
    echo "A host was already running (process $running): the arguments went to it (see $lockfile)."
  else
    echo "The host ended (exit code $code) before its local API answered."
    if ((code > 128)); then
      report=$(fatal_report)
      if [[ -n "$report" ]]; then
        echo "It stopped on the fatal report $report (signal $((code - 128))): its text is above."
      else
        echo "It was ended by signal $((code - 128))."
      fi
    fi
    if [[ -n "$log" ]]; then
      # The reason is the last error the host logged.
      reason=$(grep -E 'ERROR|FATAL|ALE-' "$log" | tail -n 5 || true)
      if [[ -n "$reason" ]]; then
        echo "Its last errors:"
        sed 's/^/  /' <<<"$reason"
      fi
      echo "Its log: $log"
    else
      if [[ -d "$root/Logs" ]]; then
        echo "It wrote no log; older logs are under $root/Logs/."
      else
        echo "It wrote no log."
      fi
    fi
  fi
  exit "$code"
else
  echo "The host (process $pid) did not answer on its local API within 30 s; waiting for it."
  stop_advice
fi

while true; do
  signalled=0
  wait "$pid" && code=0 || code=$?
  # A trapped signal ends the wait early; wait again for the host's own code.
  [[ $signalled == 1 ]] || break
done
exit "$code"
