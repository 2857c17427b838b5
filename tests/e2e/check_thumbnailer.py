#!/usr/bin/env python3
"""vimbrel-thumbnailer on every corpus movie, its .thumbnailer file, and
both installed by cmake --install.

check_thumbnailer.py THUMBNAILER BUILD_DIR SOURCE_DIR CORPUS
"""
import configparser, glob, os, subprocess, sys, tempfile
import xml.etree.ElementTree as ET
from PIL import Image

thumb, build, src, corpus = (os.path.abspath(a) for a in sys.argv[1:5])
failures = []

# Movies the player shows (the header of specular.flc was never filled in).
REFUSED = {"specular.flc"}
movies = sorted(glob.glob(os.path.join(corpus, "flc", "*")) + glob.glob(os.path.join(corpus, "fli", "*")))
with tempfile.TemporaryDirectory() as tmp:
    for size in (128, 256):
        for m in movies:
            name = os.path.basename(m)
            out = os.path.join(tmp, f"{name}-{size}.png")
            r = subprocess.run([thumb, "-s", str(size), m, out], capture_output=True, text=True)
            if name in REFUSED:
                if r.returncode == 0 or os.path.exists(out):
                    failures.append(f"{name}: a thumbnail of a file the player refuses")
                continue
            if r.returncode != 0:
                failures.append(f"{name}: status {r.returncode}: {r.stderr}")
                continue
            im = Image.open(out)
            if im.format != "PNG" or max(im.size) != size:
                failures.append(f"{name}: {im.format} {im.size}, asked for {size}")
            colours = im.convert("RGB").getcolors(1 << 20)
            if colours is None or len(colours) < 2:
                failures.append(f"{name}: a thumbnail of one colour")
        print(f"ok {len(movies)} movies at {size}")
    # 320 x 200 movies at 4:3, a square one square.
    for name, want in [("fli/a.fli", (128, 96)), ("flc/2422.FLC", (128, 96)), ("flc/hopper.fli", (128, 128))]:
        out = os.path.join(tmp, "aspect.png")
        subprocess.run([thumb, "-s", "128", os.path.join(corpus, name), out], check=True)
        if Image.open(out).size != want:
            failures.append(f"{name}: {Image.open(out).size}, expected {want}")
    # Usage errors.
    for args in (["-s", "0", movies[0], "x.png"], ["-s", "64", movies[0]], []):
        r = subprocess.run([thumb] + args, capture_output=True, cwd=tmp)
        if r.returncode != 2:
            failures.append(f"thumbnailer {args}: status {r.returncode}, expected 2")

    # The .thumbnailer file: a key file the thumbnail managers read.
    kf = configparser.ConfigParser(interpolation=None)
    kf.optionxform = str
    kf.read(os.path.join(src, "data", "vimbrel.thumbnailer"))
    entry = kf["Thumbnailer Entry"] if "Thumbnailer Entry" in kf else {}
    exec_words = entry.get("Exec", "").split()
    if exec_words[:1] != ["vimbrel-thumbnailer"] or not {"%s", "%o"} <= set(exec_words) or \
            not ({"%i", "%u"} & set(exec_words)) or entry.get("TryExec") != "vimbrel-thumbnailer":
        failures.append(f".thumbnailer Exec/TryExec: {dict(entry)}")
    types = [t for t in entry.get("MimeType", "").split(";") if t]
    if not entry.get("MimeType", "").endswith(";") or "video/x-flic" not in types:
        failures.append(f".thumbnailer MimeType: {entry.get('MimeType')}")
    # Every type it names is known: to the system's database or to ours.
    ns = "{http://www.freedesktop.org/standards/shared-mime-info}"
    known = set()
    for xml in glob.glob("/usr/share/mime/packages/*.xml") + glob.glob(os.path.join(src, "data", "*.xml")):
        for t in ET.parse(xml).getroot().iter(ns + "mime-type"):
            known.add(t.get("type"))
    for t in types:
        if t not in known:
            failures.append(f".thumbnailer names the unknown type {t}")
    if subprocess.run(["which", "desktop-file-validate"], capture_output=True).returncode == 0:
        # It checks desktop entries, not thumbnailers; a copy as an entry with
        # the same keys catches syntax errors.
        entry_copy = os.path.join(tmp, "vimbrel-thumbnailer.desktop")
        with open(entry_copy, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Vimbrel thumbnailer\nNoDisplay=true\n")
            f.write(f"TryExec={entry.get('TryExec')}\nExec=vimbrel-thumbnailer -s 128 %f\n")
            f.write(f"MimeType={entry.get('MimeType')}\n")
        r = subprocess.run(["desktop-file-validate", entry_copy], capture_output=True, text=True)
        if r.returncode != 0:
            failures.append(f"desktop-file-validate: {r.stdout}{r.stderr}")

    # Installed where thumbnail managers look.
    prefix = os.path.join(tmp, "prefix")
    r = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True)
    for path in ("bin/vimbrel-thumbnailer", "share/thumbnailers/vimbrel.thumbnailer",
                 "share/mime/packages/vimbrel-rux.xml"):
        if not os.path.exists(os.path.join(prefix, path)):
            failures.append(f"cmake --install (status {r.returncode}) did not install {path}: {r.stderr}")
    installed = os.path.join(prefix, "bin", "vimbrel-thumbnailer")
    if os.path.exists(installed):
        out = os.path.join(tmp, "installed.png")
        r = subprocess.run([installed, "-s", "64", os.path.join(corpus, "fli", "a.fli"), out])
        if r.returncode != 0 or Image.open(out).size != (64, 48):
            failures.append("the installed thumbnailer does not work")
    print("ok .thumbnailer file, install")

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
