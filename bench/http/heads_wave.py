#!/usr/bin/env python3
"""A wave of slow request heads against a running server, then how long a
client waits while the wave's memory goes back.

Many connections from several loopback addresses each send a head of long
header lines and never end it; once they are all in, they close at once.
A client asks "/json" on a new connection every few milliseconds from
before the close until SETTLE seconds after it; the longest answers are
printed, with when they were asked from the close on (the give-back that
follows a wave runs in the library clock's second after it has gone).

  python3 bench/http/heads_wave.py PORT [WAVES] [ADDRS] [PER_ADDR] [PID]

With the server's PID, its resident memory is printed too: before the
wave, with the wave held, and SETTLE seconds after the close.
"""
import socket
import sys
import threading
import time

port = int(sys.argv[1])
waves = int(sys.argv[2]) if len(sys.argv) > 2 else 3
addrs = int(sys.argv[3]) if len(sys.argv) > 3 else 10
per_addr = int(sys.argv[4]) if len(sys.argv) > 4 else 60
pid = sys.argv[5] if len(sys.argv) > 5 else None
SETTLE = 4.0


def rss_mb():
    if pid is None:
        return float("nan")
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")

head = b"GET /json HTTP/1.1\r\nHost: 127.0.0.1\r\n"
for i in range(62):
    head += b"X-Long-%d: " % i + b"l" * 1000 + b"\r\n"


def open_heads(addr, out):
    for _ in range(per_addr):
        s = socket.socket()
        try:
            s.bind((addr, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(head)
            out.append(s)
        except OSError:
            s.close()


def ask():
    t = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    while s.recv(4096):
        pass
    s.close()
    return time.monotonic() - t


def probe(stop, times):
    while not stop.is_set():
        start = time.monotonic()
        try:
            times.append((ask(), start))
        except OSError:
            times.append((10.0, start))
        time.sleep(0.002)


worst = []
for wave in range(waves):
    held = []
    before = rss_mb()
    threads = [threading.Thread(target=open_heads, args=("127.0.0.%d" % (60 + a), held)) for a in range(addrs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    time.sleep(1.0)  # the server reads what came
    during = rss_mb()
    stop = threading.Event()
    times = []
    prober = threading.Thread(target=probe, args=(stop, times))
    prober.start()
    time.sleep(0.2)
    closed_at = time.monotonic()
    for s in held:
        s.close()
    time.sleep(SETTLE)
    stop.set()
    prober.join()
    after = rss_mb()
    after_close = sorted(t for t, at in times if at >= closed_at)
    times.sort()
    worst.append(after_close[-1])
    slow = ", ".join("%.0f ms at %+.2f s" % (t * 1000, at - closed_at) for t, at in times[-3:])
    print("wave %d: %d heads held, %d asks, median %.1f ms, p99 %.1f ms, longest %.1f ms"
          " (%.1f from the close on);"
          " RSS %.0f MiB, %.0f held, %.0f after; slowest %s"
          % (wave + 1, len(held), len(times), times[len(times) // 2][0] * 1000,
             times[int(len(times) * 0.99)][0] * 1000, times[-1][0] * 1000, after_close[-1] * 1000, before, during, after, slow), flush=True)
    time.sleep(1.0)
print("longest from a close on, of all waves: %.1f ms" % (max(worst) * 1000))
