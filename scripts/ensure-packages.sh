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
# The wanted packages that are not installed, in one query of the package
# database (one dpkg call per package took half a minute). Unknown names make
# dpkg-query complain and fail; they count as missing.
missing_of() {
  local -A installed=()
  local name arch_name status
  while IFS=$'\t' read -r name arch_name status; do
    if [[ "$status" == ii* ]]; then
      installed[$name]=1
      installed[$arch_name]=1
    fi
  done < <(dpkg-query -W -f='${Package}\t${binary:Package}\t${db:Status-Abbrev}\n' "$@" 2>/dev/null || true)
  local pkg
  for pkg in "$@"; do
    [[ -n "${installed[$pkg]:-}" ]] || echo "$pkg"
  done
}
missing=()
((${#wanted[@]})) && mapfile -t missing < <(missing_of "${wanted[@]}")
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
  mapfile -t still < <(missing_of "${missing[@]}")
  if ((${#still[@]})); then
    echo "error: packages still missing: ${still[*]}" >&2
    exit 1
  fi
fi
