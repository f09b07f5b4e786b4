#!/usr/bin/env bash
# Hygiene gate (`make lint`): clang-format over every tracked source, clang-tidy over the Linux
# build's own translation units and over the Windows backends (platform/win32, through the mingw
# build's compile database), and the OS-header check when it exists. Every stage runs even
# when an earlier one fails, so one run shows everything; the exit status is non-zero if any failed.
#
# Tidy: bugprone-* and concurrency-* findings are errors (WarningsAsErrors in .clang-tidy); the
# other checks are reported as warnings. Generated code (build tree) is neither formatted nor
# tidied, and its headers are included as system headers so their findings never show.
#
# Tidy looks at changed code: the translation units changed since the lint base, or including
# (directly or not) a header changed since then. The base is BRIM_LINT_BASE, else the commit in
# .ci/lint-base (the last commit whose whole tree passed); every unit is tidied when the base is
# "all" or unknown to git, and when .clang-tidy changed.
#
# The Windows backends are tidied as the mingw compiler sees them (clang-tidy with the mingw
# target and the cross compiler's C++ headers). Their database is the first of build/mingw-core
# and build/mingw that has one; with neither, build/mingw is configured (a configure only, no
# build and no Windows libraries: the backends include no generated code).
#
# Settings: BRIM_LINT_BUILD_DIR (default build/dev; configured with `cmake --preset dev` when it
# has no compile_commands.json), BRIM_LINT_WIN32_BUILD_DIR (a mingw build's folder), LINT_JOBS
# (default: the number of processors), BRIM_LINT_BASE.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build_dir=${BRIM_LINT_BUILD_DIR:-build/dev}
jobs=${LINT_JOBS:-$(nproc)}
source_dirs=(daemon platform installer tools tests bench)

