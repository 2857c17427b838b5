#!/usr/bin/env python3
"""vimbrel --info --json on every corpus file, checked against capture runs
of the same file and FFmpeg's frame count; refused files against a table.

check_info.py VIMBREL CORPUS
"""
import glob, json, os, struct, subprocess, sys, tempfile

vimbrel, corpus = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
failures = []


def fail(msg):
    failures.append(msg)


def info(paths, cwd=None):
    r = subprocess.run([vimbrel, "--info", "--json"] + paths, capture_output=True, text=True, cwd=cwd)
    return r.returncode, [json.loads(l) for l in r.stdout.splitlines()]


def capture(tmp, name, movie, loops):
    cap = os.path.join(tmp, name)
    r = subprocess.run([vimbrel, "--headless", "--capture", cap, movie, loops], capture_output=True)
    rows = [l.rstrip("\n").split("\t") for l in open(os.path.join(cap, "frames.tsv"))][1:]
    return r.returncode, [float(x[1]) for x in rows]


def ffmpeg_frames(movie):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                        "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", movie],
                       capture_output=True, text=True)
    try:
        return int(r.stdout.strip().split(",")[0])
    except ValueError:
        return None


# FFmpeg is wrong about these (corpus README): no frames for the hopper
# files, a header never filled in.
FFMPEG_WRONG = {"hopper.fli", "hopper_palette_chunk_second.fli", "specular.flc"}

files = sorted(p for d in ("flc", "fli", "gif", "pcx", "tga") for p in glob.glob(os.path.join(corpus, d, "*")))
rc, infos = info(files)
if rc != 0 or len(infos) != len(files):
    fail(f"--info on {len(files)} files: status {rc}, {len(infos)} objects")
by_file = {j["file"]: j for j in infos}

for movie in files:
    j = by_file.get(os.path.realpath(movie)) or by_file.get(movie)
    if j is None:
        fail(f"{movie}: no --info object")
        continue
    name = os.path.basename(movie)
    if j["format"] in ("FLI", "FLC"):
        if name not in FFMPEG_WRONG:
            n = ffmpeg_frames(movie)
            want = j["frames"] + (1 if j["ring_frame"] else 0)
            if n != want:
                fail(f"{name}: FFmpeg counts {n} frames, --info {j['frames']} and ring {j['ring_frame']}")
    if j["status"] != 0 or j["format"] not in ("FLI", "FLC"):
        continue
    with tempfile.TemporaryDirectory() as tmp:
        st1, once = capture(tmp, "l1", movie, "L1")
        if st1 != 0 or len(once) != j["pictures"]:
            fail(f"{name}: the capture shows {len(once)} pictures (status {st1}), --info {j['pictures']}")
        if once and abs(once[0] - j["first_picture_ms"]) > 0.001:
            fail(f"{name}: first picture at {once[0]} ms, --info {j['first_picture_ms']}")
        if "pass_ms" not in j:
            if j["ring_frame"]:
                fail(f"{name}: a movie with a ring frame and no pass time")
            continue
        # The second pass shows its last picture one pass after the first
        # pass did (the first frame of a file alone goes without waiting):
        # within the retrace its picture waits for.
        st2, twice = capture(tmp, "l2", movie, "L2")
        per_pass = len(twice) - len(once)
        period = 1000 / 70 if j["height"] in (200, 400) or j["format"] == "FLI" else 1000 / 60
        gap = twice[-1] - twice[-1 - per_pass] if 0 < per_pass < len(twice) else float("nan")
        if st2 != 0 or not abs(gap - j["pass_ms"]) <= period:
            fail(f"{name}: the last pictures of two passes are {gap:.3f} ms apart, pass_ms {j['pass_ms']}")
        # The time a pass takes: frames at their delay.
        speed = j["speed"]["value"] * (1 if j["speed"]["unit"] == "ms" else 1000 / 70)
        if speed > 0 and abs(j["pass_ms"] - j["frames"] * speed) > j["frames"] * period:
            fail(f"{name}: pass_ms {j['pass_ms']} far from {j['frames']} frames of {speed:.3f} ms")
    print(f"ok {name}: {j['frames']} frames, {j.get('pictures')} pictures, pass {j.get('pass_ms')} ms")

