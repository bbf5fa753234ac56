# Sourced by every benchmark script, first: the run's scratch folder.
# KEST_BENCH_DIR names it (KEST_BENCH_TMP, its old name, still counts), else
# TMPDIR, else /tmp. The script's own temporary folders (mktemp) and the
# temporary files of the programs it runs go there.
KEST_BENCH_DIR=${KEST_BENCH_DIR:-${KEST_BENCH_TMP:-${TMPDIR:-/tmp}}}
TMPDIR=$KEST_BENCH_DIR
export KEST_BENCH_DIR TMPDIR
