#!/usr/bin/env bash
# Signs a plugin library for the code-signing check: writes LIBRARY.p7s, a
# detached DER PKCS#7 signature over the library's whole bytes, made with the
# installation's plugin signer: its certificate from
# INSTALL_DIR/plugin-signing/, its private key from KEYS_DIR (default
# INSTALL_DIR-keys; scripts/make_install_keys.sh makes both).
# Usage: scripts/sign_plugin.sh LIBRARY [INSTALL_DIR [KEYS_DIR]]
set -euo pipefail
library=$1
install=${2:-"$(dirname "$0")/../build/release/install"}
install=${install%/}
keys=${3:-"$install-keys"}
openssl cms -sign -binary -outform DER -in "$library" -signer "$install/plugin-signing/signer.pem" \
  -inkey "$keys/signer.key" -out "$library.p7s"
