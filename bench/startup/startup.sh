#!/usr/bin/env bash
# Start-up cost of brimcore beside a bare gRPC server with the same credentials and services:
# the time from exec to "grpc service is running" (median of RUNS starts each, alternating) and
# the threads of each process once idle, brimcore's grouped by name.
# Usage: bench/startup/startup.sh <build dir>   (RUNS, default 9)
set -euo pipefail
build=$(cd "${1:?usage: startup.sh <build dir>}" && pwd)
repo=$(cd "$(dirname "$0")/../.." && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
bash "$repo/scripts/dev-pki.sh" "$root/certs" >/dev/null
ROOT=$root CORE=$build/daemon/main/brimcore BARE=$build/bench/startup/bare_grpc_server \
  RUNS=${RUNS:-9} python3 - <<'PY'
import collections, os, signal, socket, statistics, subprocess, time

root, runs = os.environ["ROOT"], int(os.environ["RUNS"])
marker = b"grpc service is running"

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def start(kind):
    """Starts one process; returns it and the seconds from exec to its running line."""
    log_dir = os.path.join(root, "log")
    subprocess.run(["rm", "-rf", log_dir, os.path.join(root, "host")], check=True)
    os.makedirs(log_dir)
    os.makedirs(os.path.join(root, "host"))
    out = open(os.path.join(root, kind + ".out"), "wb")
    if kind == "bare":
        argv, env, watch = [os.environ["BARE"], root + "/certs", str(free_port())], None, out.name
    else:
        argv = [os.environ["CORE"], "-grpcPort", str(free_port()), "-logPath", log_dir]
        env = dict(os.environ, BRIM_HOST_ROOT=root + "/host", BRIM_CERT_DIR=root + "/certs",
                   BRIM_DIAG_PORT=str(free_port()), BRIM_PING_TARGET="127.0.0.1")
        watch = None
    began = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, cwd=root, stdin=subprocess.DEVNULL, stdout=out,
                            stderr=subprocess.STDOUT)
    deadline = began + 20
    while time.perf_counter() < deadline:
        paths = [watch] if watch else [os.path.join(log_dir, n) for n in os.listdir(log_dir)]
        for path in paths:
            try:
                with open(path, "rb") as f:
                    if marker in f.read():
                        return proc, time.perf_counter() - began
            except FileNotFoundError:
                pass
        time.sleep(0.0005)
    proc.kill()
    raise SystemExit(f"startup: no running line from {kind}")

def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()

times = collections.defaultdict(list)
for _ in range(runs):
    for kind in ("bare", "core"):
        proc, elapsed = start(kind)
        times[kind].append(elapsed * 1000)
        stop(proc)
bare, core = statistics.median(times["bare"]), statistics.median(times["core"])
print(f"start to running (median of {runs}): bare {bare:.1f} ms, brimcore {core:.1f} ms "
      f"({core / bare:.2f}x)")

threads = {}
names = collections.Counter()
for kind in ("bare", "core"):
    proc, _ = start(kind)
    time.sleep(2)
    tasks = os.listdir(f"/proc/{proc.pid}/task")
    threads[kind] = len(tasks)
    if kind == "core":
        for task in tasks:
            with open(f"/proc/{proc.pid}/task/{task}/comm") as f:
                names[f.read().strip()] += 1
    stop(proc)
print(f"threads once idle: bare {threads['bare']}, brimcore {threads['core']}")
print("brimcore threads by name:")
for name, count in names.most_common():
    print(f"  {count:3d} {name}")
PY
