#!/usr/bin/env bash
# Checks the Debian package with lintian (no error or warning), then installs it in a fresh
# minimal Debian 12 root and checks it from inside: the programs run and their manual pages
# render, the user unit is sound and enabled for nobody, the dialout note, the copyright
# file and the changelog are there, the installed driver serves its pipe with a simulated
# device, and removing the package leaves none of its files. Needs root (debootstrap,
# chroot, mounts).
#
#   tests/package/deb_install_test.sh [DEB]     DEB: default the one in build/packages/
#   tests/package/deb_install_test.sh --base-only
#                                               only make the cached minimal root
#
# The minimal root is made once (debootstrap --variant=minbase, plus man-db to read the
# manual pages) and kept in $ZARN_DEBIAN_BASE (default /var/tmp/zarn-deb-test-base); each
# run installs into a copy. A root made with other extra packages is made again.
# The mirror is the first of this machine's apt sources unless $ZARN_DEBIAN_MIRROR names one.
# Not root: fails, unless ZARN_SKIP_ROOT_TESTS=1 (then it says it skipped and exits 0).
set -euo pipefail
cd "$(dirname "$0")/../.."

me=deb_install_test
fail() { echo "$me: FAIL: $*" >&2; exit 1; }
note() { echo "$me: $*"; }

if [ "$(id -u)" -ne 0 ]; then
  if [ "${ZARN_SKIP_ROOT_TESTS:-0}" = 1 ]; then
    echo "$me: skipped: needs root"
    exit 0
  fi
  fail "needs root (debootstrap, chroot, mount); ZARN_SKIP_ROOT_TESTS=1 skips it"
fi

base_only=0
deb=
case "${1:-}" in
  --base-only) base_only=1 ;;
  "") ;;
  *) deb=$1 ;;
esac

for t in debootstrap chroot mount umount dpkg-deb flock lintian; do
  command -v "$t" >/dev/null 2>&1 || fail "missing tool $t (run scripts/setup-debian.sh)"
done

