#!/usr/bin/env python3
"""kivpro-cli image build against mkfs.fat + mcopy -s on the same folder, in one run.
usage: bench_image_build.py [ROUNDS]   (kivpro-cli from build/dev unless $KIVPRO_CLI)
The tree is tree A of bench/fat/trees.py (2,000 files, about 60 MB), built as image A
of a working folder in a FAT12 volume of 125000 KiB with 64 sectors per cluster."""
import os, shutil, statistics, subprocess, sys, time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, 'bench', 'fat'))
import trees  # noqa: E402

W = trees.WORK
CLI = os.environ.get('KIVPRO_CLI', os.path.join(ROOT, 'build', 'dev', 'app', 'cli', 'kivpro-cli'))
rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5

os.makedirs(W, exist_ok=True)
tree = trees.tree('treeA')
work = os.path.join(W, 'image-build-work')
prog = os.path.join(W, 'image-build-program')
if not os.path.isdir(os.path.join(work, 'A')):
    os.makedirs(work, exist_ok=True)
    subprocess.run(['cp', '-al', tree, os.path.join(work, 'A')], check=True)
shutil.rmtree(prog, ignore_errors=True)
shutil.copytree(os.path.join(ROOT, 'data', 'program'), prog)
# The image holds the tree alone, as the peer's does: no user folders of the family.
settings = os.path.join(prog, 'Kiv_Setting.ini')
with open(settings, 'rb') as f:
    text = f.read()
with open(settings, 'wb') as f:
    f.write(text.replace(b'CstmFldCrtFlg=1\r\n', b'CstmFldCrtFlg=0\r\n'))

ours = [CLI, 'image', 'build', '--which', 'a', '--a-kb', '125000', '--program-dir', prog, '--working-folder', work]
our_img = os.path.join(work, 'AIMG')
peer_img = os.path.join(W, 'image-build-peer.img')
peer_tmp = peer_img + '.new'


def peer_into(target):
    # Ours puts the image on the disk (fsync) before it takes its name; so does the peer.
    return (f'rm -f {target}; mkfs.fat -C -a -F 12 -s 64 -i 0BADF00D {target} 125000 >/dev/null && '
            f'mcopy -s -Q -i {target} {work}/A/* ::/ && sync {target}')


# Like with like, both ways: a first image (no old one: ours and the peer write a new
# file), and an image replacing an old one (ours writes beside it and renames it over
# the old one, so the old image stays until the new one is whole; the peer is made to
# do the same, with mv, since writing in place would destroy the old image first).
cases = {
    'first image': (True, peer_into(peer_img)),
    'replacing an image': (False, peer_into(peer_tmp) + f' && mv -f {peer_tmp} {peer_img}'),
}
for name, (fresh, peer) in cases.items():
    times = {'ours': [], 'peer': []}
    for r in range(rounds + 1):  # round 0 warms the page cache (and leaves an old image)
        if fresh and os.path.exists(our_img):
            os.remove(our_img)
        t = time.perf_counter()
        subprocess.run(ours, check=True, stdout=subprocess.DEVNULL)
        dt_ours = time.perf_counter() - t
        if fresh and os.path.exists(peer_img):
            os.remove(peer_img)
        t = time.perf_counter()
        subprocess.run(peer, shell=True, check=True)
        dt_peer = time.perf_counter() - t
        if r:
            times['ours'].append(dt_ours)
            times['peer'].append(dt_peer)
    o, p = statistics.median(times['ours']), statistics.median(times['peer'])
    print(f'image build of tree A (2000 files), {name}: kivpro-cli {o*1000:.0f} ms, mkfs.fat + mcopy -s {p*1000:.0f} ms, '
          f'ratio {o/p:.2f} (target <= 1.0; medians of {rounds})')
check = subprocess.run([os.path.join(ROOT, 'tools', 'fat', 'fatimg.sh'), 'check', os.path.join(work, 'AIMG'), os.path.join(work, 'A')],
                       capture_output=True, text=True)
print('our image:', check.stdout.strip() or check.stderr.strip())
