#!/usr/bin/env bash
# Signs a plugin library for the code-signing check: writes LIBRARY.p7s, a
# detached DER PKCS#7 signature over the library's whole bytes, made with the
# installation's plugin signer (scripts/make_install_keys.sh).
# Usage: scripts/sign_plugin.sh LIBRARY [INSTALL_DIR]
set -euo pipefail
library=$1
install=${2:-"$(dirname "$0")/../build/release/install"}
dir="$install/plugin-signing"
openssl cms -sign -binary -outform DER -in "$library" -signer "$dir/signer.pem" \
  -inkey "$dir/signer.key" -out "$library.p7s"
