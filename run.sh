#!/usr/bin/env bash
# run.sh: set-up and entry points on a fresh Debian machine.
#
#   ./run.sh drivers [ARGS...]   the main job: the command-line tool over the installed GDAL drivers
#   ./run.sh test [PYTEST ARGS]  the whole test suite
#   ./run.sh bench [OPTIONS]     the benchmarks, side by side (bench/README.md)
#   ./run.sh sanitize [ARGS]     the suite (less the browser) against an ASan+UBSan build
#   ./run.sh fuzz [SECONDS]      fuzz every entry point (atheris, clang ASan build); 60 s
#   ./run.sh lint                check formatting and style: C++ (clang-format), Python
#                                (ruff format, ruff check), shell (shellcheck)
#   ./run.sh build               only install what is missing and build the extension
#   ./run.sh wheel               build a wheel into dist/ and smoke-test it in a new venv
#   ./run.sh test-debian13 [PYTEST ARGS]  `drivers` then `test` on a fresh checkout copy in
#                                a Debian 13 root (debootstrap, chroot; as root); also 12
#                                and test-debian-unstable; KIV_DEBIAN_CMD=sanitize or
#                                bench runs that command in place of `test`
#   ./run.sh test-all [PYTEST ARGS]  `test` here, then test-debian12, 13 and unstable
#
# Each command first installs what is missing: Debian packages with apt-get (GDAL's Python
# binding among them), then a virtual environment in .venv made from the system Python so
# that it sees that binding, the build tools with pip, and the package itself.
# KIV_VENV names another virtual environment to use as it is, e.g. from a second work tree
# of the repository: nothing is installed into it, so only bench, sanitize (which build
# their own staged trees) and lint (with ruff in it) run with it.
set -euo pipefail
cd "$(dirname "$0")"

VENV=${KIV_VENV:-.venv}
PY=/usr/bin/python3
APT_BASE=(python3 python3-dev python3-venv python3-gdal g++ libexpat1-dev)
APT_TEST=(chromium chromium-driver fonts-liberation fonts-dejavu-core)  # browser tests
APT_BENCH=(valgrind gdal-bin)  # instruction counts; gdal_translate for the copy rows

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

# --- Debian roots: ./run.sh test-debian12 / test-debian13 / test-debian-unstable ----------
# A root per release, made by debootstrap under build/<name>/root and kept between runs
# (the packages that the commands install stay in it); made anew when its stamp is a week
# old or differs from the one below, or when KIV_DEBIAN_FRESH is set. The checkout is
# copied in afresh each run. Everything runs in a mount and PID namespace of its own, so
# no mount and no process outlives the run, however it ends.
declare -A DEBIAN_SUITES=([debian12]=bookworm [debian13]=trixie [debian-unstable]=sid)
DEBIAN_RECIPE=1  # bump when the root is made differently

