#!/usr/bin/env bash
# Chooses an item of a running program's menu bar the way an assistive tool
# does: through the accessibility bus, by the names the menus show, with no
# keyboard or pointer. For a compositor that has no seat to type or click with.
#
#   tests/common/atspi_menu.sh <pid> <menu> <item>
#
# The program must have been started with DBUS_SESSION_BUS_ADDRESS set (the
# same one, in this script's environment) and QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1;
# the session bus starts the accessibility bus itself. Waits up to 10 s for
# the program to appear there. Exit status 0 once the item was pressed, 1 when
# it could not be.
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 <pid> <menu> <item>" >&2; exit 2; }
pid=$1 menu=$2 item=$3
: "${DBUS_SESSION_BUS_ADDRESS:?no session bus}"

say() { echo "atspi_menu: $*" >&2; }
# busctl prints a string as s "text", with the text's own quotes and
# backslashes escaped.
string_of() { sed -E 's/^s "(.*)"$/\1/'; }

address=
program_bus=
for _ in $(seq 1 100); do
  if [ -z "$address" ]; then
    address=$(busctl --address="$DBUS_SESSION_BUS_ADDRESS" call org.a11y.Bus /org/a11y/bus org.a11y.Bus GetAddress \
      2>/dev/null | string_of) || address=
  fi
  if [ -n "$address" ]; then
    program_bus=$(busctl --address="$address" list --no-pager 2>/dev/null | awk -v pid="$pid" '$2 == pid { print $1; exit }')
    [ -n "$program_bus" ] && break
  fi
  sleep 0.1
done
[ -n "$program_bus" ] || { say "process $pid is not on the accessibility bus"; exit 1; }

a11y() { busctl --address="$address" "$@"; }
name_of() { a11y get-property "$program_bus" "$1" org.a11y.atspi.Accessible Name | string_of; }
role_of() { a11y call "$program_bus" "$1" org.a11y.atspi.Accessible GetRoleName | string_of; }
children_of() {
  a11y call "$program_bus" "$1" org.a11y.atspi.Accessible GetChildren | grep -o '"/org/a11y/atspi/accessible/[^"]*"' | tr -d '"'
}
# The first object below $1, depth first, with that role and name.
find_below() {
  local path=$1 role=$2 wanted=$3 child found
  for child in $(children_of "$path"); do
    if [ "$(role_of "$child")" = "$role" ] && [ "$(name_of "$child")" = "$wanted" ]; then
      echo "$child"
      return 0
    fi
    found=$(find_below "$child" "$role" "$wanted") && { echo "$found"; return 0; }
  done
  return 1
}

menu_path=$(find_below /org/a11y/atspi/accessible/root "menu item" "$menu") ||
  { say "no menu \"$menu\" in the menu bar"; exit 1; }
item_path=$(find_below "$menu_path" "menu item" "$item") || { say "no item \"$item\" in \"$menu\""; exit 1; }
# The item's first action is pressing it, which triggers it as a click does.
a11y call "$program_bus" "$item_path" org.a11y.atspi.Action DoAction i 0 | grep -qx "b true" ||
  { say "\"$menu\" > \"$item\" refused to be pressed"; exit 1; }
