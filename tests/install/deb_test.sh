#!/usr/bin/env bash
# cpack -G DEB in the build directory makes a package that installs the
# program, its manual page and its bash completion.
set -u
build=${1:?usage: deb_test.sh <build dir>}
for tool in cpack dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "skip: $tool is not installed"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  exit 1
fi
deb=$(ls "$tmp"/*.deb)
contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
failures=0
for f in ./usr/bin/morvane-backend ./usr/share/man/man1/morvane-backend.1 \
  ./usr/share/bash-completion/completions/morvane-backend; do
  if ! grep -qxF "$f" <<<"$contents"; then
    echo "FAIL the package lacks $f"
    failures=$((failures + 1))
  fi
done
[ "$(dpkg-deb -f "$deb" Package)" = morvane-backend ] || { echo "FAIL package name"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] || { printf '%s\n' "$contents"; exit 1; }
echo "deb package: all passed"
