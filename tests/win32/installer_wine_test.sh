#!/usr/bin/env bash
# brimsetup.exe against Wine's own service control and task tools. Wine's sc.exe records create
# in its registry but has neither "qc" nor "config": what the service manager holds is read back
# with reg.exe, and the two missing commands are expected to fail and be logged. Wine's task
# store keeps a registered task but not its action's command line (checked only for presence).
# Usage: installer_wine_test.sh <brimsetup.exe> <brim_test_service.exe>
set -uo pipefail

setup_exe=$1
service_exe=$2
here=$(cd "$(dirname "$0")" && pwd)
expected_dir=$here/../fixtures/expected/installer

export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-/tmp/brim-wine-$(id -u)}
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  wineboot -i >/dev/null 2>&1
  wineserver -w  # services fail to start before a new prefix has settled
fi
# Wine 8 reports Windows 7 by default; the clean-up task is installed only on later versions.
if ! grep -q '"ProductName"="Microsoft Windows 10' "$WINEPREFIX/system.reg"; then
  wine winecfg -v win10 >/dev/null 2>&1
fi
wineserver -p 2>/dev/null  # keep one server for the whole run
wine cmd /c exit 0 >/dev/null 2>&1 </dev/null  # background processes away from our pipes

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
# expect_line <log text> <line>: the log holds a line whose text after the stamp is exactly <line>
expect_line() {
  if ! printf '%s\n' "$1" | sed -e 's/\r$//' -e 's/^\[[0-9-]* [0-9:]*\] //' | grep -qxF -- "$2"; then
    fail "log lacks line: $2"$'\n'"$1"
  fi
}

service="Alpha"
drive_c=$WINEPREFIX/drive_c
product_unix="$drive_c/Program Files/QorPylon"
product='C:\Program Files\QorPylon\'
log_unix="$product_unix/logs/QorPylonVPN.log"
journal_unix="$drive_c/brim-alpha-journal.txt"
task_file="$drive_c/windows/system32/tasks/BrimCoreServiceTaskScheduler"

cleanup() {
  wine 'C:\Windows\System32\sc.exe' stop "$service" >/dev/null 2>&1
  wine 'C:\Windows\System32\sc.exe' delete "$service" >/dev/null 2>&1
  wine 'C:\Windows\System32\schtasks.exe' /DELETE /TN BrimCoreServiceTaskScheduler /F >/dev/null 2>&1
  rm -rf "$product_unix" "$journal_unix" "$drive_c/brim vpn src"
}
cleanup
mkdir -p "$product_unix/logs" "$drive_c/brim vpn src"
head -c 12345 /dev/urandom >"$drive_c/brim vpn src/OvBrimVPNService.exe"

service_win=$(winepath -w "$service_exe" 2>/dev/null)
# Blanks and quotes inside the service's command line reach sc.exe as one argument.
binpath="\"$service_win\" \"C:\\brim-alpha-journal.txt\" \"$service\" --logPath \"C:\\Program Files\\QorPylon\\logs\""

run_setup() {  # run_setup <type>
  local json
  json=$(python3 -c 'import json,sys; print(json.dumps({"Type": sys.argv[1], "serviceName": sys.argv[2], "BRIMFILEPATH": sys.argv[3], "sourcePath": sys.argv[4], "targetPath": sys.argv[5], "copyRunWinServerBinPath": sys.argv[6]}))' \
    "$1" "$service" "$product" 'C:\brim vpn src\OvBrimVPNService.exe' \
    'C:\Program Files\QorPylon\OvBrimVPNService.exe' "$binpath")
  wine "$setup_exe" "$(printf '%s' "$json" | base64 -w0)" >/dev/null 2>&1
  local rc=$?
  [[ $rc -eq 0 ]] || fail "brimsetup $1 exited $rc"
}

wait_stopped() {  # the service process has ended, so it can be started again
  for _ in $(seq 1 100); do
    wine 'C:\Windows\System32\sc.exe' query "$service" 2>/dev/null | grep -q STOPPED && return 0
    sleep 0.2
  done
  fail "service did not stop"
}

wait_journal() {  # wait_journal <text>
  for _ in $(seq 1 50); do
    grep -qx -- "$1" "$journal_unix" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "service journal lacks $1"
}

