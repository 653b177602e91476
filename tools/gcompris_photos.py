#!/usr/bin/python3
"""More photographs with a known top for upright_report: the monuments and animals that Debian's
gcompris-qt-data ships for its exploring activities (photographs from Wikimedia Commons, each
upright as published; credits in their folders' README files), taken out of the package's Qt
resource files and written as JPEG.

    python3 tools/gcompris_photos.py OUT
    build/upright_report tools/upright_photos.tsv OUT/photos.tsv

Writes OUT/*.jpg and OUT/photos.tsv. Needs Debian gcompris-qt-data and python3-pil.
"""
import io, os, struct, sys, zlib
from PIL import Image

RCC = '/usr/share/gcompris-qt/rcc'
SETS = [('explore_monuments.rcc', 'buildings and interiors'),
        ('explore_world_animals.rcc', 'objects and animals'),
        ('explore_farm_animals.rcc', 'objects and animals')]


def files(path):
    """(name, bytes) of each file in a Qt resource file (format versions 1 to 3)."""
    b = open(path, 'rb').read()
    if b[:4] != b'qres':
        raise ValueError(path + ': not a Qt resource file')
    version, tree, data, names = struct.unpack('>IIII', b[4:20])
    node = 22 if version >= 2 else 14

    def name(off):
        n, = struct.unpack('>H', b[names + off:names + off + 2])
        return b[names + off + 6:names + off + 6 + 2 * n].decode('utf-16-be')

    def walk(i, prefix):
        o = tree + i * node
        noff, flags = struct.unpack('>IH', b[o:o + 6])
        nm = name(noff) if i else ''
        if flags & 2:  # a folder
            count, first = struct.unpack('>II', b[o + 6:o + 14])
            for k in range(count):
                yield from walk(first + k, prefix + nm + '/' if nm else prefix)
            return
        doff, = struct.unpack('>I', b[o + 10:o + 14])
        size, = struct.unpack('>I', b[data + doff:data + doff + 4])
        d = b[data + doff + 4:data + doff + 4 + size]
        if flags & 4:
            return  # zstd: not used by this package
        if flags & 1:  # zlib, after the size it unpacks to
            d = zlib.decompress(d[4:])
        yield prefix + nm, d

    yield from walk(0, '')


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    lines = ['# Photographs from Debian gcompris-qt-data (written by tools/gcompris_photos.py)']
    for rcc, kind in SETS:
        for name, d in files(os.path.join(RCC, rcc)):
            if not name.endswith('.webp'):
                continue
            stem = rcc[:-4] + '_' + name.rsplit('/', 1)[-1][:-5] + '.jpg'
            Image.open(io.BytesIO(d)).convert('RGB').save(os.path.join(out, stem), quality=95)
            lines.append(kind + '\t' + stem)
    open(os.path.join(out, 'photos.tsv'), 'w').write('\n'.join(lines) + '\n')
    print(len(lines) - 1, 'photographs in', out)


main()
