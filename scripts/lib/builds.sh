# The one definition of each optimised build tree, sourced by the scripts that build
# one (run, run-relay, install-user, package, bench/run) and by the test driver, so CI
# compiles exactly what a player and a benchmark run compile. Source it from the
# repository root.

# The players' and benchmarks' tree: optimised, with debug information for stack traces.
# A compiler warning never stops it unless CORVANE_WERROR=ON is set (CI and developers).
optimised_build_dir=build

# The programs a player builds and runs.
player_programs=(corvane corvane-relay)

# Every benchmark program, in the order bench/run runs them.
bench_programs=(corvane_audio_bench corvane_audio_latency_bench corvane_audio_warm_bench corvane_audio_gaps_bench relay_bench
                mailbox_bench mailbox_backoff_bench inbox_merge_bench heartbeat_idle_bench session_bench ui_bench ui_idle_cpu_bench)

# configure_optimised_build [bench]: the benchmarks need the test rig (the daemon
# install, the fake game install), so with "bench" the test tree's libraries are
# configured too; only what is built from it is compiled. Both ways the compile flags
# are the same, so switching costs a configure, not a rebuild.
configure_optimised_build() {
  local with_rig=OFF
  [[ "${1:-}" == bench ]] && with_rig=ON
  cmake -S . -B "$optimised_build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE= \
    -DCORVANE_TESTS="$with_rig" -DCORVANE_BENCH="$with_rig" -DCORVANE_WERROR="${CORVANE_WERROR:-OFF}" >/dev/null
}

# build_optimised TARGET...: builds only those targets of the optimised tree.
build_optimised() {
  cmake --build "$optimised_build_dir" -j"$(nproc)" --target "$@"
}

# The release bundle's tree (scripts/package): the players' optimised build, with the
# C++ runtime linked in and the libraries looked up in lib/ beside the programs
# (CORVANE_PORTABLE). A folder of its own, so making a bundle never rebuilds the tree
# scripts/run uses, nor the other way round.
portable_build_dir=build-portable

configure_portable_build() {
  cmake -S . -B "$portable_build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE= \
    -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF -DCORVANE_WERROR="${CORVANE_WERROR:-OFF}" -DCORVANE_PORTABLE=ON >/dev/null
}

# build_portable TARGET...: builds only those targets of the release bundle's tree.
build_portable() {
  cmake --build "$portable_build_dir" -j"$(nproc)" --target "$@"
}
