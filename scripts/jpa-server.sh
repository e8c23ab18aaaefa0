#!/usr/bin/env bash
# HAPI FHIR's JPA server for the tests (tests/jpa-server): DSTU3 at /fhir/
# and R4 at /r4/ in one JVM on one port, each release with its own Spring
# context and in-memory H2 database (emptied when the server stops), on
# 127.0.0.1 only, bulk export enabled. It needs a minute or two to start.
#   scripts/jpa-server.sh start [PORT]   build if needed, start, wait for both metadata
#   scripts/jpa-server.sh stop           stop it by its process id
#   scripts/jpa-server.sh build          build it (Maven) if its sources changed
# State goes to $MV_JPA_SERVER_STATE (default build/jpa-server): pid, port,
# log, and the base URLs, url (DSTU3) and r4url (R4), written once both answer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
state="${MV_JPA_SERVER_STATE:-$root/build/jpa-server}"
# Seconds to wait for both releases' metadata: the JVM needs about 50 s
# alone on two cores, more beside a build.
start_timeout="${MV_JPA_SERVER_TIMEOUT:-240}"
server_name=jpa-server
server_dir="$root/tests/jpa-server"
server_class=org.mvfhir.jpaserver.JpaServer
# C1 only: the JIT's second tier would double the CPU a start takes (the tests
# are short; peak speed does not pay back).
java_options=(-Xmx2g -XX:TieredStopAtLevel=1)
stop_grace=20
probe_timeout=5
source "$root/scripts/java-server.sh"