# 1. create: copies the VPN executable, writes the clean-up files, registers the task, creates
# and starts the service.
run_setup create
log=$(cat "$log_unix")
expect_line "$log" "VPN Service starting..."
expect_line "$log" "Copy Successful 12345 bytes"
expect_line "$log" "start run installSchtasks"
if ! printf '%s\n' "$log" | grep -q "delete schtasks failed: exit status 1"; then
  fail "first install: the task deletion should fail"
fi
printf '%s\n' "$log" | grep -q "create schtasks success:" || fail "task not registered: $log"
expect_line "$log" "Service created successfully(sc create)."
expect_line "$log" "Service started successfully."
cmp -s "$drive_c/brim vpn src/OvBrimVPNService.exe" "$product_unix/OvBrimVPNService.exe" ||
  fail "VPN executable not copied"
for name in BrimCleanNRPT.bat BrimClean.vbs BrimSchtasks.xml; do
  cmp -s "$expected_dir/$name" "$product_unix/$name" || fail "$name differs from the expected file"
done
[[ -f $task_file ]] || fail "Wine holds no task file"
# Wine's Task Scheduler keeps the task and its Exec action but drops the action's command and
# arguments, the triggers and the principal's details when it stores the definition.
grep -q "<Exec" "$task_file" 2>/dev/null || fail "task file lacks its action"
reg=$(wine reg query "HKLM\\System\\CurrentControlSet\\Services\\$service" 2>/dev/null | tr -d '\r')
printf '%s\n' "$reg" | grep -qF "ImagePath    REG_SZ    $binpath" || fail "ImagePath not as given: $reg"
printf '%s\n' "$reg" | grep -qE "Start    REG_DWORD    0x2$" || fail "service not automatic: $reg"
wait_journal start

# 2. stop: the executable is already there; the task is replaced; the service stops.
run_setup stop
log=$(cat "$log_unix")
expect_line "$log" "VPN.exe Destination file already exists, no need to copy."
printf '%s\n' "$log" | grep -q "delete schtasks success:" || fail "old task not deleted: $log"
printf '%s\n' "$log" | grep -q "create schtasks success:" || fail "task not registered again"
expect_line "$log" "Service stopped successfully."
printf '%s\n' "$log" | grep -q "file error" && fail "existing clean-up files should be removable"
wait_journal stop
wait_stopped

# 3. start: Wine's sc has no "qc", so the query fails and the service is started anyway.
run_setup start
log=$(cat "$log_unix")
expect_line "$log" "StartupType Error: error executing command: exit status 1"
expect_line "$log" "Service started successfully."
sleep 0.5

# 4. config: the executable is copied again; Wine's sc has no "config", which ends the run.
run_setup config
log=$(cat "$log_unix")
[[ $(printf '%s\n' "$log" | grep -c "Copy Successful 12345 bytes") -eq 1 ]] || fail "config did not copy"
expect_line "$log" "Error updating service configuration: exit status 1"
printf '%s\n' "$log" | grep -q "Service started successfully." && fail "config went on after a failure"

# 5. an unknown operation, and bad arguments (nothing reaches the log file).
run_setup restart
expect_line "$(cat "$log_unix")" "Unknown operation type: restart"
before=$(cat "$log_unix")
out=$(wine "$setup_exe" 2>/dev/null | tr -d '\r')
[[ $out =~ ^\[[0-9-]+\ [0-9:]+\]\ Usage:\ program\ \<base64_encoded_json\>$ ]] || fail "usage: $out"
out=$(wine "$setup_exe" 'not base64!' 2>/dev/null | tr -d '\r')
printf '%s\n' "$out" | grep -q "Error decoding base64 data: illegal base64 data at input byte 3" ||
  fail "base64 error: $out"
[[ $(cat "$log_unix") == "$before" ]] || fail "a bad argument touched the log"

# The service stops and is removed by hand; Wine's sc keeps "stop" and "delete".
wine 'C:\Windows\System32\sc.exe' stop "$service" >/dev/null 2>&1
cleanup
if ((failures == 0)); then echo "installer under Wine: PASS"; else echo "installer under Wine: FAIL ($failures)"; fi
exit $((failures > 0))
