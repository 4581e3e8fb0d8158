#!/usr/bin/env bash
# The folder layering check: every include between folders of src/ must follow
# a link that CMakeLists.txt declares. Prints the folder include graph of src/
# ("from -> to (count)") and exits non-zero, naming file, line and rule, on
# any violation. Runs in well under a second (one grep, one awk).
#
#   bash scripts/check-layers.sh [ROOT]      (or LAYERS_ROOT=ROOT; default: this repository)
#
# The model, read from ROOT/CMakeLists.txt:
#   - every folder of src/ is the static library ostrel_<folder>, declared by
#     ostrel_folder(<folder> PUBLIC <folders> PRIVATE <folders> LIBS <outside libraries>);
#     target_link_libraries(ostrel_<folder> ...) adds links the same way. Files
#     directly in src/ (main.cpp) form the folder "main", owned by the
#     executable whose add_executable() lists them.
#   - a PUBLIC link is one that the folder's headers re-export (a header
#     includes the other folder's header); PRIVATE links are used by its .cpp
#     files only; INTERFACE links pass to users without being usable.
# The rules:
#   1. A file of src/<a>/ may include from src/<b>/ only when ostrel_<a> links
#      ostrel_<b> (PUBLIC or PRIVATE), or reaches it from such a link through
#      PUBLIC/INTERFACE links only: what CMake hands on as usage requirements.
#      Both forms count: #include "b/x.h", and #include <b/x.h> when
#      src/b/x.h exists (so that <net/if.h> stays the system's).
#   2. Folder libraries never link or include each other in a cycle.
#   3. Every folder of src/ is declared as a library, and links only declared ones.
#   4. No include under src/, client/, ctl/, tools/, bench/ or fuzz/ names a file by
#      a relative path (a ".." element), by an absolute path or by a path that
#      starts with "src/": headers are named folder/file.h.
#   5. client/, ctl/ and tools/ include nothing of src/: no include there starts
#      with a src/ folder (quoted, or in angle brackets when that file exists
#      in src/). The client library and ostrel-ctl are the server's
#      independent counterparts.
#      bench/ and fuzz/ link the server's libraries and may include their
#      headers the normal way (rule 4 still holds for them).
# tests/layers/check_layers_test.sh runs this script on small trees of its own.
set -euo pipefail
root="${1:-${LAYERS_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}}"
cd "$root"
if [[ ! -f CMakeLists.txt || ! -d src ]]; then
  echo "check-layers: $root has no CMakeLists.txt and src/" >&2
  exit 2
fi

# The CMake commands that declare libraries and links, one per line, comments
# dropped and arguments split on white space: "<command> <arg> <arg> ...".
commands() {
  awk '{ sub(/(^|[ \t])#.*/, ""); text = text " " $0 }
    END {
      while (match(text, /(ostrel_folder|target_link_libraries|add_executable)[ \t]*\([^)]*\)/)) {
        cmd = substr(text, RSTART, RLENGTH); text = substr(text, RSTART + RLENGTH)
        sub(/[ \t]*\(/, " ", cmd); sub(/\)$/, "", cmd); gsub(/[ \t]+/, " ", cmd)
        print cmd
      }
    }' CMakeLists.txt
}

dirs=()
for d in src client ctl tools bench fuzz; do [[ -d $d ]] && dirs+=("$d"); done
includes() {
  grep -rHnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^">]+[">]' \
    --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' "${dirs[@]}" |
    sort -t: -k1,1 -k2,2n || true
}

