#!/usr/bin/env bash
# The systemd unit as `cmake --install` writes it: installed under a prefix other than
# /usr/local, it names that prefix's program and README, and passes `systemd-analyze verify`
# with no complaint. Says NOT RUN where systemd-analyze is missing.
set -euo pipefail
build_dir=$1 cmake=${2:-cmake}
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd_unit: NOT RUN: systemd-analyze is not installed"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/game-prefix
"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
unit=$prefix/lib/systemd/system/npc-recall.service
fail() { echo "systemd_unit: $*"; cat "$unit"; exit 1; }
[[ -f $unit ]] || { echo "systemd_unit: no unit at $unit"; exit 1; }
grep -qx "ExecStart=$prefix/bin/npc-recall" "$unit" || fail "ExecStart does not name $prefix/bin/npc-recall"
grep -qx "Documentation=file://$prefix/share/doc/npc-recall/README.md" "$unit" \
  || fail "Documentation does not name the installed README"
if grep -v '^#' "$unit" | grep -n '/usr/local\|@NPC_'; then fail "a path outside the prefix or an unfilled template value"; fi
[[ -x $prefix/bin/npc-recall && -f $prefix/share/doc/npc-recall/README.md ]] \
  || fail "the unit's program or README is not installed"
complaints=$(systemd-analyze verify "$unit" 2>&1) || { echo "$complaints"; exit 1; }
if [[ -n $complaints ]]; then
  echo "$complaints"
  exit 1
fi
echo "systemd_unit: verified $unit"
