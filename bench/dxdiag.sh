#!/usr/bin/env bash
# Times the diagnostic collection of the system record and the video
# controllers (Collect(0x3), in process, through the Linux provider) against
# one run of lspci over the same recorded two-card tree, and prints both and
# the ratio. Uses the Release build in build/release (configured when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build_release_bench dxdiag_collect_bench

tree=$PWD/platform/tests/data/drm-two-cards
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
ln -s "$tree/sys" "$root/sys"
mkdir -p "$root/usr/share/misc"
ln -s /usr/share/misc/pci.ids "$root/usr/share/misc/pci.ids"
KEST_DXDIAG_TREE=$tree KEST_DXDIAG_ROOT=$root build/release/bench/dxdiag_collect_bench "$@"
