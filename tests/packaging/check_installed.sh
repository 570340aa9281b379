#!/usr/bin/env bash
# check_installed.sh <prefix>
# Checks what an install put under <prefix> (/usr for the Debian package): both
# programs with their manual pages, launchers, icons and metainfo, the udev
# rule and the copyright file, and runs the freedesktop validators on the
# launchers and the metainfo.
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

# The build names the rules folder it chose (from udev's pkg-config file).
rule=$prefix/${TARAVOX_UDEV_RULES_DIR:-lib/udev/rules.d}/70-taravox.rules
grep -q 'TAG+="uaccess"' "$rule" 2>/dev/null || fail "no udev rule granting access at $rule"
[ -s "$prefix/share/doc/taravox/copyright" ] || fail "no $prefix/share/doc/taravox/copyright"

exit $status
