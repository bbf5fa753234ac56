#!/usr/bin/env bash
# The installation's signing keys: scripts/make_install_keys.sh leaves only
# public halves under the installation, keeps the private ones in a 0700
# folder beside it (moving those an earlier run left inside), and
# scripts/sign_plugin.sh signs with them; a second run changes nothing.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
no_private_key_in() {
  if grep -rlq -e 'PRIVATE KEY' "$1"; then
    fail "private key under $1: $(grep -rl -e 'PRIVATE KEY' "$1" | tr '\n' ' ')"
  fi
}

install=$work/install
mkdir -p "$install"
cp "$source_dir/apps/host/install/system.yaml" "$install/"
"$source_dir/scripts/make_install_keys.sh" "$install" >/dev/null
no_private_key_in "$install"
[[ $(stat -c %a "$install-keys") == 700 ]] || fail "keys folder mode $(stat -c %a "$install-keys")"
for key in root.key signer.key wad.key manifest.key; do
  grep -q 'PRIVATE KEY' "$install-keys/$key" || fail "no $key beside the installation"
done

# Signing finds the private half beside the installation.
printf 'library bytes' >"$work/lib.so"
"$source_dir/scripts/sign_plugin.sh" "$work/lib.so" "$install" 2>/dev/null
openssl cms -verify -binary -inform DER -in "$work/lib.so.p7s" -content "$work/lib.so" \
  -CAfile "$install/plugin-signing/root.pem" -purpose any -out /dev/null 2>/dev/null ||
  fail "the signature does not verify"
/usr/bin/python3 "$source_dir/tests/scripts/wad_builder.py" build --install "$install" \
  --out "$work/a.wad" "a.txt=$work/lib.so" || fail "wad_builder.py found no key"

