#!/usr/bin/env bash
# scripts/install-deps.sh asks apt-get only for what is missing, and not at all (no root,
# no network) when everything is there. dpkg-query and apt-get are stand-ins here.
# Usage: install_deps_test.sh SOURCE_DIR
set -euo pipefail
script=$(cd "$1" && pwd)/scripts/install-deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install_deps_test: $*" >&2; exit 1; }

mkdir "$work/bin"
# Installed: the packages named in $work/installed, one a line.
cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/sh
package=$(eval echo "\${$#}")
grep -qx -- "$package" "$WORK/installed" || { echo "dpkg-query: no packages found matching $package" >&2; exit 1; }
printf 'ii '
SH
cat >"$work/bin/apt-get" <<'SH'
#!/bin/sh
echo "apt-get $*" >>"$WORK/apt-get.log"
SH
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*
run() {  # run ARGS... : install-deps.sh with the stand-ins; what apt-get was asked
  rm -f "$work/apt-get.log"
  WORK=$work PATH="$work/bin:$PATH" "$script" "$@" >"$work/out.txt"
  cat "$work/apt-get.log" 2>/dev/null || true
}

"$script" --list >"$work/build-packages"
grep -qx libavformat-dev "$work/build-packages" || fail "--list does not list libavformat-dev"

# Everything there: apt-get is not run at all.
{ cat "$work/build-packages"; echo bash-completion; echo libyuv0; } >"$work/installed"
[ -z "$(run)" ] || fail "apt-get was run with every package installed: $(run)"

# One missing: the package lists are fetched, and only that one is installed.
grep -vx bash-completion "$work/installed" >"$work/kept" && mv "$work/kept" "$work/installed"
asked=$(run)
[ "$(echo "$asked" | head -n1)" = "apt-get -o DPkg::Lock::Timeout=600 update" ] || fail "no update first: $asked"
[ "$(echo "$asked" | sed -n 2p)" = \
  "apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends bash-completion" ] ||
  fail "not only the missing package: $asked"

# --extra adds its tools, and again only what is missing.
echo bash-completion >>"$work/installed"
asked=$(run --extra | sed -n 2p)
case $asked in *" clang "*valgrind*) ;; *) fail "--extra does not install its tools: $asked" ;; esac
case $asked in *libavformat-dev*|*bash-completion*) fail "--extra reinstalls what is there: $asked" ;; esac

# --list installs nothing.
[ -z "$(run --list)" ] || fail "--list ran apt-get"
echo "install_deps_test: passed"
