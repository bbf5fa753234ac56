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
# Usage: scripts/make_install_keys.sh INSTALL_DIR [KEYS_DIR]
set -euo pipefail
install=${1%/}
keys=${2:-"$install-keys"}
dir="$install/plugin-signing"
patcher_dir="$install/Config/patcher-keys"
mkdir -p "$dir" "$patcher_dir"
umask 077
mkdir -p "$keys"
chmod 0700 "$keys"
for old in "$dir/root.key" "$dir/signer.key" "$dir/wad.key" "$patcher_dir/manifest.key"; do
  [[ -e "$old" ]] && mv -f "$old" "$keys/"
done
rm -f "$dir/root.srl"
if [[ ! -s "$dir/root.pem" || ! -s "$dir/signer.pem" ]]; then
  openssl req -x509 -newkey rsa:3072 -nodes -keyout "$keys/root.key" -out "$dir/root.pem" \
    -days 3650 -subj "/CN=Kest Plugin Root" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
    2>/dev/null
  openssl req -new -newkey rsa:3072 -nodes -keyout "$keys/signer.key" -out "$keys/signer.csr" \
    -subj "/CN=Kest Plugin Signer" 2>/dev/null
  extensions=$(mktemp)
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
    >"$extensions"
  openssl x509 -req -in "$keys/signer.csr" -CA "$dir/root.pem" -CAkey "$keys/root.key" \
    -CAserial "$keys/root.srl" -CAcreateserial -days 3650 -extfile "$extensions" -out "$dir/signer.pem" 2>/dev/null
  rm -f "$extensions" "$keys/signer.csr"
  chmod 0600 "$keys/root.key" "$keys/signer.key"
  chmod 0644 "$dir/root.pem" "$dir/signer.pem"
fi
if [[ ! -s "$keys/wad.key" || ! -s "$dir/wad-public.pem" ]]; then
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$keys/wad.key" 2>/dev/null
  openssl pkey -in "$keys/wad.key" -pubout -out "$dir/wad-public.pem"
  chmod 0600 "$keys/wad.key"
  chmod 0644 "$dir/wad-public.pem"
fi
if grep -q '^plugins:' "$install/system.yaml" &&
  ! grep -q '^  wad_public_key:' "$install/system.yaml"; then
  sed -i 's|^plugins:$|plugins:\n  wad_public_key: plugin-signing/wad-public.pem|' "$install/system.yaml"
fi
if ! grep -q '^plugins:' "$install/system.yaml"; then
  fingerprint=$(openssl x509 -in "$dir/signer.pem" -outform DER | openssl dgst -sha256 -r |
    cut -d' ' -f1)
  printf '\nplugins:\n  wad_public_key: plugin-signing/wad-public.pem\n  code_signing_roots: plugin-signing/root.pem\n  code_signing_signers:\n    - "%s"\n' \
    "$fingerprint" >>"$install/system.yaml"
fi
# The public half under Config/, which a self-update leaves in place.
if [[ ! -s "$keys/manifest.key" || ! -s "$patcher_dir/manifest-public.pem" ]]; then
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$keys/manifest.key" \
    2>/dev/null
  openssl pkey -in "$keys/manifest.key" -pubout -out "$patcher_dir/manifest-public.pem"
  chmod 0600 "$keys/manifest.key"
  chmod 0644 "$patcher_dir/manifest-public.pem"
fi
if ! grep -q '^patcher:' "$install/system.yaml"; then
  printf '\npatcher:\n  manifest_verification_key: Config/patcher-keys/manifest-public.pem\n  header_key: "%s"\n  channel: ""\n  patchline: "live"\n  headers: {}\n  self_update:\n    executables:\n      exe: "VantorClient.exe"\n' \
    "$(openssl rand -hex 16)" >>"$install/system.yaml"
fi
