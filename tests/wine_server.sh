#!/bin/sh
# Starts or stops the Wine server that the Windows tests share, making the
# prefix on first use.  WINEPREFIX comes from the caller.  The server is
# started first and made to stay, so that every later Wine process, the
# prefix's own set-up included, talks to this one.  The set-up runs Windows
# programs, and so, like every Wine start in the tests, runs with
# address-space randomisation off (setarch -R).
set -eu
case "$1" in
start)
    mkdir -p "$WINEPREFIX"
    wineserver --kill </dev/null >/dev/null 2>&1 || true
    wineserver --wait </dev/null >/dev/null 2>&1 || true
    wineserver --persistent </dev/null >/dev/null 2>&1
    setarch -R wineboot --init </dev/null >/dev/null 2>&1
    ;;
stop)
    wineserver --kill </dev/null >/dev/null 2>&1 || true
    ;;
esac
