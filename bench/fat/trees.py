"""Deterministic source trees for the FAT benchmarks (a fixed random start: the same bytes every run).

make_tree(dest, kind, n): 'mixed' is nested folders of mostly 1-26 KB files with a few of
100 KB-1 MB (about 60 MB for 2,000 files); 'small' is files of 100 B-4 KB. Names mix clean
8.3 names, lower-case names and long mixed-case names with spaces.
Trees are made once in $FAT_BENCH_DIR (default /tmp/fat-bench) and reused."""
import os
import random

WORK = os.environ.get('FAT_BENCH_DIR', '/tmp/fat-bench')

# name: (kind, files)
TREES = {'treeA': ('mixed', 2000), 'treeB': ('mixed', 1000), 'treeC': ('small', 20000), 'treeD': ('small', 3500)}


def make_tree(dest, kind, n):
    rng = random.Random(12345)
    dirs = []
    for a in range(8 if kind == 'mixed' else 40):
        top = f'Folder {a:02d} Long Name' if a % 2 else f'DIR{a:02d}'
        dirs.append(top)
        for b in range(3):
            sub = os.path.join(top, f'sub{b}' if b else f'Sub Folder_{b}')
            dirs.append(sub)
            if kind == 'mixed' and b == 1:
                dirs.append(os.path.join(sub, 'deeper.level'))
    for d in dirs:
        os.makedirs(os.path.join(dest, d), exist_ok=True)
    blob = rng.randbytes(2 * 1024 * 1024)
    for i in range(n):
        if kind == 'small':
            size = rng.randint(100, 4096)
        elif rng.random() < 0.97:
            size = rng.randint(1024, 26 * 1024)
        else:
            size = rng.randint(100 * 1024, 1024 * 1024)
        name = [f'FILE{i:04d}.BIN', f'file{i:05d}.txt', f'Report number {i} final.Data', f'image_{i:06d}.jpeg'][i % 4]
        off = rng.randint(0, len(blob) - size)
        with open(os.path.join(dest, dirs[i % len(dirs)], name), 'wb') as f:
            f.write(blob[off:off + size])


def tree(name):
    """The path of tree `name` (a key of TREES), made on first use."""
    path = os.path.join(WORK, name)
    if not os.path.isdir(path):
        kind, n = TREES[name]
        make_tree(path + '.part', kind, n)
        os.rename(path + '.part', path)
    return path
