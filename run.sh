#!/usr/bin/env bash
# run.sh: set-up and entry points on a fresh Debian machine.
#
#   ./run.sh drivers [ARGS...]   the main job: the command-line tool over the installed GDAL drivers
#   ./run.sh test [PYTEST ARGS]  the whole test suite
#   ./run.sh bench [OPTIONS]     the benchmarks, side by side (bench/README.md)
#   ./run.sh sanitize [ARGS]     the suite (less the browser) against an ASan+UBSan build
#   ./run.sh fuzz [SECONDS]      fuzz every entry point (atheris, clang ASan build); 60 s
#   ./run.sh build               only install what is missing and build the extension
#
# Each command first installs what is missing: Debian packages with apt-get (GDAL's Python
# binding among them), then a virtual environment in .venv made from the system Python so
# that it sees that binding, the build tools with pip, and the package itself.
# KIV_VENV names another virtual environment to use as it is, e.g. from a second work tree
# of the repository: nothing is installed into it, so only bench and sanitize (which build
# their own staged trees) run with it.
set -euo pipefail
cd "$(dirname "$0")"

VENV=${KIV_VENV:-.venv}
PY=/usr/bin/python3
APT_BASE=(python3 python3-dev python3-venv python3-gdal g++ libexpat1-dev)
APT_TEST=(chromium chromium-driver fonts-liberation fonts-dejavu-core)  # browser tests
APT_BENCH=(valgrind)  # instruction counts

need_apt() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "run.sh: installing ${missing[*]}" >&2
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    # Recommended packages come along: headless Chromium is tested with them.
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

ensure_venv() {
  if [ -n "${KIV_VENV:-}" ]; then
    [ -x "$VENV/bin/python" ] || { echo "run.sh: no $VENV/bin/python" >&2; exit 1; }
    return
  fi
  if [ ! -x "$VENV/bin/python" ]; then
    "$PY" -m venv --system-site-packages "$VENV"
  fi
  local stamp="$VENV/.deps-$1"
  if [ ! -f "$stamp" ] || [ pyproject.toml -nt "$stamp" ]; then
    [ "$1" = main ] && "$VENV/bin/python" -m pip install -q --upgrade pip
    # What to install is listed once, in pyproject.toml: the build requirements and the
    # `dev` extra for the build itself, an extra of the same name otherwise.
    local reqs
    reqs=$("$VENV/bin/python" - "$1" <<'PY'
import sys, tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)
extras = project["project"]["optional-dependencies"]
kind = sys.argv[1]
wanted = project["build-system"]["requires"] + extras["dev"] if kind == "main" else extras[kind]
print("\n".join(wanted))
PY
)
    mapfile -t reqs <<<"$reqs"
    "$VENV/bin/python" -m pip install -q "${reqs[@]}"
    touch "$stamp"
  fi
}

build() {
  if [ -n "${KIV_VENV:-}" ]; then
    echo "run.sh: $cmd installs the package, not done into KIV_VENV=$KIV_VENV" >&2
    exit 1
  fi
  # An incremental build: the CMake tree is kept in build/ between runs.
  "$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps .
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
  drivers)
    need_apt "${APT_BASE[@]}"; ensure_venv main; build
    exec "$VENV/bin/kiv-drivers" "$@"
    ;;
  test)
    need_apt "${APT_BASE[@]}" "${APT_TEST[@]}"; ensure_venv main; ensure_venv test; build
    exec "$VENV/bin/python" -m pytest "$@"
    ;;
  bench)
    # The benchmarks build and stage their own modules under build/bench: no install.
    need_apt "${APT_BASE[@]}" "${APT_BENCH[@]}"; ensure_venv main
    exec "$VENV/bin/python" bench/run_bench.py "$@"
    ;;
  build)
    need_apt "${APT_BASE[@]}"; ensure_venv main; build
    ;;
  sanitize)
    need_apt "${APT_BASE[@]}"; ensure_venv main; ensure_venv test
    # CMake finds the Ninja that pip installed into the virtual environment.
    PATH="$(cd "$VENV" && pwd)/bin:$PATH"
    "$VENV/bin/cmake" -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DPython_EXECUTABLE="$(cd "$VENV" && pwd)/bin/python" -DKIV_SANITIZE=address,undefined >/dev/null
    "$VENV/bin/cmake" --build build/sanitize
    stage=build/sanitize/stage
    rm -rf "$stage" && mkdir -p "$stage" && cp -r src/kiv "$stage/"
    cp build/sanitize/driver*.so "$stage/kiv/_algos/geo/"
    # The whole suite but the browser tests, whose chromedriver cannot start with the
    # sanitizers preloaded. PYTHONMALLOC=malloc lets ASan see Python objects freed too
    # early, which the interpreter's own allocator would hide.
    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
      ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      PYTHONMALLOC=malloc PYTHONPATH="$PWD/$stage" exec "$VENV/bin/python" -m pytest \
      -k "not browser" -p no:cacheprovider "$@"
    ;;
  fuzz)
    need_apt "${APT_BASE[@]}" clang; ensure_venv main; ensure_venv test; ensure_venv fuzz
    PATH="$(cd "$VENV" && pwd)/bin:$PATH"
    # clang instruments the extension for libFuzzer's coverage and for ASan; UBSan
    # traps, so no runtime of its own is needed beside atheris's ASan.
    "$VENV/bin/cmake" -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER=clang++ -DPython_EXECUTABLE="$(cd "$VENV" && pwd)/bin/python" \
      -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fsanitize-trap=undefined -fno-omit-frame-pointer" \
      >/dev/null
    "$VENV/bin/cmake" --build build/fuzz >/dev/null
    stage=build/fuzz/stage
    rm -rf "$stage" && mkdir -p "$stage" && cp -r src/kiv "$stage/"
    cp build/fuzz/driver*.so "$stage/kiv/_algos/geo/"
    seconds=${1:-60}
    targets=(${KIV_FUZZ_TARGETS:-construct xml options statistics create})
    each=$(( seconds / ${#targets[@]} )); [ "$each" -gt 0 ] || each=1
    runtime="$("$VENV/bin/python" -c "import atheris; print(atheris.path())")/asan_with_fuzzer.so"
    for t in "${targets[@]}"; do
      corpus=build/fuzz/corpus/$t
      mkdir -p "$corpus"
      [ -d "fuzz/corpus/$t" ] && cp -n fuzz/corpus/$t/* "$corpus/" 2>/dev/null || true
      echo "fuzz: $t for ${each}s" >&2
      status=0
      LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
        PYTHONMALLOC=malloc PYTHONPATH="$PWD/$stage" "$VENV/bin/python" fuzz/fuzz_driver.py \
        "$t" -max_total_time="$each" -print_final_stats=1 -artifact_prefix=build/fuzz/ \
        "$corpus" > "build/fuzz/$t.log" 2>&1 || status=$?
      grep -E "executed_units|ERROR|Traceback|Error:" "build/fuzz/$t.log" | head -20 >&2 || true
      [ "$status" -eq 0 ] || { echo "fuzz: finding in $t (build/fuzz/$t.log)" >&2; exit 1; }
    done
    ;;
  *)
    sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