# --- the cached minimal root -------------------------------------------------------------
base=${ZARN_DEBIAN_BASE:-/var/tmp/zarn-deb-test-base}
base_include=man-db
make_base() {
  # One maker at a time (test.sh prepares it while the package builds).
  exec 8>"$base.lock"
  flock 8
  if [ ! -x "$base/bin/bash" ] || [ "$(cat "$base/.zarn-include" 2>/dev/null)" != "$base_include" ]; then
    local mirror=${ZARN_DEBIAN_MIRROR:-}
    [ -n "$mirror" ] || mirror=$(awk '/^URIs:/{print $2; exit}' \
                                  /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    [ -n "$mirror" ] || mirror=$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
    [ -n "$mirror" ] || fail "no Debian mirror in this machine's apt sources (set ZARN_DEBIAN_MIRROR)"
    note "making a minimal Debian 12 root in $base (once) from $mirror ..."
    rm -rf "$base.tmp"
    debootstrap --variant=minbase --include="$base_include" bookworm "$base.tmp" "$mirror" \
      >"$base.log" 2>&1 || fail "debootstrap failed (its output: $base.log)"
    echo "$base_include" >"$base.tmp/.zarn-include"
    rm -rf "$base"
    mv "$base.tmp" "$base"
  fi
  flock -u 8
  exec 8>&-
}
make_base
[ "$base_only" -eq 0 ] || exit 0

# --- the package -------------------------------------------------------------------------
if [ -z "$deb" ]; then
  debs=(build/packages/zarn8k-driver_*.deb)
  [ -f "${debs[0]}" ] || fail "no build/packages/zarn8k-driver_*.deb (run scripts/package.sh deb)"
  [ ${#debs[@]} -eq 1 ] || fail "more than one .deb in build/packages: ${debs[*]}"
  deb=${debs[0]}
fi
[ -f "$deb" ] || fail "no such package: $deb"
pkg=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
[ "$pkg" = zarn8k-driver ] || fail "package name is '$pkg', not zarn8k-driver"
note "testing $deb ($pkg $version)"

# --- lintian: no error and no warning (info tags are shown, not fatal) -------------------
# Overrides, should one be needed, go in the package with a comment saying why.
lintian_out=$(mktemp)
if ! lintian --fail-on error,warning --display-info "$deb" >"$lintian_out" 2>&1; then
  fail "lintian finds errors or warnings in $deb:$(printf '\n'; cat "$lintian_out")"
fi
grep -v '^running with root privileges' "$lintian_out" | sed "s/^/$me: lintian: /" || true
rm -f "$lintian_out"

# --- a fresh copy of the root, with /proc and /dev for the programs and the pseudo-terminals
work=$(mktemp -d /var/tmp/zarn-deb-test.XXXXXX)
root=$work/root
pids=()
mounted() { grep -q " $root/" /proc/mounts; }
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  exec 3>&- 2>/dev/null || true
  wait 2>/dev/null || true
  for d in dev/pts dev proc; do
    umount "$root/$d" 2>/dev/null || umount -l "$root/$d" 2>/dev/null || true
  done
  # Never delete through a mount that is still there (it would be the host's /dev).
  if mounted; then
    echo "$me: $root still has mounts; left in place" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
cp -a "$base" "$root"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"

in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# --- install ---------------------------------------------------------------------------
cp "$deb" "$root/tmp/$pkg.deb"
# The Depends must hold in a minimal system: no apt-get -f here.
in_root dpkg -i "/tmp/$pkg.deb" >"$work/dpkg-i.out" 2>&1 ||
  fail "dpkg -i failed in a minimal Debian 12:$(printf '\n'; cat "$work/dpkg-i.out")"
rm "$root/tmp/$pkg.deb"
in_root dpkg-query -L "$pkg" >"$work/files" || fail "dpkg -L $pkg failed after installing"

# --- the programs and the files --------------------------------------------------------
out=$(in_root zarn8k-driver --version) || fail "zarn8k-driver --version exited $?"
[ "$out" = "zarn8k-driver $version" ] ||
  fail "zarn8k-driver --version printed '$out', not 'zarn8k-driver $version'"
in_root zarnctl --help >"$work/zarnctl-help" 2>&1 ||
  fail "zarnctl --help exited non-zero: $(cat "$work/zarnctl-help")"
grep -q 'send' "$work/zarnctl-help" || fail "zarnctl --help does not show its commands"
in_root zarn-devsim --help >/dev/null 2>&1 || fail "zarn-devsim --help exited non-zero"

unit_rel=usr/lib/systemd/user/zarn8k-driver.service
unit=$root/$unit_rel
[ -f "$unit" ] || fail "no user unit /$unit_rel"
grep -qx "/$unit_rel" "$work/files" || fail "/$unit_rel is not the package's file"
grep -qx 'WantedBy=default.target' "$unit" || fail "the unit is not wanted by default.target"
grep -qx 'Restart=on-failure' "$unit" || fail "the unit has no Restart=on-failure"
# "Already running on this pipe" (exit 1) and a bad command line (exit 2) do not mend
# themselves: restarting them every few seconds for ever helps nobody.
prevent=" $(sed -n 's/^RestartPreventExitStatus=//p' "$unit" | tr '\n' ' ') "
for code in 1 2; do
  [[ "$prevent" == *" $code "* ]] || fail "the unit restarts the driver after exit $code"
done
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
exec_pre=$(sed -n 's/^ExecStartPre=//p' "$unit")
[ -n "$exec_start" ] || fail "the unit has no ExecStart="
for cmd in "$exec_pre" "$exec_start"; do
  [ -n "$cmd" ] || continue
  prog=${cmd%% *}
  if [ ! -f "$root$prog" ] || [ ! -x "$root$prog" ]; then
    fail "the unit runs $prog, which is not an executable file in the installed system"
  fi
done
[[ " $exec_start " == *" --log-dir "* ]] ||
  fail "the unit's ExecStart passes no --log-dir (the default, beside /usr/bin, is not writable)"
# Installing enables the unit for nobody, and ran no systemctl.
enabled=$(find "$root/etc/systemd" "$root/usr/lib/systemd" -name 'zarn8k-driver.service' -type l \
          2>/dev/null || true)
[ -z "$enabled" ] || fail "the package enabled the unit: ${enabled//$root/}"

doc=$root/usr/share/doc/$pkg
[ -f "$doc/README.md" ] || fail "no /usr/share/doc/$pkg/README.md"
# shellcheck disable=SC2016  # the text itself, $USER unexpanded
grep -qF 'adduser $USER dialout' "$doc/README.Debian" 2>/dev/null ||
  fail "/usr/share/doc/$pkg/README.Debian does not tell how to join the dialout group"
grep -q 'systemctl --user enable --now zarn8k-driver' "$doc/README.Debian" ||
  fail "/usr/share/doc/$pkg/README.Debian does not tell how to enable the user unit"

# The licence and the changelog where Debian keeps them; the changelog's newest entry is
# this version.
[ -f "$doc/copyright" ] || fail "no /usr/share/doc/$pkg/copyright"
cmp -s packaging/linux/copyright "$doc/copyright" ||
  fail "/usr/share/doc/$pkg/copyright is not packaging/linux/copyright"
top=$(gzip -dc "$doc/changelog.gz" | head -n 1) || fail "no readable /usr/share/doc/$pkg/changelog.gz"
[[ "$top" == "$pkg ($version) "* ]] || fail "the changelog's newest entry is '$top', not $version"

# The manual pages render with man(1) as a user reads them.
for prog in zarn8k-driver zarnctl zarn-devsim; do
  grep -qx "/usr/share/man/man1/$prog.1.gz" "$work/files" ||
    fail "the package has no /usr/share/man/man1/$prog.1.gz"
  in_root env MANWIDTH=80 man -P cat "$prog" >"$work/man.$prog" \
    2>"$work/man.$prog.err" || fail "man $prog failed: $(cat "$work/man.$prog.err")"
  [ ! -s "$work/man.$prog.err" ] || fail "man $prog warns: $(cat "$work/man.$prog.err")"
  grep -q '^NAME$' "$work/man.$prog" || fail "man $prog shows no NAME section"
  grep -Eq "^ +$prog +- " "$work/man.$prog" || fail "man $prog has no name line for $prog"
done
# zarnctl's page carries its options and commands, the driver's its options.
for want in '--pipe PATH' '--json' 'flash-board' 'exit status'; do
  grep -qF -- "$want" "$work/man.zarnctl" || fail "man zarnctl does not show '$want'"
done
for want in '--log-dir DIR' '--headless' 'zarn_8k_driver'; do
  grep -qF -- "$want" "$work/man.zarn8k-driver" || fail "man zarn8k-driver does not show '$want'"
done

# The completion of zarnctl, once the source tree has one.
if [ -f tools/zarnctl/zarnctl.bash ]; then
  completion=/usr/share/bash-completion/completions/zarnctl
  grep -qx "$completion" "$work/files" || fail "the package has no $completion"
  cmp -s tools/zarnctl/zarnctl.bash "$root$completion" ||
    fail "$completion is not tools/zarnctl/zarnctl.bash"
fi

# --- the installed driver, run as the unit runs it, by a plain user ----------------------
in_root useradd --create-home --shell /bin/bash zarnuser || fail "useradd failed"
home=/home/zarnuser
uid=$(in_root id -u zarnuser)
gid=$(in_root id -g zarnuser)
# A command prefix, not a function: started in the background, $! is then the program's own
# pid (chroot and env exec it), which the test signals.
as_user=(chroot --userspec="$uid:$gid" "$root" /usr/bin/env -i "HOME=$home" USER=zarnuser
         LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin)
# The unit's command lines with %h as systemd expands it.
pre_cmd=${exec_pre//%h/$home}
start_cmd=${exec_start//%h/$home}
run=/tmp/zarn-pkg-run
mkdir -p "$root$run/ports"
chown -R "$uid:$gid" "$root$run"
mkfifo "$root$run/devsim.in"
# shellcheck disable=SC2086  # the unit's command line splits at spaces, as systemd does
"${as_user[@]}" $pre_cmd || fail "the unit's ExecStartPre failed: $pre_cmd"
"${as_user[@]}" zarn-devsim --port-dir "$run/ports" --device ttyZARN0:115200:mouse \
  <"$root$run/devsim.in" >"$work/devsim.out" 2>&1 &
pids+=($!)
exec 3>"$root$run/devsim.in"  # the simulator runs while its stdin is open

# wait_for SECONDS WHAT OUTPUT COMMAND...: polls COMMAND until it succeeds; when time runs
# out, fails with WHAT and the file OUTPUT as it is then.
wait_for() {
  local until=$((SECONDS + $1)) what=$2 output=$3
  shift 3
  until "$@"; do
    if [ "$SECONDS" -ge "$until" ]; then
      fail "$what; $(basename "$output"):$(printf '\n'; cat "$output" 2>/dev/null)"
    fi
    sleep 0.1
  done
}
wait_for 10 "zarn-devsim made no port ttyZARN0" "$work/devsim.out" \
  test -L "$root$run/ports/ttyZARN0"

# shellcheck disable=SC2086
"${as_user[@]}" $start_cmd --pipe "$run/pipe" --port-dir "$run/ports" >"$work/driver.out" 2>&1 &
driver=$!
pids+=("$driver")
wait_for 15 "the driver made no pipe $run/pipe" "$work/driver.out" test -S "$root$run/pipe"

# One client at a time: each send is a connection of its own. The socket appears before the
# driver listens, so the first request is retried briefly.
send() { "${as_user[@]}" zarnctl --pipe "$run/pipe" send "$@" 2>&1; }
version_line="{\"type\":\"version\",\"version\":\"$version\"}"
version_answered() { send '{"type":"get_version"}' >"$work/events" && grep -qxF "$version_line" "$work/events"; }
wait_for 10 "zarnctl send get_version got no $version_line" "$work/events" version_answered

# The simulated device on the main serial connection: a command reaches it and its answer
# comes back as an event.
send '{"type":"enum_ports"}' '{"type":"serial_connect","port":"ttyZARN0","baud":115200}' \
  '{"type":"send_zarn","cmd":"{\"cmd\":67}"}' >"$work/events" || fail "zarnctl send exited $?"
for line in '{"type":"ports_list","ports":["ttyZARN0"]}' \
            '{"type":"serial_connected","port":"ttyZARN0","baud":115200}' \
            '{"type":"debug_response","code":200,"message":"ok","cmd":67}'; do
  grep -qxF "$line" "$work/events" ||
    fail "no event $line from the installed driver; it sent:$(printf '\n'; cat "$work/events")"
done

kill -TERM "$driver"
status=0
wait "$driver" || status=$?
pids=("${pids[@]/$driver}")  # reaped: not to be signalled again
[ "$status" -eq 0 ] || fail "the driver exited $status on SIGTERM: $(cat "$work/driver.out")"
log_dir=$(sed -n 's/.*--log-dir \([^ ]*\).*/\1/p' <<<"$start_cmd")
log=$root$log_dir/zarn_driver_debug.log
[ -f "$log" ] || fail "the driver wrote no log in the unit's --log-dir $log_dir"
[ "$(stat -c '%u %a' "$root$log_dir")" = "$uid 700" ] ||
  fail "the log directory $log_dir is not the user's own (owner mode: $(stat -c '%u %a' "$root$log_dir"))"
grep -q '=== Log Ended ===' "$log" || fail "the driver's log does not end with its shutdown line"
exec 3>&-

# --- removal leaves none of the package's files --------------------------------------------
in_root dpkg -r "$pkg" >"$work/dpkg-r.out" 2>&1 ||
  fail "dpkg -r failed:$(printf '\n'; cat "$work/dpkg-r.out")"
# shellcheck disable=SC2016  # a dpkg-query format
status=$(in_root dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = not-installed ] || fail "after dpkg -r the package is '$status'"
left=()
while IFS= read -r f; do
  [ -n "$f" ] || continue
  [ "$f" != /. ] || continue
  [ -e "$root$f" ] || [ -L "$root$f" ] || continue
  # A directory another package also owns stays.
  if [ -d "$root$f" ] && [ ! -L "$root$f" ] && in_root dpkg-query -S "$f" >/dev/null 2>&1; then
    continue
  fi
  left+=("$f")
done <"$work/files"
[ ${#left[@]} -eq 0 ] || fail "dpkg -r left files of the package: ${left[*]}"

note "passed: installed, ran with a simulated device, removed cleanly ($pkg $version)"
