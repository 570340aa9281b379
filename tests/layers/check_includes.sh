#!/bin/bash
# No #include runs up the layers. The layers and what each folder may
# include are the table in docs/ARCHITECTURE.md, read from there, so that the
# picture and the check cannot drift apart. Every quoted include of every
# source of a folder in the table must name a header of its own folder or of
# one the table lets it include; the table itself may let a folder include
# only folders of lower layers; and every top-level folder with C++ in it
# (but tests/, bench/ and tools/, which stand above the product) must be in
# the table, so that a new folder cannot pass unchecked.
#
# check_includes.sh [SOURCE_DIR]   (default: the checkout this script is in)
set -u
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
doc=$root/docs/ARCHITECTURE.md
[ -r "$doc" ] || { echo "check_includes: cannot read $doc" >&2; exit 1; }
cd "$root" || exit 1

# | 2 | `rowfile/` | what it holds | `rows/`, `measure/`, `termination/` |
table=$(awk -F'|' '
  $2 ~ /^ *[0-9]+ *$/ && $3 ~ /`[a-z0-9_]+\/`/ {
    layer = $2; gsub(/ /, "", layer)
    folder = $3; gsub(/[ `\/]/, "", folder)
    may = ""
    rest = $5
    while (match(rest, /`[a-z0-9_]+\/`/)) {
      name = substr(rest, RSTART + 1, RLENGTH - 3)
      may = may " " name
      rest = substr(rest, RSTART + RLENGTH)
    }
    print folder, layer, may
  }' "$doc")
[ -n "$table" ] || { echo "check_includes: no table of layers in $doc" >&2; exit 1; }

declare -A layer may
while read -r folder n allowed; do
  layer[$folder]=$n
  may[$folder]=" $allowed "
done <<<"$table"

faults=0
fault() {
  echo "check_includes: $*"
  faults=$((faults + 1))
}

# The table: every folder it lets another include is in it, and lower.
for folder in "${!layer[@]}"; do
  [ -d "$folder" ] || fault "docs/ARCHITECTURE.md names $folder/, which is not there"
  for other in ${may[$folder]}; do
    if [ -z "${layer[$other]:-}" ]; then
      fault "docs/ARCHITECTURE.md lets $folder/ include $other/, which is not in the table"
    elif [ "${layer[$other]}" -ge "${layer[$folder]}" ]; then
      fault "docs/ARCHITECTURE.md lets $folder/ (layer ${layer[$folder]}) include $other/ (layer ${layer[$other]}), which is not below it"
    fi
  done
done

# The checkout's own folders: not a build folder, wherever it is and
# whatever its name.
sources=()
for dir in */; do
  dir=${dir%/}
  [ -e "$dir/CMakeCache.txt" ] || sources+=("$dir")
done

# Every folder of the product is in the table.
for dir in "${sources[@]}"; do
  case $dir in tests | bench | tools | docs | packaging) continue ;; esac
  if [ -n "$(find "$dir" \( -name '*.cpp' -o -name '*.h' \) -print -quit)" ] && [ -z "${layer[$dir]:-}" ]; then
    fault "$dir/ holds C++ but is not in the table of docs/ARCHITECTURE.md"
  fi
done

# Which top-level folders hold a header of each name. Include paths are
# folders, so an include names a header without its folder.
declare -A owners
while IFS= read -r header; do
  name=${header##*/}
  owners[$name]="${owners[$name]:-} ${header%%/*}"
done < <(find "${sources[@]}" -name '*.h')

# "rows/" or "rows/ (layer 1)": how a fault names a folder.
named() {
  if [ -n "${layer[$1]:-}" ]; then echo "$1/ (layer ${layer[$1]})"; else echo "$1/, which stands above the product"; fi
}

for folder in "${!layer[@]}"; do
  while IFS=: read -r file line text; do
    included=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"$text")
    [ -n "$included" ] || continue
    # As the compiler looks first: beside the file that includes it.
    [ -e "$(dirname "$file")/$included" ] && continue
    found=${owners[${included##*/}]:-}
    [ -n "$found" ] || continue   # not ours: Qt's, the system's, a generated file
    fine=no
    for owner in $found; do
      [[ $owner == "$folder" || ${may[$folder]} == *" $owner "* ]] && fine=yes
    done
    [ $fine = yes ] && continue
    set -- $found
    allowed=$(echo ${may[$folder]})
    fault "$file:$line includes \"$included\" from $(named "$1"); $(named "$folder") may include ${allowed:-nothing but its own}"
  done < <(grep -rn --include='*.cpp' --include='*.h' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$folder")
done

if [ "$faults" -gt 0 ]; then
  echo "check_includes: $faults against the layers" >&2
  exit 1
fi
echo "check_includes: ${#layer[@]} folders, every include runs down the layers"
