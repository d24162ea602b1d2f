#!/usr/bin/env bash
# The Windows programs of the system and of its tests under Wine, in a
# private prefix that one test run makes and removes.
#
#   wine.sh make  <dir>                      a fresh prefix in <dir>/prefix, and
#                                            a keeper that holds its session up
#   wine.sh end   <dir>                      the keeper and the wine server ended,
#                                            the prefix removed
#   wine.sh run   <dir> <seconds> <test.exe> [args...]
#                                            one GoogleTest program, bounded in time
#   wine.sh start <dir> <seconds> <status> <program.exe> [args...] -- <text>...
#                                            a program on a console: it ends with
#                                            <status> and its screen shows each <text>
#   wine.sh count <dir>                      the tests that ran and their results
#
# WINE and WINESERVER name the programs (default: Debian's wine64).
set -euo pipefail

what=$1
dir=$2
shift 2
prefix=$dir/prefix
results=$dir/results

wine=${WINE:-}
[ -n "$wine" ] || wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
wineserver=${WINESERVER:-}
[ -n "$wineserver" ] || wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
if [ "$what" != count ] && [ ! -x "$wine" ]; then
  echo "wine.sh: no Wine at $wine (Debian package wine64; scripts/test installs it)" >&2
  exit 1
fi

# Quiet, no display, no downloads of optional components, one private prefix.
export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# The keeper: an idle interpreter that holds the prefix's session, so that
# Wine's own services start once, before the tests, and not beside each
# program. A service program started outside a service manager (the command
# starter) otherwise can take the control pipe of a service that Wine starts
# at that moment and then wait for ever.
stop_keeper() {
  if [ -f "$dir/keeper.pid" ]; then
    kill -- "-$(cat "$dir/keeper.pid")" 2>/dev/null || true
    rm -f "$dir/keeper.pid"
  fi
}

case $what in
make)
  stop_keeper
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix" "$results"
  mkdir -p "$prefix" "$results"
  start=$(date +%s)
  "$wine" wineboot --init >/dev/null 2>&1 || true
  "$wineserver" -w
  [ -f "$prefix/system.reg" ] || { echo "wine.sh: wineboot made no prefix in $prefix" >&2; exit 1; }
  # No debugger for unhandled exceptions, as on a Windows machine without
  # one: Wine's own would write a crash report to the program's output.
  "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /t REG_SZ /d 'cmd /c rem %ld %ld' /f >/dev/null 2>&1
  "$wineserver" -w
  # Its own session and process group, away from the test's output.
  setsid bash -c 'echo $$ >"$1"; sleep infinity | exec "$2" cmd.exe /q /k' keeper "$dir/keeper.pid" "$wine" \
    </dev/null >/dev/null 2>&1 &
  for _ in $(seq 100); do [ -s "$dir/keeper.pid" ] && break; sleep 0.1; done
  [ -s "$dir/keeper.pid" ] || { echo "wine.sh: the keeper did not start" >&2; exit 1; }
  # Returns once the session, with Wine's services, is up.
  "$wine" cmd.exe /c exit >/dev/null 2>&1 || true
  echo "prefix made in $(( $(date +%s) - start )) s: $prefix"
  ;;
end)
  stop_keeper
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix"
  ;;
run)
  seconds=$1
  program=$(realpath "$2")
  shift 2
  name=$(basename "$program" .exe)
  mkdir -p "$results"
  rm -f "$results/$name.xml"
  # The report goes to the current directory: a Windows program takes no
  # Linux path.
  cd "$results"
  status=0
  timeout -k 5 "$seconds" "$wine" "$program" --gtest_output="xml:$name.xml" "$@" || status=$?
  if [ $status -eq 124 ] || [ $status -eq 137 ]; then
    echo "wine.sh: $name did not end within $seconds s" >&2
  fi
  exit $status
  ;;
start)
  seconds=$1
  status=$2
  shift 2
  command=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do command+=("$1"); shift; done
  shift || true
  # A console program shows its banner only on a console: tmux gives it a
  # terminal, which Wine makes its console, and shows the screen a user sees.
  socket=tvwine-$$
  conf=$(mktemp)
  result=$(mktemp)
  trap 'tmux -L "$socket" kill-server 2>/dev/null || true; rm -f "$conf" "$result"' EXIT
  echo "set -g remain-on-exit on" >"$conf"
  # The exit status comes from a shell around the program: tmux's own
  # (pane_dead_status) stayed empty for good where tmux left the ended
  # program unreaped.
  quoted=$(printf '%q ' sh -c '"$@"; echo $? >"$0"' "$result" env WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all \
    WINEARCH=win64 WINEDLLOVERRIDES="$WINEDLLOVERRIDES" "$wine" "${command[@]}")
  TERM=xterm tmux -L "$socket" -f "$conf" new-session -d -x 200 -y 50 "$quoted"
  dead="" code=""
  for _ in $(seq $(( seconds * 10 ))); do
    # The pane is dead when its terminal has closed, so the screen is whole.
    dead=$(tmux -L "$socket" display-message -p -t 0 '#{pane_dead}' 2>/dev/null || true)
    code=$(cat "$result")
    [ "$dead" = 1 ] && [ -n "$code" ] && break
    sleep 0.1
  done
  screen=$(tmux -L "$socket" capture-pane -p -J -t 0 -S - -E - 2>/dev/null || true)
  failed=0
  if [ "$dead" != 1 ] || [ -z "$code" ]; then
    echo "wine.sh: ${command[0]} did not end within $seconds s" >&2
    failed=1
  elif [ "$code" != "$status" ]; then
    echo "wine.sh: ${command[0]} ended with $code, expected $status" >&2
    failed=1
  fi
  for text in "$@"; do
    if ! grep -qF -- "$text" <<<"$screen"; then
      echo "wine.sh: the screen lacks: $text" >&2
      failed=1
    fi
  done
  printf '%s\n' "--- screen of ${command[*]}" "$screen" "---"
  exit $failed
  ;;
count)
  # GoogleTest's reports: <testsuites tests= failures= disabled= errors=>
  # and one result="skipped" per skipped test.
  programs=0 tests=0 failed=0 skipped=0
  for report in "$results"/*.xml; do
    [ -f "$report" ] || continue
    programs=$((programs + 1))
    head=$(grep -m1 '<testsuites ' "$report")
    n=$(sed -E 's/.* tests="([0-9]+)".*/\1/' <<<"$head")
    f=$(sed -E 's/.* failures="([0-9]+)".*/\1/' <<<"$head")
    e=$(sed -E 's/.* errors="([0-9]+)".*/\1/' <<<"$head")
    s=$(grep -c 'result="skipped"' "$report" || true)
    tests=$((tests + n)); failed=$((failed + f + e)); skipped=$((skipped + s))
  done
  echo "wine: $((tests - failed - skipped)) passed, $failed failed, $skipped skipped (in $programs test programs)"
  [ "$programs" -gt 0 ] && [ "$failed" -eq 0 ]
  ;;
*)
  echo "wine.sh: unknown step $what" >&2
  exit 2
  ;;
esac
