#!/usr/bin/env python3
"""What the late probe frames of a bench_voice_latency run waited on.

Reads the frames file of `bench_voice_latency --frames-file=FRAMES` and the
text of a perf recording of the same run taken with the monotonic clock:

  mkfifo ctl
  KL3_BENCH_PROFILE_CONTROL=ctl perf record -k CLOCK_MONOTONIC -D -1 \\
      --control=fifo:ctl -e syscalls:sys_enter_sendmmsg \\
      -e syscalls:sys_exit_recvmmsg -e sched:sched_switch \\
      -e sched:sched_wakeup -e cpu-clock/freq=2000/ -- \\
      bench_voice_latency --clients=200 --churn --frames-file=FRAMES
  perf script --ns > TRACE
  late_voice_frames.py TRACE FRAMES [--case=N] [--listener=first] [--late-ms=1]

For each frame of the listener later than --late-ms it finds the server
thread that sent the listener's copy (the send of one datagram that came
last before the copy arrived: the first copy of a fan-out leaves alone), the
receive that read the speaker's packet on that thread, and prints how the
time from the speaker's send to that read was spent on the thread (running,
runnable but waiting for a CPU, asleep), the other fan-outs it sent
meanwhile, the time from the read to the copy's send, and who woke the
thread last before the read, from which CPU onto which.
"""

import argparse
import bisect
import collections
import re

LINE = re.compile(r'^\s*(.+?)\s+(\d+)\s+\[(\d+)\]\s+(\d+\.\d+):\s+(?:\d+\s+)?(\S+):\s*(.*)$')
SAMPLE = re.compile(r'^\s*(.+?)\s+(\d+)\s+(\d+\.\d+):\s+\d+\s+(cpu-clock\S*):\s*\S+\s+(\S+)')
SWITCH = re.compile(r'prev_pid=(\d+) .*prev_state=(\S+) ==> next_comm=(.+?) next_pid=(\d+)')
WAKEUP = re.compile(r'pid=(\d+) .*target_cpu=(\d+)')


def read_frames(path, case, listener):
    offset, frames = None, []
    for line in open(path):
        part = line.split()
        if part[0] != case:
            continue
        if part[1] == 'offset':
            offset = int(part[2])
        elif part[1] == listener:
            frames.append((int(part[2]), int(part[3]), int(part[4])))
    if offset is None:
        raise SystemExit('no case %s in %s' % (case, path))
    # To the monotonic clock of the trace.
    return [(seq, sent - offset, arrived - offset) for seq, sent, arrived in frames]


def read_trace(path):
    events = collections.defaultdict(list)  # tid -> [(ns, kind, detail)]
    single_sends = []  # (ns, tid): sendmmsg of one datagram
    for line in open(path):
        sample = SAMPLE.match(line)
        if sample:
            events[int(sample.group(2))].append(
                (int(float(sample.group(3)) * 1e9), 'sample', re.sub(r'\+0x[0-9a-f]+', '', sample.group(5))))
            continue
        m = LINE.match(line)
        if not m:
            continue
        comm, tid, cpu, at, event, rest = m.groups()
        ns, tid, cpu = int(round(float(at) * 1e9)), int(tid), int(cpu)
        if event == 'sched:sched_switch':
            s = SWITCH.search(rest)
            events[int(s.group(1))].append((ns, 'out', 'runnable' if s.group(2).startswith('R') else 'sleep'))
            events[int(s.group(4))].append((ns, 'in', cpu))
        elif event == 'sched:sched_wakeup':
            w = WAKEUP.search(rest)
            events[int(w.group(1))].append((ns, 'wake', (comm.strip(), tid, cpu, int(w.group(2)))))
        elif event == 'syscalls:sys_exit_recvmmsg':
            events[tid].append((ns, 'read', rest))
        elif event == 'syscalls:sys_enter_sendmmsg':
            vlen = int(re.search(r'vlen: (0x[0-9a-f]+)', rest).group(1), 16)
            events[tid].append((ns, 'send', vlen))
            if vlen == 1:
                single_sends.append((ns, tid))
    for list_ in events.values():
        list_.sort(key=lambda e: e[0])
    single_sends.sort()
    return events, single_sends


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('trace')
    ap.add_argument('frames')
    ap.add_argument('--case', default='1')
    ap.add_argument('--listener', default='first')
    ap.add_argument('--late-ms', type=float, default=1.0)
    args = ap.parse_args()
    frames = read_frames(args.frames, args.case, args.listener)
    events, single_sends = read_trace(args.trace)
    send_times = [s[0] for s in single_sends]
    latencies = sorted(a - s for _, s, a in frames)
    print('%d frames: p50 %.0f us, p99 %.0f us, p99.9 %.0f us, max %.0f us' % (
        len(latencies), latencies[len(latencies) // 2] / 1e3, latencies[int(.99 * len(latencies))] / 1e3,
        latencies[int(.999 * len(latencies))] / 1e3, latencies[-1] / 1e3))
    mostly = collections.Counter()
    for seq, sent, arrived in frames:
        if (arrived - sent) / 1e6 < args.late_ms:
            continue
        i = bisect.bisect_right(send_times, arrived) - 1
        if i < 0 or send_times[i] < sent:
            print('frame %d: no copy sent by the server in time' % seq)
            continue
        copy_at, tid = single_sends[i]
        thread = events[tid]
        times = [e[0] for e in thread]
        k = bisect.bisect_left(times, copy_at) - 1
        while k >= 0 and thread[k][1] != 'read':
            k -= 1
        if k < 0:
            continue
        read_at = thread[k][0]
        # The thread's state at the speaker's send, then its changes.
        state, waker = 'running', None
        for at, kind, detail in thread[:k + 1]:
            if at > sent:
                break
            state = {'in': 'running', 'out': detail, 'wake': 'runnable'}.get(kind, state)
        spent, last, fan_outs, symbols = collections.Counter(), sent, 0, collections.Counter()
        for at, kind, detail in thread[:k + 1]:
            if kind == 'wake':
                waker = detail
            if at <= sent:
                continue
            spent[state] += at - last
            last = at
            if kind in ('in', 'out', 'wake'):
                state = {'in': 'running', 'out': detail, 'wake': 'runnable'}.get(kind)
            elif kind == 'send' and detail > 1:
                fan_outs += 1
            elif kind == 'sample':
                symbols[detail] += 1
        spent[state] += read_at - last
        main_part = max(spent, key=spent.get)
        mostly['other fan-outs' if main_part == 'running' and fan_outs else main_part] += 1
        woke = ''
        if waker:
            woke = ', woken by %s/%s on cpu %d onto cpu %d' % waker
        print('frame %d late %.2f ms, thread %d: send to read %.0f us (running %.0f, runnable %.0f, asleep %.0f; '
              '%d other fan-outs), read to copy %.0f us%s%s' % (
                  seq, (arrived - sent) / 1e6, tid, (read_at - sent) / 1e3, spent['running'] / 1e3,
                  spent['runnable'] / 1e3, spent['sleep'] / 1e3, fan_outs, (copy_at - read_at) / 1e3, woke,
                  ('; running ' + ', '.join('%s x%d' % s for s in symbols.most_common(3))) if symbols else ''))
    print('late frames by what took most of their wait: ' + ', '.join('%s %d' % m for m in mostly.most_common()))


if __name__ == '__main__':
    main()