host_debian_mirror() {  # the Debian archive this machine's apt uses, if it names one
  # Both formats apt reads: one-line `deb [options] URI SUITE ...` and deb822 stanzas
  # (Types/URIs/Suites/Enabled). The first archive that is not a security one wins.
  local apt=${1:-/etc/apt} files=()
  [ -f "$apt/sources.list" ] && files+=("$apt/sources.list")
  for f in "$apt"/sources.list.d/*.list "$apt"/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  [ ${#files[@]} -gt 0 ] || return 0
  awk '
    function flush() {
      if (types ~ /(^| )deb( |$)/ && tolower(enabled) != "no" && suites !~ /-security/ &&
          uris != "" && !found) { split(uris, u, " "); print u[1]; found = 1 }
      types = uris = suites = enabled = ""
    }
    FNR == 1 { flush(); deb822 = FILENAME ~ /\.sources$/ }
    /^[ \t]*#/ { next }
    deb822 && /^[ \t]*$/ { flush(); next }
    deb822 && /^[A-Za-z-]+:/ {
      key = tolower(substr($0, 1, index($0, ":") - 1)); val = substr($0, index($0, ":") + 1)
      gsub(/^[ \t]+|[ \t]+$/, "", val)
      if (key == "types") types = val; else if (key == "uris") uris = val
      else if (key == "suites") suites = val; else if (key == "enabled") enabled = val
      next
    }
    !deb822 && $1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      if ($(i + 1) !~ /-security/ && !found) { print $i; found = 1 }
    }
    END { flush() }
  ' "${files[@]}" | sed -n '1{s:/*$::;p}'
}

# KIV_DEBIAN_MIRROR, else the host's own archive, else debootstrap's default (then read
# back from the root it makes).
DEBIAN_MIRROR=${KIV_DEBIAN_MIRROR:-$(host_debian_mirror /etc/apt)}

debian_umount() {  # everything mounted at or under $1, deepest first
  awk -v r="$1" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo |
    sort -r | while read -r m; do umount "$m" 2>/dev/null || umount -l "$m"; done
}

debian_mount() {  # what a command in the root needs: devices, proc, sys and the resolver
  rm -f "$1/etc/resolv.conf" && cp -L /etc/resolv.conf "$1/etc/resolv.conf"
  mount --bind /dev "$1/dev"
  mount --bind /dev/pts "$1/dev/pts"
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$1/dev/shm"
  mount -t proc proc "$1/proc"
  mount -t sysfs sysfs "$1/sys"
}

debian_remove() {  # a root or copy, never across into a mounted file system
  debian_umount "$1"
  rm -rf --one-file-system "$1"
}

debian_chroot() {  # a command in the root, as root, with a clean environment
  local root=$1; shift
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

debian_run() {  # as PID 1 of the namespace: the root's name, then the command's arguments
  local name=$1; shift
  local suite=${DEBIAN_SUITES[$name]} dir=$PWD/build/$name
  local root=$dir/root stamp=$dir/stamp
  # The second command: the suite by default; sanitize or bench on request.
  local second=${KIV_DEBIAN_CMD:-test}
  case "$second" in test|sanitize|bench) ;; *)
    echo "run.sh: KIV_DEBIAN_CMD must be test, sanitize or bench, not '$second'" >&2; exit 2 ;;
  esac
  local want="suite=$suite mirror=${DEBIAN_MIRROR:-default} recipe=$DEBIAN_RECIPE"
  mkdir -p "$dir"
  exec 9>"$dir/lock"
  flock 9
  # shellcheck disable=SC2064  # the folder is the one of this run, fixed now
  trap "debian_umount $(printf %q "$dir")" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  local t0=$SECONDS
  if [ -n "${KIV_DEBIAN_FRESH:-}" ] || [ ! -d "$root" ] ||
    [ "$(cat "$stamp" 2>/dev/null)" != "$want" ] || [ -n "$(find "$stamp" -mtime +6)" ]; then
    local new=$dir/root.new
    debian_remove "$new"
    echo "$name: debootstrap $suite (log in $dir/debootstrap.log)" >&2
    local mirror=(${DEBIAN_MIRROR:+"$DEBIAN_MIRROR"})
    debootstrap --variant=minbase --include=ca-certificates "$suite" "$new" "${mirror[@]}" \
      >"$dir/debootstrap.log" 2>&1 || { tail -n 20 "$dir/debootstrap.log" >&2; exit 1; }
    # Without a mirror named, the one debootstrap chose, as it wrote it into the root.
    local m=${DEBIAN_MIRROR:-$(awk '$1 == "deb" { print $2; exit }' "$new/etc/apt/sources.list")}
    if [ "$suite" = sid ]; then
      # Unstable has no updates or security suites, and its Release file may be past
      # its validity date between two pushes of the archive: accepted in this root only.
      printf 'deb %s %s main\n' "$m" "$suite" >"$new/etc/apt/sources.list"
      printf 'Acquire::Check-Valid-Until "false";\n' >"$new/etc/apt/apt.conf.d/99kiv-valid-until"
    else
      printf 'deb %s %s main\n' "$m" "$suite" "$m" "$suite-updates" \
        "$m-security" "$suite-security" >"$new/etc/apt/sources.list"
    fi
    # Packages' services are not started in the root.
    printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d"
    chmod +x "$new/usr/sbin/policy-rc.d"
    debian_mount "$new"
    debian_chroot "$new" sh -c 'apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get upgrade -y -qq >/dev/null'
    debian_umount "$new"
    debian_remove "$root"
    mv "$new" "$root"
    echo "$want" >"$stamp"
  fi
  debian_mount "$root"
  # The host's certificate authorities too, so that the root reaches what the host reaches.
  local host_ca=/etc/ssl/certs/ca-certificates.crt
  local local_ca=$root/usr/local/share/ca-certificates/host.crt
  if [ -f "$host_ca" ] && ! cmp -s "$host_ca" "$local_ca"; then
    cp "$host_ca" "$local_ca"
    # (quietly: the bundle is one file of many certificates, which its rehash step skips)
    debian_chroot "$root" update-ca-certificates >/dev/null 2>&1
  fi
  # An earlier run that was stopped may have left dpkg half done.
  debian_chroot "$root" dpkg --configure -a
  echo "$name: root ready in $((SECONDS - t0)) s" >&2
  # A clean copy of the checkout: its tracked files and the new ones git does not ignore.
  local copy=$root/root/kiv
  debian_remove "$copy"
  mkdir -p "$copy"
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ ! -e "$f" ] || printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$copy"
  local t1=$SECONDS
  debian_chroot "$root" sh -c 'cd /root/kiv && ./run.sh drivers' >"$dir/drivers.txt"
  echo "$name: ./run.sh drivers: $(($(wc -l <"$dir/drivers.txt") - 1)) drivers" \
    "($dir/drivers.txt) in $((SECONDS - t1)) s" >&2
  local t2=$SECONDS status=0
  debian_chroot "$root" sh -c 'cd /root/kiv && exec ./run.sh "$@"' sh "$second" "$@" ||
    status=$?
  # What the bench wrote, kept beside the root: the copy goes with the next run.
  if [ "$second" = bench ] && [ -f "$copy/build/bench/results.json" ]; then
    cp "$copy/build/bench/results.json" "$dir/bench-results.json"
  fi
  echo "$name: ./run.sh $second in $((SECONDS - t2)) s (exit $status);" \
    "all in $((SECONDS - t0)) s" >&2
  return "$status"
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
    # The driver module's entry points and option checks, then the write path.
    read -r -a targets <<<"${KIV_FUZZ_TARGETS:-construct xml options statistics driver_create validate config_file command_line lookalike subinterp create copy create_layer trial open facts convert}"
    each=$(( seconds / ${#targets[@]} )); [ "$each" -gt 0 ] || each=1
    runtime="$("$VENV/bin/python" -c "import atheris; print(atheris.path())")/asan_with_fuzzer.so"
    root=$PWD python="$(cd "$VENV" && pwd)/bin/python"
    for t in "${targets[@]}"; do
      corpus=build/fuzz/corpus/$t
      mkdir -p "$corpus"
      if [ -d "fuzz/corpus/$t" ]; then cp -n "fuzz/corpus/$t"/* "$corpus/" 2>/dev/null || true; fi
      echo "fuzz: $t for ${each}s" >&2
      status=0
      # Run from a scratch folder: what a target writes at a relative path lands there.
      scratch=build/fuzz/scratch/$t
      rm -rf "$scratch" && mkdir -p "$scratch"
      (cd "$scratch" && LD_PRELOAD="$runtime" \
        ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 PYTHONMALLOC=malloc \
        PYTHONPATH="$root/$stage" "$python" "$root/fuzz/fuzz_driver.py" "$t" \
        -max_total_time="$each" -timeout=60 -print_final_stats=1 \
        -artifact_prefix="$root/build/fuzz/" "$root/$corpus") >"build/fuzz/$t.log" 2>&1 ||
        status=$?
      rm -rf "$scratch"
      grep -E "executed_units|ERROR|Traceback|Error:" "build/fuzz/$t.log" | head -20 >&2 || true
      [ "$status" -eq 0 ] || { echo "fuzz: finding in $t (build/fuzz/$t.log)" >&2; exit 1; }
    done
    ;;
  lint)
    # Every check runs, whatever the ones before found; the exit status says whether all
    # passed. clang-format reads .clang-format; ruff its settings in pyproject.toml.
    need_apt clang-format shellcheck; ensure_venv main
    [ -x "$VENV/bin/ruff" ] || { echo "run.sh: no ruff in $VENV (pyproject's dev extra)" >&2; exit 1; }
    failed=()
    mapfile -t cpp < <(find src bench fuzz -name '*.cpp' -o -name '*.hpp' | sort)
    clang-format --dry-run -Werror "${cpp[@]}" || failed+=(clang-format)
    "$VENV/bin/ruff" format --check . || failed+=("ruff format")
    "$VENV/bin/ruff" check . || failed+=("ruff check")
    shellcheck run.sh .ci/run || failed+=(shellcheck)
    [ ${#failed[@]} -eq 0 ] || { echo "lint: failed: ${failed[*]}" >&2; exit 1; }
    echo "lint: C++, Python and shell as they should be" >&2
    ;;
  wheel)
    # A wheel for machines with the same Python and GDAL, then a smoke test of it in two
    # throwaway virtual environments: one that sees GDAL's binding, one that does not.
    need_apt "${APT_BASE[@]}"; ensure_venv main
    "$VENV/bin/python" -m pip wheel -q --no-build-isolation --no-deps . -w dist/
    # shellcheck disable=SC2012  # the newest wheel; their names are plain
    whl=$PWD/$(ls -t dist/kiv-*.whl | head -n 1)
    echo "wheel: $whl" >&2
    smoke=$PWD/build/wheel-smoke
    rm -rf "$smoke"
    "$PY" -m venv --system-site-packages "$smoke/gdal"
    "$PY" -m venv "$smoke/bare"
    cd "$smoke"
    for v in gdal bare; do "$v/bin/python" -m pip install -q "$whl"; done
    gdal/bin/python -c "import kiv._algos.geo.driver as d; print(len(d.DriveStatistics()), 'drivers')"
    gdal/bin/kiv-drivers list | sed -n '1,3p'
    status=0; out=$(bare/bin/kiv-drivers list 2>&1) || status=$?
    if [ "$status" -ne 1 ] || [ "$(wc -l <<<"$out")" -ne 1 ]; then
      echo "wheel: without GDAL's binding kiv-drivers gave exit $status and:" >&2
      echo "$out" >&2
      exit 1
    fi
    echo "without GDAL's binding (exit 1): $out"
    ;;
  test-all)
    # The suite here, then the README's two commands in every Debian root; each runs
    # even when one before it failed, and the exit status says whether all passed.
    failed=()
    for c in test test-debian12 test-debian13 test-debian-unstable; do
      t=$SECONDS
      "$PWD/run.sh" "$c" "$@" || failed+=("$c")
      echo "test-all: $c done in $((SECONDS - t)) s" >&2
    done
    [ ${#failed[@]} -eq 0 ] || { echo "test-all: failed: ${failed[*]}" >&2; exit 1; }
    ;;
  test-debian12|test-debian13|test-debian-unstable)
    [ "$(id -u)" -eq 0 ] || exec sudo \
      --preserve-env=CI,KIV_DEBIAN_MIRROR,KIV_DEBIAN_FRESH,KIV_DEBIAN_CMD "$PWD/run.sh" "$cmd" "$@"
    need_apt debootstrap
    exec unshare --mount --propagation private --pid --fork --kill-child \
      "$PWD/run.sh" debian-in-namespace "${cmd#test-}" "$@"
    ;;
  debian-in-namespace)  # what test-debianN runs inside its own namespace
    debian_run "$@"
    ;;
  *)
    sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
