#!/usr/bin/env bash
# The shared library exports its interface names and nothing else, each under
# the version node of the interface, and leaves the host agent's services
# undefined for the host to supply.
set -euo pipefail
lib="${ZEDO_BUILD_DIR:?}/lib/libzedodozovud.so"
allowed="BaseCommInit BaseCommStart BaseCommStop PushEventToSendQueue PushMinuteLimitEventToSendQueue
PushSyslogToSendQueue SyncHeartBeatStatus SendControlMsg _Z25RegisterControlMsgHandlerjPFvjPvS_ES_
_Z27UnregisterControlMsgHandlerjPFvjPvS_E"
node=ZEDODOZOVUD_1.0
fail=0

while read -r name; do
  if ! grep -qw -- "$name" <<<"$allowed"; then
    echo "exported but not an interface name: $name" >&2
    fail=1
  fi
done < <(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | sed 's/@.*//')

defined=$(nm -D --defined-only "$lib")
# Every interface name is there, as a function of the version node, and the
# node is the only version the library defines.
for name in $allowed; do
  if ! grep -qE " T $name@@$node\$" <<<"$defined"; then
    echo "interface name not exported as a function of $node: $name" >&2
    fail=1
  fi
done
definitions=$(readelf -V "$lib" | sed -n '/Version definition/,/Version needs/p' | grep -o 'Name: [^ ]*' | sed 's/Name: //')
if [ "$(grep -v '^libzedodozovud' <<<"$definitions")" != "$node" ]; then
  echo "version definitions are not just $node:" $definitions >&2
  fail=1
fi

undefined=$(nm -D --undefined-only "$lib" | awk '{print $2}' | c++filt)
for service in LoggerWriteLog UtilsGetTid UtilsCoolingSuggestCpu CreateHipsThreadEx StopHipsThreadEx \
    UtilsRegisterTask UtilsPauseAndWaitForEnd UtilsUnregisterTask GetMqProxyIp GetAgentStringConfig \
    UtilsGetTimevalByUtcTimeString NormalizeUserName AccessFile CKafkaClient::CKafkaClient CKafkaClient::initProducer CKafkaClient::sendEvent CKafkaClient::closeProducer; do
  if ! grep -q "^$service(" <<<"$undefined"; then
    echo "host service not left undefined: $service" >&2
    fail=1
  fi
done
if nm -D --defined-only "$lib" | c++filt | grep -E 'memcpy_s|memset_s|snprintf_s|sscanf_s|ByteBuffer|ReadFile|FileHandle'; then
  echo "internal symbols are exported" >&2
  fail=1
fi
exit $fail
