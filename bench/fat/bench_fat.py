#!/usr/bin/env python3
"""Our image builder beside mkfs.fat + mcopy -s and the tar floor, in the same run.

usage: bench_fat.py FAT_BUILD [ROUNDS] [CASE...]
Each case builds one tree into a fresh image with our builder (FAT_BUILD IMG SRC KIB SPC FAT),
with mkfs.fat + mcopy -s (same size, cluster size and FAT type) and archives it with tar (the
cost of reading the tree and writing its bytes once). Rounds are interleaved after one warm-up
round, page cache warm, no fsync; the figures are medians. Our image is then judged by
tools/fat/fatimg.sh."""
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import trees  # noqa: E402

CHECKER = os.path.join(os.path.dirname(os.path.dirname(HERE)), 'tools', 'fat', 'fatimg.sh')

CASES = {  # name: (tree, FAT type, sectors per cluster, KiB)
    'A': ('treeA', 12, 64, 125000),  # 2,000 mixed files, 60 MB
    'B': ('treeB', 12, 32, 62500),   # 1,000 mixed files, 32 MB
    'D': ('treeD', 12, 8, 16000),    # 3,500 small files, 7 MB
    'C': ('treeC', 16, 4, 125000),   # 20,000 small files, 42 MB
}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    selected = sys.argv[3:] or list(CASES)
    os.makedirs(trees.WORK, exist_ok=True)
    # mcopy with the default checks: the peer builds what strict mtools reads.
    env = {k: v for k, v in os.environ.items() if not k.startswith('MTOOLS')}
    for case in selected:
        name, fat, spc, kib = CASES[case]
        src = trees.tree(name)
        img = {k: os.path.join(trees.WORK, f'bench_{k}.img') for k in ('ours', 'peer', 'tar')}
        entries = sorted(os.listdir(src))
        cmds = {
            'ours': lambda: subprocess.run([build, img['ours'], src, str(kib), str(spc), str(fat)],
                                           check=True, stdout=subprocess.DEVNULL),
            'mkfs.fat+mcopy': lambda: (
                subprocess.run(['mkfs.fat', '-C', '-a', '-F', str(fat), '-s', str(spc), '-i', '0BADF00D',
                                img['peer'], str(kib)], check=True, stdout=subprocess.DEVNULL),
                subprocess.run(['mcopy', '-s', '-Q', '-i', img['peer'], *entries, '::/'], check=True, cwd=src,
                               env=env)),
            'tar': lambda: subprocess.run(['tar', '-cf', img['tar'], '-C', src, '.'], check=True),
        }
        times = {k: [] for k in cmds}
        for r in range(rounds + 1):  # round 0 warms the page cache and is not counted
            for k, run in cmds.items():
                out = img['peer' if k.startswith('mkfs') else k]
                if os.path.exists(out):
                    os.remove(out)
                t = time.perf_counter()
                run()
                if r:
                    times[k].append(time.perf_counter() - t)
        med = {k: statistics.median(v) for k, v in times.items()}
        verdict = subprocess.run([CHECKER, 'check', img['ours'], src], capture_output=True, text=True)
        print(f'{case}: {name}, FAT{fat}, {spc} sectors/cluster, {kib} KiB; medians of {rounds} (ms): '
              + ', '.join(f'{k} {v * 1000:.0f}' for k, v in med.items()))
        print(f'{case}: ours/(mkfs.fat+mcopy) {med["ours"] / med["mkfs.fat+mcopy"]:.2f}, '
              f'ours/tar {med["ours"] / med["tar"]:.2f}; our image: {verdict.stdout.strip().splitlines()[0]}')
        sys.stdout.flush()


if __name__ == '__main__':
    main()
