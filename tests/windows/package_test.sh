#!/usr/bin/env bash
# The Windows package as an operator unpacks it: scripts/package-windows run
# over the cross-built tree, the zip listed and compared with the sources, the
# programs checked to need no DLL from the toolchain, and the packaged daemon
# started under wine. Run by scripts/test-windows after the build (wine set
# up); skips with a message while the programs are not built yet.
#   tests/windows/package_test.sh [build folder]   (default build-windows/tree)
set -euo pipefail
cd "$(dirname "$0")/../.."

TREE=${1:-build-windows/tree}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}

# The DLL names of `objdump -p` hold none of the toolchain's runtimes
# (libstdc++, libgcc, libwinpthread) or of the libraries built for the tree.
only_system_dlls() { ! grep -Eqi '^(lib|ssl|crypto|yaml|fmt)' "$1"; }

# Whatever the tree holds: without the programs the script stops and names them.
mkdir -p "$work/empty-tree"
: >"$work/empty-tree/CMakeCache.txt"
if TARVO_WINDOWS_TREE="$work/empty-tree" bash scripts/package-windows "$work/none" >"$work/absent.out" 2>&1; then
  check "package-windows fails without the programs" false
else
  check "package-windows names the missing programs" grep -q 'tarvo-ex-api.exe tarvo-admin.exe' "$work/absent.out"
fi
check "no zip is made without the programs" test ! -e "$work/none/"*.zip

if [[ ! -f "$TREE/src/tarvo/tarvo-ex-api.exe" || ! -f "$TREE/src/tarvo/tarvo-admin.exe" ]]; then
  echo "package test: SKIPPED the package itself: $TREE/src/tarvo has no tarvo-ex-api.exe and tarvo-admin.exe yet"
  exit $((failures > 0))
fi

zip_file=$(TARVO_WINDOWS_TREE="$TREE" bash scripts/package-windows "$work/out" | tail -n 1)
check "the zip is named after the version" test -f "$zip_file"

python3 -c 'import sys, zipfile; print("\n".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$zip_file" \
  >"$work/listed"
{
  printf '%s\n' tarvo/ tarvo/bin/ tarvo/bin/tarvo-ex-api.exe tarvo/bin/tarvo-admin.exe tarvo/config.ini \
    tarvo/INSTALL.txt tarvo/executor/ tarvo/log/ tarvo/ssl/ tarvo/share/ tarvo/share/tarvo/ \
    tarvo/share/tarvo/logging/
  for f in src/tarvo/settings/logging/*.yaml; do echo "tarvo/share/tarvo/logging/${f##*/}"; done
} | sort >"$work/expected"
check "the zip holds exactly the layout of C:\\tarvo" diff -u "$work/expected" "$work/listed"
check "the Windows logging file is there" grep -qx 'tarvo/share/tarvo/logging/agent-server-win.yaml' "$work/listed"

mkdir "$work/unpacked"
python3 -m zipfile -e "$zip_file" "$work/unpacked"
root="$work/unpacked/tarvo"
for f in src/tarvo/settings/logging/*.yaml; do
  check "${f##*/} as in the sources" cmp -s "$f" "$root/share/tarvo/logging/${f##*/}"
done
check "config.ini as in packaging/windows" cmp -s packaging/windows/config.ini "$root/config.ini"
check "the install note gives the service install line" \
  grep -qF 'sc.exe create tarvo-ex-api binPath= "C:\tarvo\bin\tarvo-ex-api.exe --config C:\tarvo\config.ini" start= auto' \
  "$root/INSTALL.txt"
check "the install note gives the program's own service install line" \
  grep -qF 'C:\tarvo\bin\tarvo-ex-api.exe --install-service --config C:\tarvo\config.ini' "$root/INSTALL.txt"
for p in tarvo-ex-api.exe tarvo-admin.exe; do
  check "$p as built" cmp -s "$TREE/src/tarvo/$p" "$root/bin/$p"
  # Only the system's DLLs: the C and C++ runtimes and the libraries are linked in.
  x86_64-w64-mingw32-objdump -p "$root/bin/$p" | sed -n 's/^\tDLL Name: //p' >"$work/$p.dlls"
  check "$p imports DLLs" test -s "$work/$p.dlls"
  check "$p needs no DLL from the toolchain or the libraries" only_system_dlls "$work/$p.dlls"
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$TREE/CMakeCache.txt")
if command -v wine >/dev/null 2>&1; then
  for p in tarvo-ex-api tarvo-admin; do
    out=$(timeout 120 wine "$root/bin/$p.exe" --version </dev/null 2>/dev/null | tr -d '\r' || true)
    check "the packaged $p.exe runs under wine ($out)" test "$out" = "$p $version"
  done
fi

((failures == 0)) || { echo "package test: $failures check(s) failed" >&2; exit 1; }
echo "package test: passed"
