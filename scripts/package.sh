#!/usr/bin/env bash
# Builds the Debian package: installs the missing Debian packages, builds into build/ (through
# scripts/setup.sh) and writes build/umbraline_<version>_<arch>.deb with CPack. Arguments are passed
# to CMake's configure step. Install the package with: sudo apt install ./build/umbraline_*.deb
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/setup.sh "$@"
cpack -G DEB --config build/CPackConfig.cmake -B build >/dev/null
version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build/CPackConfig.cmake)"
package="build/umbraline_${version}_$(dpkg --print-architecture).deb"
[[ -f "$package" ]] || { echo "no package made at $package" >&2; exit 1; }
echo "$package"
