#!/bin/sh
# Plays the SSH client: appends its arguments (one a line, then "--") to $STUB_SSH_LOG and then
# does what $STUB_SSH_MODE says with $STUB_SSH_OUTPUT, the file the Pi would print.
if [ -n "$STUB_SSH_LOG" ]; then
  printf '%s\n' "$@" >> "$STUB_SSH_LOG"
  echo "--" >> "$STUB_SSH_LOG"
fi
case "${STUB_SSH_MODE:-print}" in
  print) cat "$STUB_SSH_OUTPUT" ;;
  fail) cat "$STUB_SSH_OUTPUT"; exit 255 ;;
  hang) exec sleep 3600 ;;
  *) exit 2 ;;
esac
