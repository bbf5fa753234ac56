#!/usr/bin/env bash
# Installs the Debian packages listed in the given files that are not
# installed yet; installs nothing when all are present. Fails loudly when a
# package is still missing afterwards.
set -euo pipefail
wanted=()
for list in "$@"; do
  while read -r pkg _; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    wanted+=("$pkg")
  done < "$list"
done
missing=()
for pkg in "${wanted[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  # No package may start a system service meanwhile (a system nginx would
  # hold port 80): policy-rc.d refuses them while it exists.
  blocker=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    blocker=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$blocker" >/dev/null
    "${sudo_cmd[@]}" chmod +x "$blocker"
    trap '"${sudo_cmd[@]}" rm -f "$blocker"' EXIT
  fi
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
  still=()
  for pkg in "${missing[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || still+=("$pkg")
  done
  if ((${#still[@]})); then
    echo "error: packages still missing: ${still[*]}" >&2
    exit 1
  fi
fi
