#!/bin/sh
# Stands in for the desktop's browser opener (installed as "xdg-open" on
# PATH by the tests): follows the URL with curl, redirections included,
# retrying until the one-shot redirect server listens. With
# FAKE_BROWSER_FIRST set, that URL is requested first (a browser asking
# for /favicon.ico on the redirect port) until something answers.
# FAKE_BROWSER_LOG, when set, receives each URL opened and the exit code of
# each attempt ("rc N": 18 is a page cut short, 7 a server not listening).
url="$1"
[ -n "$FAKE_BROWSER_LOG" ] && printf '%s\n' "$url" >> "$FAKE_BROWSER_LOG"
if [ -n "$FAKE_BROWSER_FIRST" ]; then
  i=0
  until curl -s -o /dev/null --max-time 2 "$FAKE_BROWSER_FIRST"; do
    i=$((i + 1)); [ $i -ge 100 ] && exit 1
    sleep 0.1
  done
fi
i=0
until curl -s -k -L --max-redirs 3 -o /dev/null --max-time 5 "$url"; rc=$?; [ -n "$FAKE_BROWSER_LOG" ] && echo "rc $rc" >> "$FAKE_BROWSER_LOG"; [ $rc -eq 0 ]; do
  i=$((i + 1)); [ $i -ge 100 ] && exit 1
  sleep 0.1
done
exit 0
