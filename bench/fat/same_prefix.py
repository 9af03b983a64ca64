#!/usr/bin/env python3
"""One folder of N long names sharing a prefix (every short name needs a numeric tail):
our builder against mkfs.fat + mcopy, as a ratio in one run.
usage: same_prefix.py FAT_BUILD [N] [OUR_ROUNDS]"""
import os, statistics, subprocess, sys, time
build = sys.argv[1]
n = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
W = os.environ.get('FAT_BENCH_DIR', '/tmp/fat-bench')
src = f'{W}/samepfx{n}'
if not os.path.isdir(src):
    os.makedirs(f'{src}/Same Folder')
    for i in range(n):
        with open(f'{src}/Same Folder/Same long prefix for every file {i:05d}.txt', 'w') as f:
            f.write(f'{i}\n')
img = f'{W}/samepfx_ours.img'
def run(cmd):
    t = time.perf_counter(); subprocess.run(cmd, shell=True, check=True); return time.perf_counter() - t
ours = [run(f'rm -f {img}; {build} {img} {src} 16000 8 12 >/dev/null') for _ in range(rounds)]
checker = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'fat', 'fatimg.sh')
chk = subprocess.run([checker, 'check', img, src], capture_output=True, text=True).stdout.strip().splitlines()[0]
peer_img = f'{W}/samepfx_peer.img'
peer = run(f'rm -f {peer_img}; mkfs.fat -C -a -F 12 -s 8 -i 0BADF00D {peer_img} 16000 >/dev/null && '
           f'mcopy -s -Q -i {peer_img} "{src}/Same Folder" ::/')
m = statistics.median(ours)
print(f'same-prefix {n} names: ours median {m*1000:.1f} ms, mkfs.fat+mcopy {peer*1000:.0f} ms, '
      f'ratio {m/peer*100:.3f} %   (our image: {chk})')
