# Prepares a fresh Wine prefix for the tests of the Windows build.
#
# Source it (bash or sh):   . tests/wine/wine-prefix.sh
#   The prefix is $ZARN_WINE_PREFIX_DIR if set, else a new directory from mktemp (a sourced
#   script cannot take arguments in plain sh: $1 would be the caller's). Afterwards WINEPREFIX, WINEDEBUG,
#   WINEDLLOVERRIDES and WINEARCH are exported, the prefix uses the null graphics driver and a
#   persistent wineserver runs for it. Call zarn_wine_prefix_cleanup when done: it ends
#   everything of the prefix (wineserver -k) and removes a prefix this script created.
#   Returns non-zero (without leaving the caller's shell) when the prefix cannot be made.
#
# Or run it:   eval "$(tests/wine/wine-prefix.sh [DIR])"
#   prints the export lines instead; cleanup is then WINEPREFIX=... wineserver -k; rm -rf.

zarn_wine_prefix_setup() {
  _zarn_dir=${1:-}
  _zarn_made=
  if [ -z "$_zarn_dir" ]; then
    _zarn_dir=$(mktemp -d "${TMPDIR:-/tmp}/zarn-wine.XXXXXX") || return 1
    _zarn_made=1
  else
    mkdir -p "$_zarn_dir" || return 1
  fi
  # Wine wants an absolute prefix path.
  _zarn_dir=$(cd "$_zarn_dir" && pwd) || return 1

  export WINEPREFIX="$_zarn_dir"
  # -all also silences the wine launcher's "wine32 is missing" hint.
  export WINEDEBUG=-all
  # No Mono/Gecko: nothing here needs them, and their installers would stall wineboot.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEARCH=win64
  ZARN_WINE_PREFIX_CREATED=$_zarn_made

  wineboot -i >/dev/null 2>&1 || { echo "wine-prefix.sh: wineboot -i failed" >&2; return 1; }
  # Hidden windows without a display; message boxes would never return under it (tests
  # start the driver with --headless).
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 ||
    { echo "wine-prefix.sh: cannot set the null graphics driver" >&2; return 1; }
  # The driver setting is read at server start: restart, then keep one server running so
  # that every later wine call starts fast.
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  wineserver -p </dev/null >/dev/null 2>&1 ||
    { echo "wine-prefix.sh: cannot start wineserver" >&2; return 1; }
  # The first program run starts the prefix's system processes (services, winedevice, ...),
  # which then live as long as the server and keep that program's stderr open. Start them
  # here with nothing inherited, or a caller waiting for a test's output to end (ctest, a
  # pipe) waits for ever.
  wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
  unset _zarn_dir _zarn_made
  return 0
}

zarn_wine_prefix_cleanup() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  if [ -n "${ZARN_WINE_PREFIX_CREATED:-}" ]; then
    rm -rf "$WINEPREFIX"
  fi
  return 0
}

# Executed rather than sourced: prepare, then print what to export.
case "${0##*/}" in
  wine-prefix.sh)
    if zarn_wine_prefix_setup "${1:-}"; then
      printf 'export WINEPREFIX=%s WINEDEBUG=%s WINEDLLOVERRIDES="%s" WINEARCH=%s\n' \
        "$WINEPREFIX" "$WINEDEBUG" "$WINEDLLOVERRIDES" "$WINEARCH"
    else
      exit 1
    fi
    ;;
  *)
    zarn_wine_prefix_setup "${ZARN_WINE_PREFIX_DIR:-}"
    ;;
esac
