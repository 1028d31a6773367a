# Shared by the scripts: the repository root and the package install.
set -euo pipefail

OBX5_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export DEBIAN_FRONTEND=noninteractive
# ccache (when the build finds it): paths below the root count relative to it, so another
# clone of the tree hits the same entries.
export CCACHE_BASEDIR="$OBX5_ROOT" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"

# Installs what scripts/packages.txt lists and is missing; refreshes the package lists only
# when an install cannot go ahead without it.
install_packages() {
  local wanted=() missing=() p
  mapfile -t wanted < <(grep -v '^\s*#' "$OBX5_ROOT/scripts/packages.txt" | awk 'NF {print $1}')
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "These packages are missing; run as root to install them: ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  if ! apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# Configures (once) and builds a preset.
build_preset() {
  local preset=$1
  shift
  cd "$OBX5_ROOT"
  [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" "$@"
}