pick_tool() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then
      echo "$name"
      return 0
    fi
  done
  return 1
}
clang_format=$(pick_tool clang-format-14 clang-format) || {
  echo "lint: clang-format not found (run scripts/setup-deps.sh)" >&2
  exit 2
}
clang_tidy=$(pick_tool clang-tidy-14 clang-tidy) || {
  echo "lint: clang-tidy not found (run scripts/setup-deps.sh)" >&2
  exit 2
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Full outputs stay here after the run (the summary below shows one line per finding).
log_dir=build/lint
mkdir -p "$log_dir"
failed=()

# ---- clang-format -------------------------------------------------------------------------
format_started=$(date +%s)
pathspecs=()
for dir in "${source_dirs[@]}"; do pathspecs+=("$dir/*.h" "$dir/*.cc"); done
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z -- "${pathspecs[@]}" >"$work/format-files"
else
  # A source tree without git (an unpacked archive): the same folders, never the build tree.
  find "${source_dirs[@]}" -type f \( -name '*.h' -o -name '*.cc' \) -print0 >"$work/format-files"
fi
format_count=$(tr -cd '\0' <"$work/format-files" | wc -c)
format_rc=0
xargs -0 -r -P "$jobs" -n 20 "$clang_format" --dry-run --Werror <"$work/format-files" \
  >"$log_dir/format.log" 2>&1 || format_rc=$?
grep -E '^[^ ].*: error: code should be clang-formatted' "$log_dir/format.log" | cut -d: -f1 |
  sort -u >"$work/format-bad"
format_bad=$(wc -l <"$work/format-bad")
if ((format_bad > 0)); then
  failed+=(format)
  echo "== clang-format: differences (fix with: $clang_format -i FILE)"
  sed 's/^/  /' "$work/format-bad"
elif ((format_rc != 0)); then
  failed+=(format)
  echo "== clang-format: failed"
  cat "$log_dir/format.log"
fi
format_time=$(($(date +%s) - format_started))

# ---- clang-tidy ---------------------------------------------------------------------------
tidy_started=$(date +%s)
if [[ ! -f $build_dir/compile_commands.json ]]; then
  echo "lint: configuring $build_dir"
  cmake --preset dev -B "$build_dir" >/dev/null || exit 2
fi
# Sources include the generated protobuf/gRPC headers, which exist only once built.
if ! cmake --build "$build_dir" -j "$jobs" --target brim_proto_client brim_proto_management_gen \
  >"$work/gen.log" 2>&1; then
  cat "$work/gen.log"
  echo "lint: could not generate the protobuf code in $build_dir" >&2
  exit 2
fi

# What changed since the lint base (committed, uncommitted and new files).
lint_base=${BRIM_LINT_BASE:-}
if [[ -z $lint_base && -f .ci/lint-base ]]; then lint_base=$(awk 'NF {print $1; exit}' .ci/lint-base); fi
tidy_scope="every unit"
: >"$work/changed"
if [[ -n $lint_base && $lint_base != all ]] &&
  git rev-parse --verify --quiet "$lint_base^{commit}" >/dev/null 2>&1; then
  {
    git diff --name-only "$lint_base" --
    git ls-files --others --exclude-standard
  } | sort -u >"$work/changed"
  # New checks can find fault in unchanged code.
  if ! grep -qx '\.clang-tidy' "$work/changed"; then
    tidy_scope="changed since ${lint_base:0:12}"
  fi
fi

# The translation units: the repository's own sources in a compile database, minus the build
# tree (generated code); the Linux database's without the Win32 backends (they need the mingw
# headers), the mingw database's only those. With a base, only those changed or including a
# changed header.
pick_units() {
  python3 - "$1" "$root" "$work/changed" "$tidy_scope" "$2" <<'EOF'
import json, os, re, sys
db_path, root, changed_path, scope, part = sys.argv[1:6]
root = os.path.realpath(root)
dirs = ("daemon", "platform", "installer", "tools", "tests", "bench")
files = set()
for entry in json.load(open(db_path)):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.split(os.sep)[0] in dirs and rel.startswith("platform/win32/") == (part == "win32"):
        files.add(rel)
if scope != "every unit":
    changed = {line.strip() for line in open(changed_path) if line.strip()}
    # Who includes whom: quoted include texts matched against the end of each source path.
    sources = []
    for d in dirs:
        for base, _, names in os.walk(os.path.join(root, d)):
            sources += [os.path.relpath(os.path.join(base, n), root)
                        for n in names if n.endswith((".h", ".cc"))]
    by_name = {}
    for rel in sources:
        by_name.setdefault(os.path.basename(rel), []).append(rel)
    includers = {}
    pattern = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
    for rel in sources:
        with open(os.path.join(root, rel), errors="replace") as f:
            text = f.read()
        for inc in pattern.findall(text):
            for cand in by_name.get(os.path.basename(inc), []):
                if cand == inc or cand.endswith("/" + inc):
                    includers.setdefault(cand, set()).add(rel)
    touched, todo = set(), [c for c in changed if c.endswith((".h", ".cc"))]
    while todo:
        rel = todo.pop()
        if rel not in touched:
            touched.add(rel)
            todo.extend(includers.get(rel, ()))
    files &= touched
for f in sorted(files):
    sys.stdout.write(os.path.join(root, f) + "\0")
EOF
}
pick_units "$build_dir/compile_commands.json" linux >"$work/tidy-files" || exit 2

# The mingw build's database for the Windows backends.
win32_dir=${BRIM_LINT_WIN32_BUILD_DIR:-}
if [[ -z $win32_dir ]]; then
  for dir in build/mingw-core build/mingw; do
    if [[ -f $dir/compile_commands.json ]]; then
      win32_dir=$dir
      break
    fi
  done
fi
if [[ -z $win32_dir ]]; then
  win32_dir=build/mingw
  echo "lint: configuring $win32_dir for the Windows backends (configure only)"
  cmake --preset mingw -B "$win32_dir" >"$work/win32-configure.log" 2>&1 || {
    cat "$work/win32-configure.log"
    echo "lint: could not configure $win32_dir (mingw-w64: run scripts/setup-deps.sh)" >&2
    exit 2
  }
fi
pick_units "$win32_dir/compile_commands.json" win32 >"$work/tidy-win32-files" || exit 2
win32_count=$(tr -cd '\0' <"$work/tidy-win32-files" | wc -c)
tidy_count=$(($(tr -cd '\0' <"$work/tidy-files" | wc -c) + win32_count))
# clang finds the mingw C headers for the target itself, not the cross compiler's C++ library:
# its folders come from that compiler's own search list.
win32_args=(--extra-arg=--target=x86_64-w64-mingw32 --extra-arg=-nostdinc++
  --extra-arg=-Wno-error --extra-arg=-Wno-unknown-warning-option)
if ((win32_count > 0)); then
  win32_cxx=$(python3 - "$win32_dir/compile_commands.json" <<'EOF'
import json, shlex, sys
entry = json.load(open(sys.argv[1]))[0]
print((entry.get("arguments") or shlex.split(entry["command"]))[0])
EOF
  )
  while read -r dir; do
    win32_args+=("--extra-arg=-isystem$dir")
  done < <("$win32_cxx" -E -x c++ -v - </dev/null 2>&1 |
    sed -n '/^#include <...> search starts here:/,/^End of search list/p' | grep '/c++' |
    sed 's/^ *//')
fi

# Include folders inside the build tree hold generated code: make them system headers.
mapfile -t gen_includes < <(python3 - "$build_dir/compile_commands.json" "$root" <<'EOF'
import json, os, shlex, sys
db_path, root = sys.argv[1], os.path.realpath(sys.argv[2])
build = os.path.realpath(os.path.dirname(db_path))
seen = set()
for entry in json.load(open(db_path)):
    args = entry.get("arguments") or shlex.split(entry["command"])
    for i, arg in enumerate(args):
        path = None
        if arg == "-I" and i + 1 < len(args):
            path = args[i + 1]
        elif arg.startswith("-I") and len(arg) > 2:
            path = arg[2:]
        if path is None:
            continue
        path = os.path.realpath(os.path.join(entry["directory"], path))
        if (path + "/").startswith(build + "/") and path not in seen:
            seen.add(path)
            print(path)
EOF
)
# The build's -Werror (BRIM_WERROR) is the compiler's gate, not tidy's: GCC's options clang does
# not know (-Wno-restrict) would otherwise fail every unit.
extra_args=(--extra-arg=-Wno-error --extra-arg=-Wno-unknown-warning-option)
for dir in "${gen_includes[@]}"; do extra_args+=("--extra-arg=-isystem$dir"); done

rm -rf "$log_dir/tidy"
mkdir -p "$log_dir/tidy"
export clang_tidy log_dir
# tidy_one FILE DATABASE_DIR LOG_PREFIX CLANG_TIDY_ARGS...
tidy_one() {
  local log
  log="$log_dir/tidy/$3$(echo "$1" | tr '/' '_').log"
  "$clang_tidy" -p "$2" --quiet "${@:4}" "$1" >"$log" 2>&1
  echo $? >"$log.rc"
}
export -f tidy_one
xargs -0 -r -P "$jobs" -I{} bash -c 'tidy_one "$@"' _ {} "$build_dir" "" "${extra_args[@]}" \
  <"$work/tidy-files"
xargs -0 -r -P "$jobs" -I{} bash -c 'tidy_one "$@"' _ {} "$win32_dir" win32- "${win32_args[@]}" \
  <"$work/tidy-win32-files"

tidy_failed_units=0
for rc in "$log_dir"/tidy/*.rc; do
  [[ -e $rc ]] || continue
  if [[ $(cat "$rc") != 0 ]]; then tidy_failed_units=$((tidy_failed_units + 1)); fi
done
# A header's finding shows once per translation unit including it: count each place once.
cat "$log_dir"/tidy/*.log 2>/dev/null >"$log_dir/tidy.log"
grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error): ' "$log_dir/tidy.log" | sed "s|^$root/||" |
  sort -u >"$work/tidy-findings"
tidy_errors=$(grep -c ': error: ' "$work/tidy-findings")
tidy_warnings=$(grep -c ': warning: ' "$work/tidy-findings")
if ((tidy_warnings > 0)); then
  echo "== clang-tidy: warnings (reported, not failing)"
  grep ': warning: ' "$work/tidy-findings" | sed 's/^/  /'
fi
if ((tidy_errors > 0 || tidy_failed_units > 0)); then
  failed+=(tidy)
  echo "== clang-tidy: errors (full output: $log_dir/tidy.log)"
  if ((tidy_errors > 0)); then
    grep ': error: ' "$work/tidy-findings" | sed 's/^/  /'
  else
    # Failed without a located finding (crash, bad database): show the raw output.
    sed 's/^/  /' "$log_dir/tidy.log"
  fi
fi
tidy_time=$(($(date +%s) - tidy_started))

# ---- OS headers -------------------------------------------------------------------------------
os_headers="absent, skipped"
if [[ -f scripts/check-os-headers.sh ]]; then
  echo "== check-os-headers"
  if bash scripts/check-os-headers.sh; then
    os_headers="passed"
  else
    os_headers="FAILED"
    failed+=(os-headers)
  fi
fi

# ---- summary ----------------------------------------------------------------------------------
echo "== lint summary"
echo "  clang-format ($($clang_format --version | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -1)):" \
  "$format_count files, $format_bad need formatting (${format_time}s)"
echo "  clang-tidy ($($clang_tidy --version | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -1)):" \
  "$tidy_count translation units ($win32_count of them Windows backends through $win32_dir;" \
  "$tidy_scope), $tidy_errors errors, $tidy_warnings warnings," \
  "$tidy_failed_units units failed (${tidy_time}s, $jobs jobs)"
if ((tidy_warnings > 0)); then
  grep ': warning: ' "$work/tidy-findings" | grep -oE '\[[^]]+\]$' | sort | uniq -c |
    sort -rn | sed 's/^ */    /'
fi
echo "  check-os-headers: $os_headers"
if ((${#failed[@]} > 0)); then
  echo "lint: FAILED (${failed[*]})"
  exit 1
fi
echo "lint: passed"
