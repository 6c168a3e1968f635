#!/usr/bin/env bash
# Checks that includes run only down the floors of the tree:
#   common/, ieee80211/   (ground: no platform, Qt or project folder above them)
#   platform/
#   shared/
#   app/, agent/, helper/ (none includes another, except helper/client/, the helper's client library)
# Prints every include that runs back up and exits 1 if there is one.
#   scripts/check-layout.sh [SOURCE_ROOT]
#   scripts/check-layout.sh --self-test   (a planted upward include must be found)
set -euo pipefail
if [ "${1:-}" = "--self-test" ]; then
  t=$(mktemp -d)
  trap 'rm -rf "$t"' EXIT
  mkdir -p "$t/platform/wifi" "$t/ieee80211" "$t/app/bridge" "$t/agent"
  printf '#include "app/bridge/Up.h"\n' > "$t/platform/wifi/A.cpp"
  printf '#include <QString>\n' > "$t/ieee80211/B.h"
  printf '#include "helper/client/Client.h"\n#include "app/measure/C.h"\n' > "$t/agent/C.cpp"
  out=$(bash "$0" "$t") && { echo "self-test: the planted includes were not found"; exit 1; }
  for want in platform/wifi/A.cpp ieee80211/B.h agent/C.cpp:2; do
    grep -q "$want" <<<"$out" || { echo "self-test: $want not reported"; echo "$out"; exit 1; }
  done
  grep -q 'agent/C.cpp:1' <<<"$out" && { echo "self-test: helper/client/ reported"; exit 1; }
  echo "self-test: the planted upward includes were found"
  exit 0
fi
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

# folder -> project folders its files must not include (as "<folder>/..." paths)
declare -A forbidden=(
  [common]='ieee80211 platform shared app agent helper'
  [ieee80211]='platform shared app agent helper'
  [platform]='shared app agent helper'
  [shared]='app agent helper'
  [agent]='app helper'
  [helper]='app agent'
  [app]='agent helper'
)

bad=0
for floor in common ieee80211 platform shared agent helper app; do
  [ -d "$floor" ] || continue
  pattern=$(printf '%s|' ${forbidden[$floor]})
  pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*\"(${pattern%|})/"
  hits=$(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' "$pattern" "$floor" || true)
  # The application talks to the helper only through the helper's client library.
  if [ "$floor" = app ] || [ "$floor" = agent ]; then
    hits=$(printf '%s\n' "$hits" | grep -vE '#[[:space:]]*include[[:space:]]*"helper/client/' || true)
  fi
  # The ground floor is pure 802.11 and language knowledge: no Qt and no system service headers.
  if [ "$floor" = common ] || [ "$floor" = ieee80211 ]; then
    qt=$(grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*<Q[A-Za-z]' "$floor" || true)
    hits=$(printf '%s\n%s\n' "$hits" "$qt")
  fi
  hits=$(printf '%s\n' "$hits" | sed '/^$/d')
  if [ -n "$hits" ]; then
    echo "Includes that run up from $floor/:"
    printf '%s\n' "$hits" | sed 's/^/  /'
    bad=1
  fi
done
if [ "$bad" -eq 0 ]; then
  echo "layout: every include runs down the floors"
fi
exit "$bad"