# A second run keeps every key and system.yaml as they are.
before=$(cat "$install/system.yaml" "$install-keys"/*.key | sha256sum)
"$source_dir/scripts/make_install_keys.sh" "$install" >/dev/null
[[ $(cat "$install/system.yaml" "$install-keys"/*.key | sha256sum) == "$before" ]] ||
  fail "a second run changed the keys"

# An installation made before the keys moved out: they move beside it.
old=$work/old
mkdir -p "$old/plugin-signing" "$old/Config/patcher-keys"
cp "$install/system.yaml" "$old/"
cp "$install/plugin-signing/"*.pem "$old/plugin-signing/"
cp "$install/Config/patcher-keys/manifest-public.pem" "$old/Config/patcher-keys/"
cp "$install-keys/root.key" "$install-keys/signer.key" "$install-keys/wad.key" "$old/plugin-signing/"
cp "$install-keys/manifest.key" "$old/Config/patcher-keys/"
"$source_dir/scripts/make_install_keys.sh" "$old" >/dev/null
no_private_key_in "$old"
cmp -s "$old-keys/signer.key" "$install-keys/signer.key" || fail "the old signer key was not kept"
cmp -s "$old/plugin-signing/signer.pem" "$install/plugin-signing/signer.pem" ||
  fail "the old signer certificate was replaced"
# Links planted in the installation or beside it are never followed. Each row
# starts from a copy of the keyed installation and plants one link to a user
# file, which must keep its bytes and mode.
victim=$work/victim.txt
victim_bytes=$work/victim-bytes.txt
printf 'a user file\n' >"$victim_bytes"
elsewhere=$work/elsewhere
row() {
  local name=$1 plant=$2 expect=$3
  local copy=$work/row
  rm -rf "$copy" "$copy-keys" "$elsewhere"
  cp -a "$install" "$copy"
  cp -a "$install-keys" "$copy-keys"
  mkdir -p "$elsewhere"
  cp "$victim_bytes" "$victim"
  chmod 0644 "$victim"
  (cd "$copy" && eval "$plant")
  local code=0
  "$source_dir/scripts/make_install_keys.sh" "$copy" >/dev/null 2>"$work/row.err" || code=$?
  cmp -s "$victim" "$victim_bytes" || fail "$name: the user file was written through the link"
  [[ $(stat -c %a "$victim") == 644 ]] || fail "$name: the user file's mode changed"
  [[ -z $(ls -A "$elsewhere") ]] || fail "$name: files written into the link's folder"
  if [[ $expect == refused ]]; then
    [[ $code != 0 ]] || fail "$name: not refused"
    grep -q 'symbolic link' "$work/row.err" || fail "$name: $(cat "$work/row.err")"
  else
    [[ $code == 0 ]] || fail "$name: failed: $(cat "$work/row.err")"
    for key in root.key signer.key wad.key manifest.key; do
      [[ -f "$copy-keys/$key" && ! -L "$copy-keys/$key" ]] || fail "$name: $key is no regular file"
      grep -q 'PRIVATE KEY' "$copy-keys/$key" || fail "$name: $key holds no key"
    done
    [[ ! -e "$copy/plugin-signing/wad.key" && ! -L "$copy/plugin-signing/wad.key" ]] ||
      fail "$name: the planted link stayed"
  fi
}
row "old private key's place" "rm -f ../row-keys/wad.key; ln -s '$victim' plugin-signing/wad.key" removed
row "keys folder" "rm -rf ../row-keys; ln -s '$elsewhere' ../row-keys" refused
row "private key beside" "rm -f ../row-keys/root.key plugin-signing/root.pem; ln -s '$victim' ../row-keys/root.key" refused
row "public key inside" "rm -f plugin-signing/root.pem; ln -s '$victim' plugin-signing/root.pem" refused
row "patcher key folder" "rm -rf Config/patcher-keys; ln -s '$elsewhere' Config/patcher-keys" refused
row "system.yaml" "rm system.yaml; ln -s '$victim' system.yaml" refused
row "config folder" "rm -rf Config; ln -s '$elsewhere' Config" refused

# A linked system.yaml is refused with advice that works: the copy command it
# prints, then a second run, keys the installation and leaves the user's file
# as it was; the host's own option for a file kept elsewhere is named.
advised=$work/advised
rm -rf "$advised" "$advised-keys"
mkdir -p "$advised"
cp "$source_dir/apps/host/install/system.yaml" "$work/shared.yaml"
cp "$work/shared.yaml" "$work/shared-bytes.yaml"
ln -s "$work/shared.yaml" "$advised/system.yaml"
code=0
"$source_dir/scripts/make_install_keys.sh" "$advised" >/dev/null 2>"$work/advice.err" || code=$?
[[ $code != 0 ]] || fail "linked system.yaml: not refused"
advice=$(cat "$work/advice.err")
[[ $advice == *"--system-yaml-override=FILE"* ]] || fail "linked system.yaml: no override advice: $advice"
grep -qF '"system-yaml-override"' "$source_dir/kClient/settings/SystemSettings.cpp" ||
  fail "the advised option is not the host's"
copy_line=${advice#*Copy the file in instead: }
copy_line=${copy_line%% and run this again*}
[[ $copy_line == "cp --remove-destination -- "* ]] || fail "linked system.yaml: no copy command: $advice"
eval "$copy_line"
"$source_dir/scripts/make_install_keys.sh" "$advised" >/dev/null ||
  fail "the advised copy did not let a second run through"
[[ -f "$advised/system.yaml" && ! -L "$advised/system.yaml" ]] || fail "advised: system.yaml is no file"
grep -q '^plugins:' "$advised/system.yaml" || fail "advised: no plugins section"
cmp -s "$work/shared.yaml" "$work/shared-bytes.yaml" || fail "advised: the user's file changed"

# The other way out: with the host's override option the link is left as it
# is and the keys are made (here the WAD pair, which the copy lacks); the
# lines the outside file lacks are printed, and once they are added a second
# run prints none.
kept=$work/kept
rm -rf "$kept" "$kept-keys"
cp -a "$install" "$kept"
cp -a "$install-keys" "$kept-keys"
rm "$kept-keys/wad.key" "$kept/plugin-signing/wad-public.pem" "$kept/system.yaml"
cp "$source_dir/apps/host/install/system.yaml" "$work/outside.yaml"
cp "$work/outside.yaml" "$work/outside-bytes.yaml"
ln -s "$work/outside.yaml" "$kept/system.yaml"
"$source_dir/scripts/make_install_keys.sh" --system-yaml-override="$work/outside.yaml" "$kept" \
  >"$work/kept.out" 2>&1 || fail "override: refused: $(cat "$work/kept.out")"
[[ $(readlink "$kept/system.yaml") == "$work/outside.yaml" ]] || fail "override: the link was changed"
cmp -s "$work/outside.yaml" "$work/outside-bytes.yaml" || fail "override: the outside file changed"
no_private_key_in "$kept"
grep -q 'PRIVATE KEY' "$kept-keys/wad.key" || fail "override: no WAD key beside the installation"
[[ -s "$kept/plugin-signing/wad-public.pem" ]] || fail "override: no WAD public key"
[[ -z $(find "$kept" -maxdepth 1 -name '.system.yaml.*') ]] || fail "override: a copy was left"
fingerprint=$(openssl x509 -in "$kept/plugin-signing/signer.pem" -outform DER |
  openssl dgst -sha256 -r | cut -d' ' -f1)
for line in '+plugins:' '+  code_signing_roots: plugin-signing/root.pem' "+    - \"$fingerprint\"" \
            '+  wad_public_key: plugin-signing/wad-public.pem' '+patcher:' \
            '+  manifest_verification_key: Config/patcher-keys/manifest-public.pem'; do
  grep -qxF -- "$line" "$work/kept.out" || fail "override: no '$line' in: $(cat "$work/kept.out")"
done
sed -n 's/^+\([^+]\|$\)/\1/p' "$work/kept.out" >>"$work/outside.yaml"
"$source_dir/scripts/make_install_keys.sh" --system-yaml-override="$work/outside.yaml" "$kept" \
  >"$work/kept.out" 2>&1 || fail "override, second run: $(cat "$work/kept.out")"
[[ ! -s "$work/kept.out" ]] || fail "override: lines printed for a complete file: $(cat "$work/kept.out")"

# A FIFO at system.yaml is refused at once, not read (nothing would ever
# write it).
fifo=$work/fifo
rm -rf "$fifo" "$fifo-keys"
cp -a "$install" "$fifo"
cp -a "$install-keys" "$fifo-keys"
rm "$fifo/system.yaml"
mkfifo "$fifo/system.yaml"
code=0
timeout 20 "$source_dir/scripts/make_install_keys.sh" "$fifo" >/dev/null 2>"$work/fifo.err" || code=$?
[[ $code != 124 ]] || fail "a FIFO system.yaml held the run up"
[[ $code != 0 ]] || fail "a FIFO system.yaml: not refused"
grep -q "refusing $fifo/system.yaml: not a regular file" "$work/fifo.err" ||
  fail "a FIFO system.yaml: $(cat "$work/fifo.err")"
[[ -p "$fifo/system.yaml" ]] || fail "a FIFO system.yaml was replaced"

# system.yaml replaced by a link to a private file before the run or while
# the WAD pair is made (a stub openssl plants it on its first run): refused,
# and the private text goes into no other file of the installation.
private=$work/private
mkdir -p "$private"
chmod 0700 "$private"
secret=$private/secret.yaml
printf 'secret: "a private text"\n' >"$secret"
chmod 0644 "$secret"
cp "$secret" "$work/secret-bytes"
# A stub of `tool` that runs the plant on its first call, then the tool.
make_stub() {
  local tool=$1
  mkdir -p "$work/stub-$tool"
  cat >"$work/stub-$tool/$tool" <<STUB
#!/usr/bin/env bash
if [[ -n "\${PLANT:-}" && ! -e "\$PLANT_DONE" ]]; then
  : >"\$PLANT_DONE"
  (cd "\$PLANT_IN" && eval "\$PLANT")
fi
exec $(command -v "$tool") "\$@"
STUB
  chmod +x "$work/stub-$tool/$tool"
}
make_stub openssl
make_stub cat
# `tool` (default openssl) plants the swap when `when` is "during"; the run
# must be refused unless `expect` is "unread" (a swap after the checks, which
# the run must not read through).
swap_row() {
  local name=$1 when=$2 plant=$3 tool=${4:-openssl} expect=${5:-refused}
  local fresh=$work/fresh
  rm -rf "$fresh" "$fresh-keys" "$work/planted"
  cp -a "$install" "$fresh"
  cp -a "$install-keys" "$fresh-keys"
  rm "$fresh-keys/wad.key" "$fresh/plugin-signing/wad-public.pem"
  if [[ $when == before ]]; then (cd "$fresh" && eval "$plant"); fi
  local code=0
  PATH=$work/stub-$tool:$PATH PLANT_IN=$fresh PLANT_DONE=$work/planted \
    PLANT=$([[ $when == during ]] && printf '%s' "$plant") \
    "$source_dir/scripts/make_install_keys.sh" "$fresh" >/dev/null 2>"$work/row.err" || code=$?
  if [[ $when == during ]]; then [[ -e $work/planted ]] || fail "$name: $tool never ran"; fi
  local file
  while IFS= read -r file; do
    [[ "$file" -ef "$secret" ]] || fail "$name: the private text was copied into $file"
  done < <(grep -rlF 'a private text' "$fresh" || true)
  cmp -s "$secret" "$work/secret-bytes" || fail "$name: the private file changed"
  [[ $(stat -c %a "$secret") == 644 ]] || fail "$name: the private file's mode changed"
  [[ $expect == unread ]] && return
  [[ $code != 0 ]] || fail "$name: not refused"
  grep -q "refusing $fresh/system.yaml" "$work/row.err" || fail "$name: $(cat "$work/row.err")"
}
swap_row "a symbolic link while the keys are made" during "mv system.yaml system.yaml.old; ln -s '$secret' system.yaml"
swap_row "a hard link while the keys are made" during "mv system.yaml system.yaml.old; ln '$secret' system.yaml"
swap_row "a second name before the run" before "rm system.yaml; ln '$secret' system.yaml"
# The copy is read from the file checked at the start, not through the path
# that names a link by then.
swap_row "a symbolic link as the copy is read" during "mv system.yaml system.yaml.old; ln -s '$secret' system.yaml" cat unread

# Under umask 000 the folders of the trust anchors are made 0755 all the
# same, and system.yaml keeps its mode.
open=$work/open
mkdir -p "$open"
cp "$source_dir/apps/host/install/system.yaml" "$open/"
chmod 0644 "$open/system.yaml"
(umask 000 && "$source_dir/scripts/make_install_keys.sh" "$open" >/dev/null)
for folder in plugin-signing Config Config/patcher-keys; do
  [[ $(stat -c %a "$open/$folder") == 755 ]] || fail "umask 000: $folder is $(stat -c %a "$open/$folder")"
done
[[ $(stat -c %a "$open/system.yaml") == 644 ]] || fail "umask 000: system.yaml mode changed"

# Folders an earlier run left writable to all are made 0755.
loose=$work/loose
cp -a "$install" "$loose"
cp -a "$install-keys" "$loose-keys"
chmod 0777 "$loose/plugin-signing" "$loose/Config" "$loose/Config/patcher-keys"
"$source_dir/scripts/make_install_keys.sh" "$loose" >/dev/null
for folder in plugin-signing Config Config/patcher-keys; do
  [[ $(stat -c %a "$loose/$folder") == 755 ]] || fail "left 0777: $folder is $(stat -c %a "$loose/$folder")"
done
echo "install keys: 1 passed, 0 failed"