# A RUX movie made by ruxenc (beside the player) from an FLI: its frames,
# its speed, the pictures a capture shows and its pass.
with tempfile.TemporaryDirectory() as tmp:
    rux = os.path.join(tmp, "OUT.RUX")
    subprocess.run([os.path.join(os.path.dirname(vimbrel), "ruxenc"), "--ms", "60", rux, "--movie",
                    os.path.join(corpus, "fli", "test2.fli")], check=True, capture_output=True)
    _, out = info([rux])
    j = out[0]
    st, once = capture(tmp, "l1", rux, "L1")
    want = {"format": "RUX", "frames": 90, "speed": {"value": 60, "unit": "ms"}, "memory": "disk",
            "pictures": len(once), "pass_ms": 90 * 60.0, "status": 0}
    got = {k: j.get(k) for k in want}
    if got != want:
        fail(f"RUX: --info {got}, expected {want}")
    print(f"ok RUX: {j.get('frames')} frames, pass {j.get('pass_ms')} ms")

# What the player refuses: status and the start of its message.
REFUSED = [
    ("malformed/01r_00.pcx", 17, "Unsupported PCX image"),
    ("malformed/colormap-image-without-colormap.tga", 12, "Unsupported Targa image"),
    ("malformed/fli_overflow.fli", 25, "Bad or Corrupted File"),
    ("malformed/p_8.tga", 12, "Unsupported Targa image"),
    ("malformed/zero_width.gif", 14, "Bad or Corrupted File"),
    ("malformed/fli_oob/fli_oob_04r_initial.fli", 24, "Not a supported FLC format"),
    ("malformed/fli_oob/fli_oob_02r_02r00.fli", 21, "Not a supported FLI format"),
    ("flc/specular.flc", 24, "Not a supported FLC format"),
    ("fli/malev2.fli", 22, "Bad or Corrupted File"),
]
with tempfile.TemporaryDirectory() as tmp:
    # Crafted: a header alone, a frame record without its magic, a name the
    # player has no player for.
    fli = struct.pack("<IHHHHHHH", 128 + 16, 0xAF11, 1, 320, 200, 8, 0, 5).ljust(128, b"\0")
    open(os.path.join(tmp, "HEADER.FLI"), "wb").write(fli)
    flc = struct.pack("<IHHHHHHI", 128 + 16, 0xAF12, 1, 320, 200, 8, 0, 70).ljust(128, b"\0")
    open(os.path.join(tmp, "NOMAGIC.FLC"), "wb").write(flc + struct.pack("<IHH", 16, 0x1234, 0).ljust(16, b"\0"))
    open(os.path.join(tmp, "PLAIN.DOC"), "wb").write(b"text")
    crafted = [("HEADER.FLI", 20, "Unexpected End of File"), ("NOMAGIC.FLC", 25, "Bad or Corrupted File"),
               ("PLAIN.DOC", 4, "")]
    cases = [(os.path.join(corpus, f), st, msg) for f, st, msg in REFUSED] + \
            [(os.path.join(tmp, f), st, msg) for f, st, msg in crafted]
    for path, status, msg in cases:
        _, out = info([path])
        j = out[0] if out else {}
        got = (j.get("status"), j.get("message", ""))
        if got[0] != status or not got[1].startswith(msg) or j.get("plays", True):
            fail(f"{path}: --info says status {got[0]} '{got[1]}', expected {status} '{msg}...'")
        # The same status as playing it.
        r = subprocess.run([vimbrel, "--headless", path], capture_output=True, cwd=tmp)
        if r.returncode != status:
            fail(f"{path}: playing it ends with {r.returncode}, --info said {status}")
    print(f"ok {len(cases)} refused files")

    # A script: its lines, the missing file marked.
    open(os.path.join(tmp, "SHOW.TXT"), "w").write(
        "# a show\r\nHEADER.FLI H2 P1\r\nGONE.GIF\r\nLOOP 2\r\nLINK OTHER\r\n")
    _, out = info(["SHOW.TXT"], cwd=tmp)
    lines = out[0].get("lines", []) if out else []
    want = [(2, "HEADER.FLI", True), (3, "GONE.GIF", False), (5, "OTHER", False)]
    got = [(l["line"], l["file"], l["exists"]) for l in lines if "file" in l]
    if got != want or out[0].get("missing_files") != 2 or not any(l.get("command") == "LOOP" for l in lines):
        fail(f"script lines {got}, expected {want}")
    if lines and lines[0].get("parameters") != "H2 P1":
        fail(f"script parameters {lines[0].get('parameters')!r}")
    # Wildcards, as the program takes them: any case, name order.
    rc, out = info(["*.fl?"], cwd=tmp)
    names = [os.path.basename(j["file"]) for j in out]
    if names != ["HEADER.FLI", "NOMAGIC.FLC"]:
        fail(f"*.fl? gave {names}")
    rc, out = info(["nothing.*"], cwd=tmp)
    if rc != 1 or not out or out[0].get("status") != 5:
        fail(f"a name that matches nothing: status {rc}, {out}")
    print("ok script, wildcards")

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
