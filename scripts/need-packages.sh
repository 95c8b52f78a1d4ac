#!/bin/sh
# need-packages.sh PACKAGE...: makes sure the Debian packages named are
# installed before make builds anything. As root it installs the missing ones
# with apt-get; otherwise it prints the one command that would, and fails, so
# that make stops. Without dpkg (not Debian) it cannot check, says so and
# goes on: the build then finds out for itself.
set -eu
me=need-packages

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "$me: no dpkg-query here, so the packages ($*) cannot be checked; going on" >&2
  exit 0
fi

# A removed package whose configuration files remain is still known to dpkg
# (dpkg -s succeeds), so its status must end in "installed".
missing=""
for p in "$@"; do
  case $(dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null || true) in
    *" installed"*) ;;
    *) missing="$missing $p" ;;
  esac
done
[ -n "$missing" ] || exit 0
missing=${missing# }

if [ "$(id -u)" = 0 ]; then
  echo "$me: installing the missing Debian packages: $missing" >&2
  apt-get update </dev/null
  # shellcheck disable=SC2086 # one word per package
  DEBIAN_FRONTEND=noninteractive apt-get install -y $missing </dev/null
  exit 0
fi

if command -v sudo >/dev/null 2>&1; then
  echo "$me: Debian packages missing; install them, then run make again:" >&2
  echo "  sudo apt-get install $missing" >&2
else
  echo "$me: Debian packages missing; install them as root, then run make again:" >&2
  echo "  apt-get install $missing" >&2
fi
exit 1
