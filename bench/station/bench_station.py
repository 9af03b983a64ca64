#!/usr/bin/env python3
"""Units per hour of `kivpro-cli station` on a simulated line, against the ideal.
usage: bench_station.py [SECONDS] [ROUNDS]   (binaries from build/dev unless $KIVPRO_CLI, $KIVSIM)
Eight ports; each takes a unit, waits for its record in the run report, unplugs it and
plugs the next after a random pause of 0 to 1 s. Every unit's link runs at 30 MB/s
(kivsim fault link 30 0); the mode is Program All of the sample working folder.
Prints, per round: units per hour, the ideal (8 ports, each busy with units of the measured
mean duration and idle only for the mean pause drawn) and their ratio, and the time from plug to the start of the run
(median and worst; target under 0.5 s)."""
import json, os, random, shutil, signal, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLI = os.path.abspath(os.environ.get('KIVPRO_CLI') or os.path.join(ROOT, 'build', 'dev', 'app', 'cli', 'kivpro-cli'))
SIM = os.path.abspath(os.environ.get('KIVSIM') or os.path.join(ROOT, 'build', 'dev', 'sim', 'kivsim'))
seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 1
PORTS, MBPS = 8, 30


def iso_ms(text):
    t = time.strptime(text[:19], '%Y-%m-%dT%H:%M:%S')
    return (time.mktime(t) - time.timezone) + int(text[20:23]) / 1000.0


def one_round(r):
    tmp = tempfile.mkdtemp(prefix='kivbench_station')
    try:
        prog, work = os.path.join(tmp, 'program'), os.path.join(tmp, 'work')
        shutil.copytree(os.path.join(ROOT, 'data', 'program'), prog)
        shutil.copytree(os.path.join(ROOT, 'data', 'work'), work)
        ini = os.path.join(prog, 'Kiv_Setting.ini')
        text = open(ini, 'rb').read().decode('latin-1')
        text = text.replace('\nWorkingPath=', '\nWorkingPath=' + work, 1)
        text = text.replace('\nF/W Name=', '\nF/W Name=' + os.path.join(work, 'fw.bin'), 1)
        open(ini, 'wb').write(text.encode('latin-1'))
        sock, report = os.path.join(tmp, 'bus.sock'), os.path.join(tmp, 'run.jsonl')
        sim = subprocess.Popen([SIM, 'serve', '--socket', sock, '--family', os.path.join(prog, 'TRAVOX.ini'),
                                '--devices', '0', '--reset-delay', '0'], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not os.path.exists(sock):
            time.sleep(0.02)
        station = subprocess.Popen([CLI, '--sim', sock, 'station', '--mode', 'all', '--no-verify', '--report', report,
                                    '--program-dir', prog], cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        rng = random.Random(14 + r)
        ctl = lambda *a: subprocess.run([SIM, '--socket', sock, *a], stdout=subprocess.DEVNULL, check=True)
        plugged = {}   # name -> plug time (wall clock)
        slot_unit = [None] * PORTS
        next_at = [time.time() + rng.uniform(0, 1) for _ in range(PORTS)]
        counter = 0
        pauses = []    # the operator's pauses between a unit's record and the next plug
        done = {}
        start = time.time()
        while True:
            now = time.time()
            if os.path.exists(report):
                for line in open(report):
                    rec = json.loads(line)
                    done[rec['device']] = rec
            for p in range(PORTS):
                name = slot_unit[p]
                if name and name in done:
                    ctl('unplug', name)
                    slot_unit[p] = None
                    pause = rng.uniform(0, 1)
                    pauses.append(pause)
                    next_at[p] = now + pause
                elif name is None and now >= next_at[p] and now - start < seconds:
                    counter += 1
                    name = 'P%dU%05d' % (p, counter)
                    plugged[name] = time.time()
                    ctl('plug', '--name', name)
                    ctl('fault', name, 'link', str(MBPS), '0')
                    slot_unit[p] = name
            if now - start >= seconds and all(u is None for u in slot_unit):
                break
            time.sleep(0.02)
        wall = time.time() - start
        station.send_signal(signal.SIGINT)
        station.wait(timeout=120)
        sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=30)
        recs = [done[n] for n in plugged if n in done]
        passed = [x for x in recs if x['result']['code'] == 0]
        mean = statistics.mean(x['seconds'] for x in passed)
        delays = sorted(iso_ms(x['start']) - plugged[x['device']] for x in recs)
        # The ideal keeps the operator's pauses: 8 ports each busy with a unit of the
        # measured mean duration, then idle for the mean pause this script drew.
        pause = statistics.mean(pauses) if pauses else 0.0
        uph, ideal = len(passed) * 3600 / wall, PORTS * 3600 / (mean + pause)
        print(f'round {r + 1}: {len(passed)} of {len(recs)} units passed in {wall:.1f} s: {uph:.0f} units/h, '
              f'ideal {ideal:.0f} units/h (8 ports, {mean:.2f} s per unit and {pause:.2f} s pause), '
              f'ratio {uph / ideal:.2f}; '
              f'plug to start median {statistics.median(delays):.3f} s, worst {delays[-1]:.3f} s (target < 0.5 s); '
              f'mean {statistics.mean(x["mb_per_s"] for x in passed):.1f} MB/s per unit')
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


for r in range(rounds):
    one_round(r)
