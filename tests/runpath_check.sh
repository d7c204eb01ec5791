#!/usr/bin/env bash
# Every program given is checked for the directories its RUNPATH (or RPATH) names: none may be
# empty or relative, since the loader takes those for the working directory and would load a
# library from wherever the program is run (a board's directory). $ORIGIN, the program's own
# directory, is not relative to the working directory. Exit 1 naming each bad entry.
set -uo pipefail
status=0
for program in "$@"; do
  if [[ ! -f $program ]]; then
    echo "$program: no such file"
    status=1
    continue
  fi
  while read -r tag path; do
    IFS=: read -r -a entries <<<"$path"
    # A trailing ':' leaves no field for read: count the separators to find it.
    separators=${path//[^:]/}
    if ((${#separators} + 1 != ${#entries[@]})) || [[ -z $path ]]; then entries+=(""); fi
    for entry in "${entries[@]}"; do
      if [[ -z $entry ]]; then
        echo "$program: $tag [$path] has an empty entry: the working directory"
        status=1
      elif [[ $entry != /* && $entry != '$ORIGIN'* && $entry != '${ORIGIN}'* ]]; then
        echo "$program: $tag [$path] has the relative entry '$entry'"
        status=1
      fi
    done
  done < <(readelf -d "$program" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*: \[\(.*\)\]$/\1 \2/p')
done
((status == 0)) && echo "$# programs: no empty or relative RUNPATH entry"
exit $status
