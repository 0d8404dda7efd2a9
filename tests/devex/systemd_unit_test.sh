#!/usr/bin/env bash
# The systemd unit in contrib/ passes `systemd-analyze verify` with no complaint, run against
# the built program in place of the installed one. Says NOT RUN where systemd-analyze is missing.
set -euo pipefail
unit=$1 binary=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd_unit: NOT RUN: systemd-analyze is not installed"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=/usr/local/bin/npc-recall|ExecStart=$binary|" "$unit" >"$work/npc-recall.service"
grep -q "^ExecStart=$binary\$" "$work/npc-recall.service"
complaints=$(systemd-analyze verify "$work/npc-recall.service" 2>&1) || { echo "$complaints"; exit 1; }
if [[ -n $complaints ]]; then
  echo "$complaints"
  exit 1
fi
echo "systemd_unit: verified"
