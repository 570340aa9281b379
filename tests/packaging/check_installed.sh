#!/usr/bin/env bash
# check_installed.sh <prefix>
# Checks what an install put under <prefix> (/usr for the Debian package): both
# windowed programs with their manual pages, launchers, icons and metainfo, the
# command-line reader with its manual page and completion, the udev rule, the
# recorder's service and the copyright file, and runs the freedesktop validators on the launchers and
# the metainfo.
set -euo pipefail
prefix=$1
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

for app in taravox_usb:org.taravox.ReadoutUsb taravox_rs232:org.taravox.ReadoutRs232; do
  program=${app%%:*} id=${app#*:}
  [ -x "$prefix/bin/$program" ] || fail "no program $prefix/bin/$program"
  man=$prefix/share/man/man1/$program.1.gz
  gzip -dc "$man" 2>/dev/null | grep -q "^\.TH ${program^^} 1" || fail "no manual page $man"

  desktop=$prefix/share/applications/$id.desktop
  if [ -f "$desktop" ]; then
    # desktop-file-validate fails only on errors; its warnings and hints
    # (a launcher listed under two main categories shows twice) count too.
    if ! report=$(desktop-file-validate "$desktop" 2>&1) || [ -n "$report" ]; then
      fail "desktop-file-validate $desktop:"$'\n'"$report"
    fi
    grep -qx "Exec=$program" "$desktop" || fail "$desktop does not start $program"
    grep -qx "Icon=$id" "$desktop" || fail "$desktop does not name the icon $id"
  else
    fail "no launcher $desktop"
  fi

  metainfo=$prefix/share/metainfo/$id.metainfo.xml
  if [ -f "$metainfo" ]; then
    appstreamcli validate --no-net "$metainfo" >/dev/null 2>&1 ||
      fail "appstreamcli validate $metainfo:"$'\n'"$(appstreamcli validate --no-net "$metainfo" 2>&1)"
    grep -q "<id>$id</id>" "$metainfo" || fail "$metainfo has not the id $id"
    grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
      fail "$metainfo does not point at $id.desktop"
  else
    fail "no metainfo $metainfo"
  fi

  icons=$prefix/share/icons/hicolor
  for size in 32 48; do
    icon=$icons/${size}x${size}/apps/$id.png
    file -b "$icon" 2>/dev/null | grep -q "^PNG image data, $size x $size," ||
      fail "$icon is not a $size x $size PNG"
  done
  file -b "$icons/scalable/apps/$id.svg" 2>/dev/null | grep -q "SVG" ||
    fail "$icons/scalable/apps/$id.svg is not an SVG"
done

# The command-line programs: no launcher, but each its manual page and its
# completion; the plot program beside the reader, where the reader looks.
for program in taravox_read taravox_plot; do
  [ -x "$prefix/bin/$program" ] || fail "no program $prefix/bin/$program"
  man=$prefix/share/man/man1/$program.1.gz
  gzip -dc "$man" 2>/dev/null | grep -q "^\\.TH ${program^^} 1" || fail "no manual page $man"
done
completion=$prefix/share/bash-completion/completions/taravox_plot
[ -f "$completion" ] && bash -n "$completion" || fail "no bash completion $completion"
completion=$prefix/share/bash-completion/completions/taravox_read
if [ -f "$completion" ] && [ -f /usr/share/bash-completion/bash_completion ]; then
  # Completes as bash would for "taravox_read --form<Tab>" and "--format <Tab>".
  offered=$(bash -c '. /usr/share/bash-completion/bash_completion; . "$1"
    complete_line() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
      _taravox_read taravox_read "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"; echo "${COMPREPLY[*]}"; }
    complete_line taravox_read --form; complete_line taravox_read --format ""' _ "$completion" 2>&1)
  [ "$offered" = $'--format\ncsv jsonl influx' ] || fail "$completion completes: $offered"
else
  fail "no bash completion $completion (or no bash-completion to try it with)"
fi

# The build names the rules folder it chose (from udev's pkg-config file).
rule=$prefix/${TARAVOX_UDEV_RULES_DIR:-lib/udev/rules.d}/70-taravox.rules
grep -q 'TAG+="uaccess"' "$rule" 2>/dev/null || fail "no udev rule granting access at $rule"
# Over SSH uaccess grants nothing; the group does, and nobody else may write.
grep -q 'GROUP="plugdev", MODE="0660"' "$rule" 2>/dev/null || fail "the udev rule at $rule does not give the node to plugdev 0660"
[ -s "$prefix/share/doc/taravox/copyright" ] || fail "no $prefix/share/doc/taravox/copyright"

# The recorder's service: the template unit running the reader on an
# instance's configuration, the user it runs as, an example configuration
# and the unit's manual page.
unit=$prefix/${TARAVOX_SYSTEMD_UNIT_DIR:-lib/systemd/system}/taravox-read@.service
grep -qx 'ExecStart=/usr/bin/taravox_read --config /etc/taravox/%i.conf' "$unit" 2>/dev/null ||
  fail "no unit $unit running taravox_read --config /etc/taravox/%i.conf"
sysusers=$prefix/${TARAVOX_SYSUSERS_DIR:-lib/sysusers.d}/taravox.conf
grep -q '^u taravox ' "$sysusers" 2>/dev/null || fail "no system user taravox in $sysusers"
grep -qx 'User=taravox' "$unit" 2>/dev/null || fail "$unit does not run as taravox"
grep -q '^output = /var/lib/taravox/bench1/' "$prefix/share/doc/taravox/examples/bench1.conf" 2>/dev/null ||
  fail "no example configuration $prefix/share/doc/taravox/examples/bench1.conf"
man=$prefix/share/man/man8/taravox-read@.service.8.gz
gzip -dc "$man" 2>/dev/null | grep -q '^\.TH TARAVOX\\-READ@.SERVICE 8' || fail "no manual page $man"

exit $status
