#!/bin/sh
# need_packages_test.sh <need-packages.sh>: runs the package check against
# fake dpkg-query, apt-get, id and sudo, on a PATH that holds only them, so
# nothing is ever installed, and checks what it asks apt-get for, what it
# prints and its exit status.
set -eu
script=$1
sh=$(command -v sh)
unset DEBIAN_FRONTEND
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What dpkg knows: a package with configuration files left is not installed;
# one installed for a second architecture gives two lines.
cat >"$work/status" <<'DB'
cmake install ok installed
g++ install ok installed
gone deinstall ok config-files
multi deinstall ok config-files
multi install ok installed
DB
# Typed at the terminal: apt-get must read nothing of it.
echo yes >"$work/typed"

fake() {
  { echo "#!$sh"; cat; } >"$1"
  chmod +x "$1"
}

# check NAME UID SUDO DPKG APT_FAILS PACKAGES WANT_STATUS WANT_APT_LOG WANT_LINE
#   WANT_STATUS 0 or !0; WANT_APT_LOG the apt-get calls, "|" between them;
#   WANT_LINE a whole line the script must print ("" for none in particular).
failures=0
check() {
  name=$1 uid=$2 sudo=$3 dpkg=$4 apt_fails=$5 pkgs=$6 want_rc=$7 want_apt=$8 want_line=$9
  dir=$work/$name
  mkdir -p "$dir/bin"
  : >"$dir/apt.log"
  echo "$uid" >"$dir/uid"
  fake "$dir/bin/id" <<'F'
read -r u <"$STATE/uid"; echo "$u"
F
  fake "$dir/bin/apt-get" <<F
if read -r x; then got="stdin:\$x"; else got="stdin:none"; fi
echo "\${DEBIAN_FRONTEND:-unset} \$got \$*" >>"\$STATE/apt.log"
[ "\$1" != install ] || [ $apt_fails = no ]
F
  [ "$sudo" = no ] || fake "$dir/bin/sudo" <<'F'
exit 99
F
  [ "$dpkg" = no ] || fake "$dir/bin/dpkg-query" <<F
for p; do :; done
found=no
while read -r n s; do
  [ "\$n" != "\$p" ] || { echo "\$s"; found=yes; }
done <"$work/status"
[ \$found = yes ] || { echo "dpkg-query: no packages found matching \$p" >&2; exit 1; }
F
  # shellcheck disable=SC2086 # one word per package
  PATH=$dir/bin STATE=$dir "$sh" "$script" $pkgs <"$work/typed" >"$dir/out" 2>&1 &&
    rc=0 || rc=$?
  apt=$(tr '\n' '|' <"$dir/apt.log")
  apt=${apt%|}
  bad=""
  case $want_rc in
    0) [ "$rc" = 0 ] || bad="status $rc, wanted 0" ;;
    !0) [ "$rc" != 0 ] || bad="status 0, wanted a failure" ;;
  esac
  [ "$apt" = "$want_apt" ] || bad="$bad; apt-get calls [$apt], wanted [$want_apt]"
  [ -z "$want_line" ] || grep -qxF -- "$want_line" "$dir/out" ||
    bad="$bad; no line [$want_line]"
  if [ -n "$bad" ]; then
    echo "FAIL $name: ${bad#; }"
    sed 's/^/  | /' "$dir/out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

upd="unset stdin:none update"
check all-present 0 yes yes no "cmake g++ multi" 0 "" ""
check root-installs 0 yes yes no "cmake absent g++ gone" 0 \
  "$upd|noninteractive stdin:none install -y absent gone" ""
check root-install-fails 0 yes yes yes "absent" !0 \
  "$upd|noninteractive stdin:none install -y absent" ""
check user-all-present 1000 yes yes no "cmake multi" 0 "" ""
check user-with-sudo 1000 yes yes no "absent cmake gone" !0 "" \
  "  sudo apt-get install absent gone"
check user-without-sudo 1000 no yes no "absent cmake gone" !0 "" \
  "  apt-get install absent gone"
check no-dpkg 0 yes no no "absent cmake" 0 "" \
  "need-packages: no dpkg-query here, so the packages (absent cmake) cannot be checked; going on"
[ "$failures" = 0 ]
