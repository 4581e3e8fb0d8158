#!/usr/bin/env bash
# Prints the folder-level include graph of src/ ("from -> to (count)") and
# fails when the folders include each other in a cycle.
#
# A folder is the first path element under src/ ("src/rooms/room.h" -> rooms);
# files directly in src/ (main.cpp) count as the folder "main". Only project
# includes in double quotes are read.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root/src"

edges="$(
  grep -rHoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' --include='*.h' --include='*.cpp' . |
    sed -E 's|^\./||; s|:[[:space:]]*#[[:space:]]*include[[:space:]]+"| |; s|"$||' |
    awk '{
      split($1, f, "/"); from = (length(f) > 1) ? f[1] : "main";
      n = split($2, t, "/"); if (n < 2) next;   # same-folder or system-style include
      to = t[1];
      if (from != to) print from, to;
    }' | sort | uniq -c | awk '{print $2, $3, $1}'
)"

echo "Folder include graph (from -> to, number of includes):"
if [[ -n "$edges" ]]; then
  awk '{printf "  %-12s -> %-12s (%d)\n", $1, $2, $3}' <<<"$edges"
fi

# Peel off folders that include no remaining folder; whatever is left lies on
# or behind a cycle.
remaining="$(awk '{print $1; print $2}' <<<"$edges" | sort -u)"
current="$edges"
while :; do
  sinks="$(comm -23 <(sort -u <<<"$remaining") <(awk '{print $1}' <<<"$current" | sort -u))"
  [[ -z "$sinks" ]] && break
  remaining="$(comm -13 <(sort -u <<<"$sinks") <(sort -u <<<"$remaining"))"
  current="$(awk 'NR==FNR {gone[$1]=1; next} !($2 in gone)' <(printf '%s\n' "$sinks") <(printf '%s\n' "$current") | sed '/^$/d')"
  [[ -z "$remaining" ]] && break
done

if [[ -n "$remaining" && -n "$current" ]]; then
  echo "FAIL: folders on an include cycle (or depending on one):" >&2
  awk '{printf "  %-12s -> %-12s (%d)\n", $1, $2, $3}' <<<"$current" >&2
  exit 1
fi
echo "OK: no include cycle between folders"
