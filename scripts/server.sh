#!/usr/bin/env bash
# The local HAPI FHIR test server (tests/server): DSTU3 at /fhir/ and R4 at
# /r4/ in one process on one port, each with its own store keeping every
# version of Patients and Observations in memory (history, conditional and
# versioned writes, JSON Patch, transactions, paging, $everything, $validate),
# on 127.0.0.1 only.
#   scripts/server.sh start [PORT]   build if needed, start, wait for both metadata
#   scripts/server.sh stop           stop it by its process id
# State goes to $MV_SERVER_STATE (default build/server): pid, port, log, and
# the base URLs, url (DSTU3) and r4url (R4), written once both answer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
state="${MV_SERVER_STATE:-$root/build/server}"
server_name=server
server_dir="$root/tests/server"
server_class=org.mvfhir.testserver.TestServer
java_options=(-XX:TieredStopAtLevel=1)  # C1 only, for a quicker start (see jpa-server.sh)
start_timeout=120
stop_grace=10
probe_timeout=2
source "$root/scripts/java-server.sh"
