# Shared by the project's commands: tools, the interpreter, the build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc 2>/dev/null || echo 4)"

# Installs the build tools from Debian's packages when a fresh machine lacks them.
ensure_tools() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v g++ >/dev/null || missing+=(g++)
  command -v make >/dev/null || missing+=(make)
  if [ "${1:-}" = valgrind ]; then
    command -v valgrind >/dev/null || missing+=(valgrind)
    command -v gdb >/dev/null || missing+=(gdb)
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    if [ "$(id -u)" = 0 ]; then apt-get update -qq && apt-get install -y -qq "${missing[@]}"
    else sudo apt-get update -qq && sudo apt-get install -y -qq "${missing[@]}"; fi
  fi
}

# configure_and_build BUILD_DIR [cmake args...]
configure_and_build() {
  local dir="$1"; shift
  local py_arg=()
  if [ -n "${VPC_PYTHON:-}" ]; then py_arg=(-DVPC_PYTHON="$VPC_PYTHON"); fi
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${py_arg[@]}" "$@"
  cmake --build "$dir" -j "$JOBS"
}

python_of() {
  sed -n 's/^VPC_PYTHON_EXE_CACHED:INTERNAL=//p' "$1/CMakeCache.txt"
}
