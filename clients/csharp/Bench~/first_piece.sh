#!/usr/bin/env bash
# The client's own overhead on a streamed turn: clients/csharp/Bench~/first_piece.sh BIN_DIR
# [TURNS] starts the service and its stand-in model server from BIN_DIR in a network namespace
# of their own, and prints the time to the first piece through the client and through curl.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=$(cd "$1" && pwd)
turns=${2:-200}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mcs -langversion:7.2 -optimize+ -out:"$out/FirstPiece.exe" -r:System.Net.Http "$here"/FirstPiece.cs "$here"/../Runtime/*.cs
cd "$out"
unshare -n bash -c '
  ip link set lo up
  "$1/npc-recall-fake-llm" --port 8089 --piece-ms 10 >fake.log 2>&1 & fake=$!
  OPENAI_API_KEY=k OPENAI_BASE_URL=http://127.0.0.1:8089/v1 OLLAMA_HOST=127.0.0.1:8089 NPC_RECALL_PORT=7790 \
    NPC_RECALL_STORE_DIR=./stores NPC_RECALL_LOG_LEVEL=warn "$1/npc-recall" >service.log 2>&1 & service=$!
  for _ in $(seq 100); do curl -s http://127.0.0.1:7790/healthz >/dev/null && break; sleep 0.05; done
  mono FirstPiece.exe 7790 "$2"; status=$?
  kill $service $fake; wait
  exit $status' -- "$bin" "$turns"
