#!/usr/bin/env bash
# Makes the key pairs an installation signs its own content with, once: a
# root certificate and a plugin signer issued by it, and an RSA-2048 pair for
# WAD asset archives; when system.yaml has no "plugins" section yet, one
# naming the root's file and the signer's SHA-256 fingerprint as the
# code-signing trust anchors, and the WAD public key; a "plugins" section
# without "wad_public_key" gets that line. For the client patcher: an RSA-2048
# pair whose private half signs release manifests, and, when system.yaml has
# no "patcher" section yet, one naming the public half and a fresh random
# header key.
# Only the public halves go into the installation (INSTALL/plugin-signing/
# and INSTALL/Config/patcher-keys/). The private halves (root.key,
# signer.key, wad.key, manifest.key) are development keys: they live in
# KEYS_DIR, a folder beside the installation (default INSTALL-keys, mode
# 0700), so whoever can write the installation cannot sign with them.
# Private keys an earlier version left inside the installation are moved
# there. Kept across runs.
# Links are never followed: a key or folder of either side, or system.yaml,
# that is a symbolic link is refused, a link where an old private key lay is
# removed, and every file is written under a fresh temporary name, synced and
# renamed into place, its folder synced (system.yaml too: its sections are
# added to a copy). system.yaml is read through the one descriptor opened at
# the start, and refused when its path no longer names that file or the file
# has a second name. The folders made in the installation are 0755 whatever
# the caller's umask.
# With --system-yaml-override=FILE (the host's option for a system.yaml kept
# elsewhere) the installation's system.yaml is left as it is, a link there
# included, and FILE is only read: the lines it lacks of those sections are
# printed, to be added by hand.
# Usage: scripts/make_install_keys.sh [--system-yaml-override=FILE] INSTALL_DIR [KEYS_DIR]
set -euo pipefail
override=""
if [[ ${1:-} == --system-yaml-override=* ]]; then
  override=${1#*=}
  shift
fi
install=${1%/}
keys=${2:-"$install-keys"}
dir="$install/plugin-signing"
patcher_dir="$install/Config/patcher-keys"
refuse() { echo "make_install_keys.sh: $*" >&2; exit 1; }
yaml="$install/system.yaml"
# A linked system.yaml is refused with what to do instead.
if [[ -z $override && -L "$yaml" ]]; then
  refuse "refusing $yaml: it is a symbolic link (to $(readlink -- "$yaml")), and this script" \
    "never writes through one. Copy the file in instead:" \
    "cp --remove-destination -- $(printf '%q' "$(readlink -f -- "$yaml")") $(printf '%q' "$yaml")" \
    "and run this again. To keep using a system.yaml outside the installation, leave the link" \
    "and start the host with --system-yaml-override=FILE: ./run.sh and scripts/start_host.sh" \
    "hand that option to this script too, which then leaves $yaml alone and prints the" \
    "plugins: and patcher: lines FILE lacks."
fi
# The host reads FILE instead: the installation's system.yaml is not ours to check.
[[ -z $override ]] || yaml=""
for path in "$keys" "$dir" "$install/Config" "$patcher_dir" ${yaml:+"$yaml"} \
            "$keys"/{root.key,signer.key,wad.key,manifest.key,root.srl,signer.csr} \
            "$dir"/{root.pem,signer.pem,wad-public.pem} "$patcher_dir/manifest-public.pem"; do
  if [[ -L "$path" ]]; then refuse "refusing $path: it is a symbolic link"; fi
done
# system.yaml is opened once, here, and read only through that descriptor.
yaml_open=0
if [[ -n $yaml && -e "$yaml" ]]; then
  [[ -f "$yaml" ]] || refuse "refusing $yaml: not a regular file"
  exec 3<"$yaml"
  yaml_open=1
fi
(umask 022 && mkdir -p "$dir" "$patcher_dir")
chmod go-w "$dir" "$install/Config" "$patcher_dir"
umask 077
mkdir -p "$keys"
chmod 0700 "$keys"
for old in "$dir/root.key" "$dir/signer.key" "$dir/wad.key" "$patcher_dir/manifest.key"; do
  if [[ -L "$old" ]]; then
    rm -f "$old"
  elif [[ -f "$old" ]]; then
    mv -fT "$old" "$keys/$(basename "$old")"
  elif [[ -e "$old" ]]; then
    refuse "refusing $old: not a regular file"
  fi
done
# A fresh empty file beside `target` for a tool to write; `commit` sets its
# mode and `place`s it. Those not placed go when the script ends.
fresh() { mktemp "$(dirname "$1")/.$(basename "$1").XXXXXX"; }
trap 'rm -f -- "${root_key:-}" "${root_pem:-}" "${signer_key:-}" "${signer_pem:-}" "${csr:-}" \
  "${serial:-}" "${extensions:-}" "${wad_key:-}" "${wad_pem:-}" "${manifest_key:-}" \
  "${manifest_pem:-}" "${yaml_copy:-}"' EXIT
# Said once, before the first pair is made (seconds of openssl without output).
making() {
  [[ -n ${told:-} ]] || echo "Making the installation's keys (a few seconds; later runs keep them)."
  told=1
}
# Syncs FILE, renames it over TARGET (a link there is replaced, not
# followed) and syncs TARGET's folder.
place() { sync -- "$1"; mv -fT "$1" "$2"; sync -- "$(dirname -- "$2")"; }
commit() { chmod "$1" "$2"; place "$2" "$3"; }
rm -f "$dir/root.srl"
if [[ ! -s "$dir/root.pem" || ! -s "$dir/signer.pem" ]]; then
  making
  root_key=$(fresh "$keys/root.key")
  root_pem=$(fresh "$dir/root.pem")
  signer_key=$(fresh "$keys/signer.key")
  signer_pem=$(fresh "$dir/signer.pem")
  csr=$(fresh "$keys/signer.csr")
  serial=$(fresh "$keys/root.srl")
  extensions=$(mktemp)
  openssl req -x509 -newkey rsa:3072 -nodes -keyout "$root_key" -out "$root_pem" \
    -days 3650 -subj "/CN=Kest Plugin Root" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
    2>/dev/null
  openssl req -new -newkey rsa:3072 -nodes -keyout "$signer_key" -out "$csr" \
    -subj "/CN=Kest Plugin Signer" 2>/dev/null
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
    >"$extensions"
  openssl rand -hex 16 >"$serial"
  openssl x509 -req -in "$csr" -CA "$root_pem" -CAkey "$root_key" \
    -CAserial "$serial" -days 3650 -extfile "$extensions" -out "$signer_pem" 2>/dev/null
  rm -f "$extensions" "$csr" "$serial"
  commit 0600 "$root_key" "$keys/root.key"
  commit 0600 "$signer_key" "$keys/signer.key"
  commit 0644 "$root_pem" "$dir/root.pem"
  commit 0644 "$signer_pem" "$dir/signer.pem"
fi
if [[ ! -s "$keys/wad.key" || ! -s "$dir/wad-public.pem" ]]; then
  making
  wad_key=$(fresh "$keys/wad.key")
  wad_pem=$(fresh "$dir/wad-public.pem")
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$wad_key" 2>/dev/null
  openssl pkey -in "$wad_key" -pubout -out "$wad_pem"
  commit 0600 "$wad_key" "$keys/wad.key"
  commit 0644 "$wad_pem" "$dir/wad-public.pem"
fi
# system.yaml's sections go into a copy, renamed over it when it changed.
yaml_copy=$(fresh "$install/system.yaml")
if [[ -n $override ]]; then
  # FILE's own text, when it is a file that can be read (else the host says
  # why it cannot start, and nothing is printed here).
  if [[ -f $override && -r $override ]]; then
    cat -- "$override" >"$yaml_copy"
  else
    override_unread=1
  fi
elif [[ $yaml_open == 1 ]]; then
  # The open file must still be the one the path names, not through a link
  # (a link or another file swapped in while the keys were made is refused),
  # and have no second name.
  opened=$(stat -L -c '%d:%i:%F' /proc/self/fd/3)
  [[ $(stat -c '%d:%i:%F' "$yaml") == "$opened" ]] ||
    refuse "refusing $yaml: it was replaced (by a symbolic link or another file) during the run"
  [[ $opened == *:regular*file ]] || refuse "refusing $yaml: not a regular file"
  links=$(stat -L -c %h /proc/self/fd/3)
  [[ $links == 1 ]] || refuse "refusing $yaml: it has $links names (hard links), not one"
  cat <&3 >"$yaml_copy"
  chmod "$(stat -L -c %a /proc/self/fd/3)" "$yaml_copy"
elif [[ -e "$yaml" || -L "$yaml" ]]; then
  refuse "refusing $yaml: it appeared during the run"
else
  chmod 0644 "$yaml_copy"
fi
if grep -q '^plugins:' "$yaml_copy" && ! grep -q '^  wad_public_key:' "$yaml_copy"; then
  sed -i 's|^plugins:$|plugins:\n  wad_public_key: plugin-signing/wad-public.pem|' "$yaml_copy"
fi
if ! grep -q '^plugins:' "$yaml_copy"; then
  fingerprint=$(openssl x509 -in "$dir/signer.pem" -outform DER | openssl dgst -sha256 -r |
    cut -d' ' -f1)
  printf '\nplugins:\n  wad_public_key: plugin-signing/wad-public.pem\n  code_signing_roots: plugin-signing/root.pem\n  code_signing_signers:\n    - "%s"\n' \
    "$fingerprint" >>"$yaml_copy"
fi
# The public half under Config/, which a self-update leaves in place.
if [[ ! -s "$keys/manifest.key" || ! -s "$patcher_dir/manifest-public.pem" ]]; then
  making
  manifest_key=$(fresh "$keys/manifest.key")
  manifest_pem=$(fresh "$patcher_dir/manifest-public.pem")
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$manifest_key" \
    2>/dev/null
  openssl pkey -in "$manifest_key" -pubout -out "$manifest_pem"
  commit 0600 "$manifest_key" "$keys/manifest.key"
  commit 0644 "$manifest_pem" "$patcher_dir/manifest-public.pem"
fi
if ! grep -q '^patcher:' "$yaml_copy"; then
  printf '\npatcher:\n  manifest_verification_key: Config/patcher-keys/manifest-public.pem\n  header_key: "%s"\n  channel: ""\n  patchline: "live"\n  headers: {}\n  self_update:\n    executables:\n      exe: "VantorClient.exe"\n' \
    "$(openssl rand -hex 16)" >>"$yaml_copy"
fi
if [[ -n $override ]]; then
  if [[ -z ${override_unread:-} ]] && ! cmp -s -- "$override" "$yaml_copy"; then
    echo "make_install_keys.sh: $override lacks the lines that name this installation's keys;" \
      "add those marked + below:"
    diff -u --label "$override" --label "$override" -- "$override" "$yaml_copy" || true
  fi
  rm -f "$yaml_copy"
elif [[ $yaml_open == 1 ]] && cmp -s /proc/self/fd/3 "$yaml_copy"; then
  rm -f "$yaml_copy"
else
  place "$yaml_copy" "$yaml"
fi
