# The conversion of `zedo convert` in jq, for the side-by-side comparison in
# bench/convert_vs_jq.sh. One pushed event in, one envelope out:
#   jq -c -S --arg source P --arg sourceType T --arg producer N -f bench/convert.jq EVENTS
# -S writes the members in ascending order, as the envelope has them. Texts
# are shortened by characters where zedo counts bytes (the same for ASCII),
# and refused events give no line.

def text: if . == null then "" elif type == "string" then . else tojson end;
def head($n): if length > $n then .[0:$n - 3] + "..." else . end;
def tail($n): if length > $n then "..." + .[length - ($n - 3):] else . end;
def username: text | sub("^[ \t]+"; "") | sub("[ \t]+$"; "");
# "YYYY-MM-DD HH:MM:SS[.fff...][Z]" to milliseconds.
def ms:
  (.[0:19] | sub(" "; "T") + "Z" | fromdateiso8601) * 1000
  + (if .[19:20] == "." then (.[20:] | rtrimstr("Z") + "000")[0:3] | tonumber else 0 end);
def logintime: if type != "string" or . == "" then 0 else (try ms catch 0) end;
# The leading elements that are objects.
def objectprefix: . as $a | ([range(0; length) | select(($a[.] | type) != "object")] | first // ($a | length)) as $k | $a[0:$k];

. as $event
| ($event.eventTime | ms) as $ms
| $event.eventContent as $c
| def common($type): {eventType: $type, level: "Major", result: "Success", occurTime: $ms};
  if $event.eventType == "detect-user" then
    if $c.type == "illegal" then
      [common("Unauthorized root user")
       + {unauthorizedUser: ($c.userName | username),
          evidence: {uid: $c.uid, gid: $c.gid, shell: $c.shell, home: $c.home}}]
    else null end
  elif $event.eventType == "rootkit" then
    [common("Rootkit attack")
     + {rootkitName: $c.name,
        evidence: ([($c.feature | if type == "array" then objectprefix else [] end)[]
                    | {detectionType: .detectType, detectedThreat: .found, detectionSource: .source}]
                   | if length == 0 then null else {feature: .} end)}]
  elif $event.eventType == "webshell" then
    [common("Webshell attack")
     + {path: ($c.path | text | tail(256)), context: $c.context, evidence: {context: $c.context}}]
  elif $event.eventType == "reverse-shell" then
    [common("Reverse shell attack")
     + {path: ($c.path | text | tail(256)),
        evidence: {pid: $c.pid, cmdline: ($c.cmdline | text | head(512)),
                   parentPath: ($c.parentPath | text | tail(256)), ppid: $c.ppid,
                   parentCmdline: ($c.parentCmdline | text | head(512)),
                   localIp: $c.localIp, localPort: $c.localPort,
                   remoteIp: $c.remoteIp, remotePort: $c.remotePort}}]
  elif $event.eventType == "abnormal-shell" or $event.eventType == "file-monitor" then
    [common(if $event.eventType == "abnormal-shell" then "Shell file tampering" else "Key file tampering" end)
     + (if $event.eventType == "file-monitor" then
          {user: ($c.userName | username), loginTime: ($c.loginTime | logintime), visitorIp: $c.loginIp}
        else {} end)
     + {path: ($c.path | text | tail(256)), operationType: $c.operationType}
     + ((if $c | has("command") then {cmdline: ($c.command | text | head(512))} else {} end)
        + (if $c | has("attribute") then {attribute: $c.attribute} else {} end)
        + (if $c | has("processPath") then {processPath: ($c.processPath | text | tail(256))} else {} end)
        + (if ($c | has("relatedPath")) and ($c.relatedPath | text) != ""
           then {associatedPath: ($c.relatedPath | text | tail(256))} else {} end)
        | if length > 0 then {evidence: .} else {} end)]
  elif $event.eventType == "process-privilege-escalation" then
    [common("Process privilege escalation")
     + {user: ($c.userName | username), loginTime: ($c.loginTime | logintime), visitorIp: $c.loginIp,
        path: ($c.path | text | tail(256)),
        evidence: {name: ($c.name | text | head(64)), pid: $c.pid, uid: $c.uid, euid: $c.euid,
                   gid: $c.gid, egid: $c.egid, cmdline: ($c.cmdline | text | head(512)),
                   parentName: ($c.parentName | text | head(64)), ppid: $c.ppid,
                   parentUid: $c.parentUid, parentEuid: $c.parentEuid, parentGid: $c.parentGid,
                   parentEgid: $c.parentEgid, parentPath: ($c.parentPath | text | tail(256)),
                   parentCmdline: ($c.parentCmdline | text | head(512))}}]
  elif $event.eventType == "file-privilege-escalation" then
    [$c.path[] as $path
     | common("File privilege escalation") + {method: $c.escalationMethod}
       + (if $c | has("evidence") then {evidence: $c.evidence} else {} end)
       + {path: ($path | text | tail(256))}]
  else null end
| select(. != null and length > 0)
| {source: $source, sourceType: $sourceType, producer: $producer, eventCategory: "2016", events: .}