awk '
  function addLink(from, to, vis) { link[from, to] = vis; linkFrom[from] = linkFrom[from] " " to }
  function fail(msg) { failures = failures "FAIL " msg "\n" }
  function joinWords(s,   n, w, i, out) {
    n = split(s, w, " "); out = ""
    for (i = 1; i <= n; i++) out = out (out == "" ? "" : " ") w[i]
    return out
  }

  # 1: CMake commands.
  FILENAME == ARGV[1] {
    if ($1 == "ostrel_folder") {
      declared[$2] = 1; vis = ""
      for (i = 3; i <= NF; i++) {
        if ($i ~ /^(PUBLIC|PRIVATE|INTERFACE|LIBS)$/) vis = $i
        else if (vis != "" && vis != "LIBS") pending[++np] = $2 SUBSEP $i SUBSEP vis
      }
    } else if ($1 == "add_executable") {
      for (i = 3; i <= NF; i++) if ($i ~ /^src\/[^\/]+$/) mainExe[$2] = 1
    } else if ($1 == "target_link_libraries") {
      tll[++nt] = $0
    }
    next
  }
  # 2: the files of src/, as src/<folder>/<file> or src/<file>.
  FILENAME == ARGV[2] {
    n = split($0, p, "/")
    srcFile[substr($0, 5)] = 1
    if (n >= 3) folder[p[2]] = 1
    else hasMain = 1
    next
  }
  # 3: include lines, as <file>:<line>:<text>.
  {
    file = $0; sub(/:.*/, "", file)
    rest = substr($0, length(file) + 2); line = rest; sub(/:.*/, "", line)
    text = substr(rest, length(line) + 2)
    match(text, /[<"][^">]+[">]/)
    quoted = substr(text, RSTART, 1) == "\""; path = substr(text, RSTART + 1, RLENGTH - 2)
    inc[++ni] = file SUBSEP line SUBSEP path SUBSEP quoted
  }

  END {
    if (hasMain) folder["main"] = 1
    for (f in folder) if (f != "main" && !(f in declared))
      fail("src/" f "/: not a library (no ostrel_folder(" f " ...) in CMakeLists.txt)")
    for (k = 1; k <= np; k++) {
      split(pending[k], a, SUBSEP)
      if (!(a[2] in declared)) fail("CMakeLists.txt: ostrel_" a[1] " links unknown folder \"" a[2] "\"")
      else addLink(a[1], a[2], a[3])
    }
    for (k = 1; k <= nt; k++) {
      n = split(tll[k], w, " "); t = w[2]; from = ""
      if (t ~ /^ostrel_/ && substr(t, 8) in declared) from = substr(t, 8)
      else if (t in mainExe) from = "main"
      if (from == "") continue
      vis = "PUBLIC"   # the plain signature hands its links on
      for (i = 3; i <= n; i++) {
        if (w[i] ~ /^(PUBLIC|PRIVATE|INTERFACE|LINK_PUBLIC|LINK_PRIVATE|LINK_INTERFACE_LIBRARIES)$/) {
          vis = w[i]; sub(/^LINK_/, "", vis); if (vis == "INTERFACE_LIBRARIES") vis = "INTERFACE"
        } else if (w[i] ~ /^ostrel_/ && substr(w[i], 8) in declared) addLink(from, substr(w[i], 8), vis)
      }
    }

    # What each library hands on to its users: its PUBLIC and INTERFACE links,
    # and what those hand on in turn.
    for (key in link) {
      split(key, a, SUBSEP)
      if (link[key] != "PRIVATE") exported[a[1], a[2]] = 1
    }
    do {
      changed = 0
      for (key in exported) {
        split(key, a, SUBSEP)
        n = split(linkFrom[a[2]], w, " ")
        for (i = 1; i <= n; i++)
          if (link[a[2], w[i]] != "PRIVATE" && !((a[1], w[i]) in exported)) { exported[a[1], w[i]] = 1; changed = 1 }
      }
    } while (changed)
    # What a library may include: its own links, and what they hand on.
    for (key in link) {
      split(key, a, SUBSEP)
      if (link[key] == "INTERFACE") continue
      allowed[a[1], a[2]] = 1
      for (c in folder) if ((a[2], c) in exported) allowed[a[1], c] = 1
    }

    srcFolders = "|"
    for (f in folder) if (f != "main") srcFolders = srcFolders f "|"
    for (k = 1; k <= ni; k++) {
      split(inc[k], a, SUBSEP); file = a[1]; where = a[1] ":" a[2]; path = a[3]; quoted = a[4]
      shown = quoted ? "\"" path "\"" : "<" path ">"
      top = file; sub(/\/.*/, "", top)
      if (path ~ /(^|\/)\.\.(\/|$)/) { fail(where ": relative include " shown " (name headers as folder/file.h)"); continue }
      if (path ~ /^\//) { fail(where ": absolute include " shown " (name headers as folder/file.h)"); continue }
      if (path ~ /^src\//) { fail(where ": include " shown " reaches into src/ by path (name headers as folder/file.h)"); continue }
      if (path !~ /\//) continue
      to = path; sub(/\/.*/, "", to)
      if (index(srcFolders, "|" to "|") == 0 || (!quoted && !(path in srcFile))) continue
      if (top == "client" || top == "ctl" || top == "tools") { fail(where ": include " shown ": client/, ctl/ and tools/ include nothing of src/"); continue }
      if (top != "src") continue
      from = file; sub(/^src\//, "", from)
      if (from ~ /\//) sub(/\/.*/, "", from); else from = "main"
      if (from == to) continue
      edges[from, to]++
      if (!((from, to) in allowed)) {
        lib = (from == "main") ? "the executable of src/" : "ostrel_" from
        may = ""
        for (c in folder) if ((from, c) in allowed) may = may " " c
        fail(where ": include " shown ": " lib " does not link ostrel_" to \
             " (it may include: " (may == "" ? "nothing" : joinWords(may)) ")")
      }
    }

    print "Folder include graph (from -> to, number of includes):"
    fflush()
    for (key in edges) { split(key, a, SUBSEP); printf "  %-12s -> %-12s (%d)\n", a[1], a[2], edges[key] | "sort" }
    close("sort")

    # Cycles in links and includes together: peel off folders that depend on
    # no remaining folder; whatever is left lies on or behind a cycle.
    for (key in link) { split(key, a, SUBSEP); dep[a[1], a[2]] = 1 }
    for (key in edges) dep[key] = 1
    for (f in folder) left[f] = 1
    for (f in declared) left[f] = 1
    do {
      changed = 0
      for (f in left) {
        sink = 1
        for (g in left) if ((f, g) in dep && f != g) { sink = 0; break }
        if (sink) { delete left[f]; changed = 1 }
      }
    } while (changed)
    for (f in left) {
      # Walk from a folder on or behind a cycle until one repeats; every
      # folder left has a dependency among those left.
      cur = f; n = 0
      while (!(cur in pos)) {
        pos[cur] = ++n; order[n] = cur
        for (g in left) if ((cur, g) in dep && cur != g) break
        cur = g
      }
      cycle = ""
      for (i = pos[cur]; i <= n; i++) cycle = cycle order[i] " -> "
      fail("folders link or include each other in a cycle: " cycle cur)
      break
    }

    fflush()
    if (failures != "") { printf "%s", failures > "/dev/stderr"; exit 1 }
    print "OK: every include between folders follows a declared link; no cycle"
  }
' <(commands) <(find src -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) | sort) <(includes)
