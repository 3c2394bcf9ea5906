# Writes PNG files of every color type and depth with PIL, ImageMagick and vips into the folder
# argv[1], and beside each NAME.png the pixels of PIL's decode as NAME.expect (gray bytes, or RGB
# or RGBA bytes; 16-bit gray as native 16-bit words) and NAME.kind ("8" or "16": 16 when the
# file's samples are 16 bits and PIL's decode keeps only their high bytes, "16g" for 16-bit gray).
import os, subprocess, sys
import numpy as np
from PIL import Image
from PIL.PngImagePlugin import PngInfo

d = sys.argv[1]
rng = np.random.default_rng(7)
W, H = 13, 9
rgb = rng.integers(0, 256, (H, W, 3), dtype=np.uint8)
rgba = rng.integers(0, 256, (H, W, 4), dtype=np.uint8)
gray = rng.integers(0, 256, (H, W), dtype=np.uint8)
g16 = rng.integers(0, 65536, (H, W), dtype=np.uint16)
rgb16 = rng.integers(0, 65536, (H, W, 3), dtype=np.uint16)
made = []

def p(name):
    return os.path.join(d, name)

Image.fromarray(gray).save(p("pil_g8.png")); made.append("pil_g8")
Image.fromarray(gray > 127).save(p("pil_g1.png")); made.append("pil_g1")
Image.fromarray(g16).save(p("pil_g16.png")); made.append("pil_g16")
Image.fromarray(np.dstack([gray, gray[::-1]])).save(p("pil_la8.png")); made.append("pil_la8")
Image.fromarray(rgb).save(p("pil_rgb8.png")); made.append("pil_rgb8")
Image.fromarray(rgba).save(p("pil_rgba8.png")); made.append("pil_rgba8")
pal = Image.fromarray(rgb).quantize(16)
pal.save(p("pil_p8.png")); made.append("pil_p8")
for bits in (1, 2, 4):
    Image.fromarray(rgb).quantize(1 << bits).save(p("pil_p%d.png" % bits), bits=bits)
    made.append("pil_p%d" % bits)
pal.save(p("pil_ptrns.png"), transparency=3); made.append("pil_ptrns")
# A transparent gray and a transparent color (tRNS on gray and RGB files), both present.
Image.fromarray(gray).save(p("pil_gtrns.png"), transparency=int(gray[1, 2]))
made.append("pil_gtrns")
Image.fromarray(rgb).save(p("pil_rgbtrns.png"), transparency=tuple(int(v) for v in rgb[2, 3]))
made.append("pil_rgbtrns")
# 16-bit color and low-bit gray, interlaced files: ImageMagick and vips.
np.save(p("rgb16.npy"), rgb16)
raw16 = p("rgb16.rgb")
rgb16.astype(">u2").tofile(raw16)
def im(name, *args, src=None):
    if src is None:
        src = ["-size", "%dx%d" % (W, H), "-depth", "16", "rgb:" + raw16]
    subprocess.run(["convert", *src, *args, p(name + ".png")], check=True)
    made.append(name)
im("im_rgb16", "-depth", "16")
im("im_rgba16", "-alpha", "set", "-channel", "A", "-fx", "u.r", "+channel", "-depth", "16",
   "-define", "png:color-type=6")
im("im_la16", "-colorspace", "gray", "-alpha", "set", "-channel", "A", "-fx", "0.3", "+channel",
   "-depth", "16", "-define", "png:color-type=4")
im("im_g16i", "-colorspace", "gray", "-depth", "16", "-interlace", "PNG")
im("im_rgb8i", "-depth", "8", "-interlace", "PNG")
im("im_rgba16i", "-alpha", "set", "-channel", "A", "-fx", "u.g", "+channel", "-depth", "16",
   "-define", "png:color-type=6", "-interlace", "PNG")
for bits in (2, 4):
    im("im_g%d" % bits, "-colorspace", "gray", "-depth", str(bits), "-define",
       "png:bit-depth=%d" % bits, "-define", "png:color-type=0")
subprocess.run(["vips", "pngsave", p("pil_rgb8.png"), p("vips_rgb8i.png"), "--interlace"],
               check=True); made.append("vips_rgb8i")
subprocess.run(["vips", "pngsave", p("im_rgb16.png"), p("vips_rgb16.png"), "--bitdepth", "16"],
               check=True); made.append("vips_rgb16")
subprocess.run(["vips", "pngsave", p("pil_rgba8.png"), p("vips_rgba8.png")], check=True)
made.append("vips_rgba8")
subprocess.run(["vips", "pngsave", p("pil_rgb8.png"), p("vips_p4i.png"), "--palette",
                "--bitdepth", "4", "--interlace"], check=True); made.append("vips_p4i")

for name in made:
    f = Image.open(p(name + ".png"))
    f.load()
    hdr = open(p(name + ".png"), "rb").read(26)
    depth, ctype = hdr[24], hdr[25]
    kind = "8"
    trns = "transparency" in f.info
    if ctype == 0 and depth == 16:
        arr = np.array(f).astype(np.uint16)
        kind = "16g"
    elif ctype == 0 and not trns:
        arr = np.array(f.convert("L"))
    elif ctype in (2, 3) and not trns:
        arr = np.array(f.convert("RGB"))
    else:
        arr = np.array(f.convert("RGBA"))
    if depth == 16 and ctype != 0:
        kind = "16"
    arr.tofile(p(name + ".expect"))
    open(p(name + ".kind"), "w").write(kind)
print(" ".join(made))
