#!/usr/bin/env bash
# Builds the C# client and its tests with Mono's compiler and runs them with NUnit against the
# real service: clients/csharp/test.sh BIN_DIR, where BIN_DIR holds the built npc-recall and
# npc-recall-fake-llm. The tests start the service themselves, in a network namespace of their
# own. Further arguments go to nunit-console. Exits non-zero when a build or a test fails.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [[ $# -lt 1 || ! -x "$1/npc-recall" || ! -x "$1/npc-recall-fake-llm" ]]; then
  echo "usage: clients/csharp/test.sh BIN_DIR (the directory of npc-recall and npc-recall-fake-llm)" >&2
  exit 2
fi
bin=$(cd "$1" && pwd)
shift  # the rest goes to nunit-console, e.g. -run=NpcRecall.Tests.IdTests
nunit=/usr/lib/cli/nunit.framework-2.6.3/nunit.framework.dll
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# C# 7.2 is the newest language mcs takes, and what the package promises Unity.
csc=(mcs -langversion:7.2 -warnaserror+ -nowarn:1591 -debug)
"${csc[@]}" -target:library -out:"$out/NpcRecall.Client.dll" "$here"/Runtime/*.cs
# The samples, against stand-ins for their few Unity names.
"${csc[@]}" -target:library -out:"$out/UnityEngine.dll" "$here/Tests~/UnityStub.cs"
"${csc[@]}" -target:library -out:"$out/Sample.dll" -r:"$out/NpcRecall.Client.dll" -r:"$out/UnityEngine.dll" "$here"/Samples~/*/*.cs
"${csc[@]}" -target:library -out:"$out/NpcRecall.Client.Tests.dll" -r:"$out/NpcRecall.Client.dll" -r:"$nunit" \
  $(ls "$here"/Tests~/*.cs | grep -v UnityStub.cs)
cp "$nunit" "$out/"

cd "$out"
# A network namespace needs root, or else a user namespace to be root in. Where neither can be
# made, the tests run beside the machine's other programs: every service they start takes a
# free port.
namespace=(unshare -n)
[[ $EUID -eq 0 ]] || namespace=(unshare -r -n)
"${namespace[@]}" true 2>/dev/null || namespace=()
NPC_RECALL_BIN_DIR="$bin" NPC_RECALL_PACKAGE_DIR="$here" \
  "${namespace[@]}" bash -c '{ ip link set lo up 2>/dev/null || true; } && exec nunit-console -nologo -noshadow -labels NpcRecall.Client.Tests.dll "$@"' -- "$@"
