# Helpers of the end-to-end scripts, which set bin, tmp and failures first.

check() { # name, expected, actual
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n--- expected\n%s\n--- actual\n%s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

# The "error" member of the one log line a failed command prints.
error_of() { sed -n 's/.*"msg":"command failed","error":"\(.*\)"}$/\1/p' "$tmp/err"; }

# A command line (an environment, the binary and its arguments) that fails
# with one error log line and prints nothing.
command_fails_with() { # expected error, command...
  local want=$1
  shift
  "$@" >"$tmp/out" 2>"$tmp/err"
  check "exit status of $*" 1 $?
  check "stdout of $*" "" "$(cat "$tmp/out")"
  check "error of $*" "$want" "$(error_of)"
}

fails_with() { # expected error, arguments...
  local want=$1
  shift
  command_fails_with "$want" "$bin" "$@"
}
