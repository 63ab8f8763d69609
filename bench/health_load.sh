#!/usr/bin/env bash
# Keep-alive GET /health requests per second against the release build, with
# wrk on loopback. Bounded: one 10-second run, then the agent is stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)"; exit 1; }
cmake --preset release >/dev/null
cmake --build --preset release --target qelva-agent >/dev/null
port=${PORT:-18080}
QELVA_AGENT_PORT=$port build/release/cmd/agent/qelva-agent 2>/dev/null &
agent=$!
trap 'kill $agent' EXIT
sleep 0.5
wrk -t2 -c64 -d10s "http://127.0.0.1:$port/health"
