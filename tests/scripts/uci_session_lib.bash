# Helpers of the UCI session scripts: drive a copy of merrow through a pipe and check its output.
#
#   setup_work_dir                     a temporary directory $work, removed at exit
#   session NAME FEEDER [ENV...]       runs $work/merrow with FEEDER's output as its input;
#                                      stdout in $work/NAME.out, stderr in $work/NAME.err, the
#                                      exit code in $rc. ENV entries (VAR=value) go to merrow.
#                                      SESSION_TIMES=1 prints each session's duration.
#   send TEXT...                       (in a feeder) writes one line to the program
#   await REGEX [SECONDS]              (in a feeder) waits until the output has a matching line
#   await_count REGEX N [SECONDS]      (in a feeder) waits for N matching lines
#   check DESCRIPTION COMMAND...       counts a passed or failed check (CHECK_VERBOSE=1 also
#                                      prints the passed ones, with the figures they name)
#   has NAME REGEX / count NAME REGEX  grep helpers on a session's output
#   finish                             prints the tally and exits with 1 when a check failed

passed=0
failed=0
session_done=""
SESSION_TIMEOUT=${SESSION_TIMEOUT:-120}
# The build's variant, from the test's environment: "x86-64" or "i386" with its module file.
BUILD_VARIANT=${BUILD_VARIANT:-x86-64}
ENGINE_MODULE=${ENGINE_MODULE:-skellan.x64.so}

setup_work_dir() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
}

send() { printf '%s\n' "$*"; }

# The feeder runs in a subshell beside the program; $session_out names the file it polls.
# Both give up at once when the program has ended without the line.
await() { await_count "$1" 1 "${2:-60}"; }

# Waits until the output has at least N matching lines.
await_count() {
  local regex="$1" n="$2" limit="${3:-60}" waited=0
  while [ "$(grep -cE -- "$regex" "$session_out" 2>/dev/null || true)" -lt "$n" ]; do
    if [ -e "$session_done" ] && [ "$(grep -cE -- "$regex" "$session_out" 2>/dev/null || true)" -lt "$n" ]; then
      echo "await: the program ended with fewer than $n x $regex" >&2
      return 1
    fi
    sleep 0.02
    waited=$((waited + 1))
    if [ "$waited" -ge $((limit * 50)) ]; then
      echo "await timed out: $n x $regex" >&2
      return 1
    fi
  done
}

session() {
  local name="$1" feeder="$2" t0
  shift 2
  t0=$(date +%s%3N)
  session_out="$work/$name.out"
  session_done="$work/$name.done"
  : >"$session_out"
  rm -f "$session_done"
  # The program's output is redirected before the feeder starts polling it; the marker tells
  # the feeder that no more output will come.
  "$feeder" | {
    env "$@" timeout "$SESSION_TIMEOUT" "$work/merrow" >"$session_out" 2>"$work/$name.err"
    code=$?
    : >"$session_done"
    exit "$code"
  }
  rc=$?
  [ -n "${SESSION_TIMES:-}" ] && echo "session $name: $(($(date +%s%3N) - t0)) ms" >&2
}

check() {
  local description="$1"
  shift
  if "$@"; then
    passed=$((passed + 1))
    [ -n "${CHECK_VERBOSE:-}" ] && echo "ok: $description"
  else
    failed=$((failed + 1))
    echo "FAILED: $description"
  fi
}

has() { grep -qE -- "$2" "$work/$1.out"; }
has_err() { grep -qE -- "$2" "$work/$1.err"; }
count() { grep -cE -- "$2" "$work/$1.out" || true; }
equals() { [ "$1" = "$2" ] || { echo "  got:      $1"; echo "  expected: $2"; return 1; }; }
# The output lines that are neither "info" nor the book's missing-file line.
protocol_lines() { grep -vE '^(info |No such file)' "$work/$1.out"; }
# Nothing a sanitizer or a broken invariant reports.
clean() { ! grep -qE 'Sanitizer|runtime error|Assert Failed|Assertion failed' "$work/$1.out" "$work/$1.err"; }

show() {
  echo "---- $1.out"; head -c 2000 "$work/$1.out"; echo
  echo "---- $1.err"; head -c 2000 "$work/$1.err"; echo
}

# The exact "uci" answer, given the program's own Threads line (its numbers depend on the machine).
expected_uci_answer() {
  local suffix=""
  [ "$BUILD_VARIANT" = i386 ] && suffix=" (Win32)"
  cat <<EOF_UCI
id name Talvi Corvex Kelvara$suffix
id author Tovan Brel / Ardo Velmick
option name Hash type spin default 16 min 4 max 4095
option name Ponder type check default false
option name OwnBook type check default true
option name Book_file type string default cx13.bin
option name Book_selectivity type spin default 15 min 0 max 30
option name Book_learning type check default true
option name MultiPV type spin default 1 min 1 max 50
option name Contempt type spin default 0 min -500 max 500
option name Use_tablebases type check default true
option name NalimovPath type string default C:\\TBs
option name NalimovCache type spin default 32 min 1 max 256
option name UCI_LimitStrength type check default false
option name UCI_ELO type spin default 3000 min 1200 max 3000
option name Clear_hash type check default false
$1
uciok
EOF_UCI
}

# Checks the "uci" answer of session NAME: the exact text, and a Threads option whose default
# and maximum are the same processor count.
check_uci_answer() {
  local threads_line n
  threads_line=$(grep '^option name Threads' "$work/$1.out")
  n=$(sed -n 's/^option name Threads type spin default \([0-9]*\) min 1 max \([0-9]*\)$/\1 \2/p' <<<"$threads_line")
  check "Threads default and maximum are the processor count" test -n "$n" -a "${n% *}" = "${n#* }"
  check "exact uci answer" equals "$(sed -n '1,/^uciok$/p' "$work/$1.out")" "$(expected_uci_answer "$threads_line")"
}

# Bad input of every kind the command loop meets, ending with an "isready" whose answer shows
# that nothing was lost.
long_line=$(printf 'x%.0s' $(seq 1 3998))yz$(printf 'w%.0s' $(seq 1 999))
feed_bad_input() {
  send ""
  send "     "
  send debug
  send "debug on"
  send "debug on off"
  send UCI
  send "isready now"
  send setoption
  printf 'go\twtime 1000\n'
  send "$long_line"
  send "uci uci"
  send "position"
  send "stop now"
  printf 'isready\r\n'
  await '^readyok'
}

check_bad_input() {
  local expected="info string Error (Unknown command): UCI
info string Error (too many parameters): isready now
info string Error (too few parameters): setoption
info string Error (Unknown command): go	wtime
info string Error (Unknown command): x
info string Error (Unknown command): z
info string Error (too many parameters): uci uci
info string Error (too few parameters): position
info string Error (too many parameters): stop now
readyok"
  # Long tokens are quoted up to the line limit: compare their first character only.
  local got
  got=$(grep -v '^No such file' "$work/$1.out" | sed -E 's/^(info string Error \(Unknown command\): [xz])[xyzw]+$/\1/')
  check "bad input answered line by line, nothing lost" equals "$got" "$expected"
  check "a 5000-character line is 3999 characters and then 1001" \
    test "$(grep -c 'Unknown command): x\{2000\}' "$work/$1.out")" -eq 1 -a \
    "$(grep -o 'Unknown command): zw*$' "$work/$1.out" | wc -c)" -eq $((18 + 1001))
  check "output lines are cut at 2047 characters" \
    test "$(grep 'Unknown command): x' "$work/$1.out" | wc -c)" -eq 2048
  check "bad input session is clean" clean "$1"
}

finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
