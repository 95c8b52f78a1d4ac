#!/bin/sh
# Builds the Debian package of the build tree, checks what it holds and what it
# depends on, runs lintian on it (no error may remain), unpacks it and runs
# the unpacked program on the bundled example: its table must equal the one
# of the program in the build tree.
#   deb_test.sh <build tree> <scratch dir> <source tree> <program in the build tree> <cpack>
set -eu
build=$1 work=$2 src=$3 bin=$4 cpack=$5
# Without them the package is built with no Depends, or goes unchecked.
for tool in dpkg-shlibdeps lintian; do
  command -v $tool >/dev/null 2>&1 ||
    { echo "$tool is not installed (make test installs it: dpkg-dev, lintian)"; exit 1; }
done
rm -rf "$work"
mkdir -p "$work/root" "$work/built" "$work/unpacked"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/tolvane_*.deb)

dpkg-deb --contents "$deb" >"$work/contents"
for f in ./usr/bin/tolvane ./usr/bin/tolvane-report ./usr/share/man/man1/tolvane-report.1.gz \
  ./usr/bin/tolvane-factors ./usr/bin/tolvane-apply ./usr/share/man/man1/tolvane-factors.1.gz \
  ./usr/share/man/man1/tolvane-apply.1.gz \
  ./usr/include/tolvane/version.hpp \
  ./usr/include/tolvane/textio/textio.hpp ./usr/include/tolvane/utl/utl.hpp \
  ./usr/include/tolvane/krige/krige.hpp ./usr/share/man/man1/tolvane.1.gz \
  ./usr/share/doc/tolvane/LICENSE ./usr/share/doc/tolvane/examples/stations.txt \
  ./usr/share/doc/tolvane/examples/defect/stations.txt \
  ./usr/share/doc/tolvane/examples/defect/README.md \
  ./usr/share/doc/tolvane/copyright ./usr/share/doc/tolvane/changelog.gz \
  tolvaneConfig.cmake tolvaneConfigVersion.cmake tolvaneTargets.cmake tolvane.pc \
  libtolvane-textio. libtolvane-utl. libtolvane-krige.; do
  grep -q -F "$f" "$work/contents" || { echo "not in the package: $f"; cat "$work/contents"; exit 1; }
done
if grep -F /internal/ "$work/contents"; then echo "internal headers in the package"; exit 1; fi

# dpkg-shlibdeps found at least the C library the program links against.
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
case "$depends" in *libc6*) ;; *) echo "no computed dependencies"; exit 1 ;; esac
version=$(dpkg-deb --field "$deb" Version)
echo "Version: $version"
maintainer=$(dpkg-deb --field "$deb" Maintainer)
case "$maintainer" in *"<"*@*">") ;; *) echo "Maintainer without an address: $maintainer"; exit 1 ;; esac

# Errors of lintian are faults of the package; its warnings are shown.
lintian "$deb" >"$work/lintian" 2>&1 || true
cat "$work/lintian"
if grep -q '^E: ' "$work/lintian"; then echo "lintian finds errors in the package"; exit 1; fi

dpkg-deb -x "$deb" "$work/root"
libdir=$(dirname "$(find "$work/root" -name 'libtolvane-textio.*' | head -n 1)")
for d in built unpacked; do
  cp "$src/examples/stations.txt" "$src/examples/targets.txt" "$work/$d/"
done
(cd "$work/built" && "$bin" stations.txt targets.txt kriged.csv >console)
(cd "$work/unpacked" &&
  LD_LIBRARY_PATH=$libdir "$work/root/usr/bin/tolvane" stations.txt targets.txt kriged.csv >console)
cmp "$work/built/kriged.csv" "$work/unpacked/kriged.csv"
cmp "$work/built/console" "$work/unpacked/console"
echo "package $(basename "$deb"): contents, dependencies and example run match"

# With the Python module, its own package: the module alone, depending on
# NumPy, and the example kriged from it as the unpacked program writes it.
pydeb=$(ls "$work"/python3-tolvane_*.deb 2>/dev/null || true)
if [ -n "$pydeb" ]; then
  case "$(dpkg-deb --field "$pydeb" Depends)" in *python3-numpy*) ;;
    *) echo "python3-tolvane does not depend on python3-numpy"; exit 1 ;; esac
  if dpkg-deb --contents "$pydeb" | grep -v -F ./usr/lib/python3/ | grep -v '/$'; then
    echo "python3-tolvane holds more than the module"; exit 1
  fi
  dpkg-deb -x "$pydeb" "$work/pyroot"
  (cd "$work/unpacked" && PYTHONPATH="$work/pyroot/usr/lib/python3/dist-packages" /usr/bin/python3 -c '
import tolvane
sx, sy, z, _, _ = tolvane.read_stations("stations.txt")
tx, ty, istn, _, _ = tolvane.read_targets("targets.txt", len(sx))
est = iter(tolvane.krige(sx, sy, z, tx[istn == 0], ty[istn == 0]))
rows = open("kriged.csv", "rb").read().split(b"\r\n")[1:-1]
for r, k in zip(rows, istn):
    if k == 0:
        assert r.split(b",")[3].decode() == f"{next(est):16.8f}", r
')
  echo "package $(basename "$pydeb"): the module kriges the example as the program writes it"
fi
