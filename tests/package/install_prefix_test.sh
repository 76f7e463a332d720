#!/bin/sh
# `cmake --install` of a build tree under prefixes other than the configured one: the user
# unit must name the driver (and its README) under the prefix the install used, and the
# manual pages land in that prefix's man1.
#
#   tests/package/install_prefix_test.sh BUILD_DIR
set -eu
build=${1:?usage: install_prefix_test.sh BUILD_DIR}
me=install_prefix_test
fail() { echo "$me: FAIL: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zarn-prefix.XXXXXX")
trap 'rm -rf "$work"' EXIT
man_pages=$(sed -n 's/^ZARN_MAN_PAGES:BOOL=//p' "$build/CMakeCache.txt")

# check ROOT PREFIX: the installed tree under ROOT (a DESTDIR, or / for none) for PREFIX.
check() {
  root=$1 prefix=$2
  unit=$root$prefix/lib/systemd/user/zarn8k-driver.service
  [ -f "$unit" ] || fail "no unit $unit"
  want="ExecStart=$prefix/bin/zarn8k-driver --headless --log-dir %h/.local/state/zarn8k-driver"
  got=$(grep '^ExecStart=' "$unit") || fail "the unit has no ExecStart= line"
  [ "$got" = "$want" ] || fail "prefix $prefix: unit has '$got', not '$want'"
  want="Documentation=file://$prefix/share/doc/zarn8k-driver/README.md"
  got=$(grep '^Documentation=' "$unit") || fail "the unit has no Documentation= line"
  [ "$got" = "$want" ] || fail "prefix $prefix: unit has '$got', not '$want'"
  [ -x "$root$prefix/bin/zarn8k-driver" ] || fail "no $prefix/bin/zarn8k-driver"
  [ -f "$root$prefix/share/doc/zarn8k-driver/README.md" ] || fail "no README.md under $prefix"
  if [ "$man_pages" = ON ]; then
    for p in zarn8k-driver zarnctl zarn-devsim; do
      page=$root$prefix/share/man/man1/$p.1.gz
      [ -f "$page" ] || fail "no manual page $page"
      # The name line as roff writes it: "zarn\-devsim \- what it is".
      name=$(printf '%s' "$p" | sed 's/-/\\-/g')
      gzip -dc "$page" | grep -qF "$name \\- " || fail "$page has no NAME line for $p"
    done
  fi
}

# A staged install (as packagers do) and a direct one into a prefix that differs from the
# configured one.
DESTDIR=$work/stage cmake --install "$build" --prefix /opt/zarn-test >"$work/install1.log" 2>&1 ||
  fail "staged install failed: $(cat "$work/install1.log")"
check "$work/stage" /opt/zarn-test
cmake --install "$build" --prefix "$work/direct" >"$work/install2.log" 2>&1 ||
  fail "install into $work/direct failed: $(cat "$work/install2.log")"
check "" "$work/direct"
echo "$me: passed"
