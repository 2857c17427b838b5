#!/usr/bin/env python3
"""What --export writes, checked against a capture of the same run.

check_export.py VIMBREL CORPUS gif|video
  gif:   every corpus movie that plays; Pillow reads the GIF: the captured
         pictures in order (6-bit levels), each delay the capture's time to
         the next picture (rounding never adds up), the last one the movie's
         frame delay.
  video: a few movies, lossless; FFmpeg decodes the video: at each captured
         time, the captured picture, scaled by the whole number asked.
"""
import glob, json, os, subprocess, sys, tempfile
from PIL import Image

vimbrel, corpus, what = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
failures = []


def run(args, **kw):
    return subprocess.run([vimbrel] + args, capture_output=True, text=True, **kw)


def capture(tmp, movie):
    cap = os.path.join(tmp, "cap")
    r = run(["--headless", "--capture", cap, movie, "L1"])
    if r.returncode != 0:
        return None
    rows = [l.rstrip("\n").split("\t") for l in open(os.path.join(cap, "frames.tsv"))][1:]
    return [(float(r[1]), os.path.join(cap, r[5])) for r in rows]


SIX_BITS = bytes(v >> 2 for v in range(256))


def levels(img):
    """RGB as 6-bit levels, as bytes."""
    return img.convert("RGB").tobytes().translate(SIX_BITS)


def info(movie):
    r = run(["--info", "--json", movie])
    return json.loads(r.stdout.splitlines()[0])


def check_gif(movie, tmp):
    frames = capture(tmp, movie)
    if frames is None:
        return
    out = os.path.join(tmp, "out.gif")
    r = run(["--export", out, movie, "L1"])
    if r.returncode != 0:
        failures.append(f"{movie}: export status {r.returncode}: {r.stderr}")
        return
    im = Image.open(out)
    n = getattr(im, "n_frames", 1)
    if n != len(frames):
        failures.append(f"{movie}: GIF has {n} frames, the capture {len(frames)}")
        return
    delays = []
    for i, (t, png) in enumerate(frames):
        im.seek(i)
        delays.append(im.info.get("duration", 0))
        want = levels(Image.open(png))
        got = levels(im)
        if got != want:
            diff = sum(a != b for a, b in zip(got, want))
            failures.append(f"{movie}: picture {i + 1} differs in {diff} values")
            return
    span = (frames[-1][0] - frames[0][0]) if len(frames) > 1 else 0.0
    inner = sum(delays[:-1])
    if abs(inner - span) > 10:
        failures.append(f"{movie}: delays before the last add to {inner} ms, the capture spans {span:.3f} ms")
    # The last picture stays at least a frame delay, so that a loop keeps pace.
    j = info(movie)
    speed = j["speed"]["value"] * (1 if j["speed"]["unit"] == "ms" else 1000 / 70)
    if delays[-1] < max(speed, 1000 / 70) - 10:
        failures.append(f"{movie}: the last picture lasts {delays[-1]} ms, the frame delay is {speed:.3f} ms")
    # FFmpeg's GIF decoder agrees, local tables and transparency included.
    if os.path.basename(movie) in ("test2.fli", "a.fli"):
        dec = os.path.join(tmp, "ffmpeg")
        os.mkdir(dec)
        subprocess.run(["ffmpeg", "-v", "error", "-i", out, "-vsync", "0", "-pix_fmt", "rgb24",
                        os.path.join(dec, "%06d.png")], check=True)
        decoded = sorted(glob.glob(os.path.join(dec, "*.png")))
        same = len(decoded) == len(frames) and all(
            Image.open(d).convert("RGB").tobytes() == Image.open(png).convert("RGB").tobytes()
            for d, (_, png) in zip(decoded, frames))
        if not same:
            failures.append(f"{movie}: FFmpeg decodes the GIF to other pictures")
    print(f"ok {os.path.basename(movie)}: {n} pictures, {sum(delays)} ms")


def check_video(movie, tmp, ext, scale):
    frames = capture(tmp, movie)
    out = os.path.join(tmp, "out" + ext)
    r = run(["--export", out, "--lossless", "--scale", str(scale), movie, "L1"])
    if r.returncode != 0:
        failures.append(f"{movie}: export status {r.returncode}: {r.stderr}")
        return
    first = Image.open(frames[0][1])
    w, h = first.size
    fps = 70 if h in (200, 400) else 60
    dec = os.path.join(tmp, "dec")
    os.mkdir(dec)
    subprocess.run(["ffmpeg", "-v", "error", "-i", out, "-f", "image2", "-pix_fmt", "rgb24",
                    os.path.join(dec, "%06d.png")], check=True)
    decoded = sorted(glob.glob(os.path.join(dec, "*.png")))
    t0 = frames[0][0]
    for i, (t, png) in enumerate(frames):
        k = round((t - t0) * fps / 1000)
        if k >= len(decoded):
            failures.append(f"{movie}{ext}: no video frame {k} for picture {i + 1}")
            return
        got = Image.open(decoded[k]).convert("RGB")
        if got.size != (w * scale, h * scale):
            failures.append(f"{movie}{ext}: video size {got.size}, expected {(w * scale, h * scale)}")
            return
        if scale > 1:
            got = got.resize((w, h), Image.NEAREST)
        if got.tobytes() != Image.open(png).convert("RGB").tobytes():
            failures.append(f"{movie}{ext}: frame {k} is not picture {i + 1}")
            return
        # The frame before the next picture still shows this one.
        nxt = round((frames[i + 1][0] - t0) * fps / 1000) if i + 1 < len(frames) else None
        if nxt is not None and nxt - 1 > k:
            held = Image.open(decoded[nxt - 1]).convert("RGB")
            if scale > 1:
                held = held.resize((w, h), Image.NEAREST)
            if held.tobytes() != Image.open(png).convert("RGB").tobytes():
                failures.append(f"{movie}{ext}: frame {nxt - 1} does not hold picture {i + 1}")
                return
    print(f"ok {os.path.basename(movie)}{ext}: {len(frames)} pictures in {len(decoded)} frames")


def check_run_cases(tmp):
    """A whole script, a picture; names and files the export must not touch."""
    show = os.path.join(tmp, "SHOW.TXT")
    with open(show, "w") as f:
        f.write(f"{os.path.join(corpus, 'fli', 'test2.fli')} L1\n{os.path.join(corpus, 'gif', 'porsche.gif')} P1\n")
    frames = None
    cap = os.path.join(tmp, "cap")
    if run(["--headless", "--capture", cap, show], cwd=tmp).returncode == 0:
        rows = [l.rstrip("\n").split("\t") for l in open(os.path.join(cap, "frames.tsv"))][1:]
        frames = [(float(r[1]), os.path.join(cap, r[5])) for r in rows]
    out = os.path.join(tmp, "show.gif")
    r = run(["--export", out, show], cwd=tmp)
    if frames is None or r.returncode != 0:
        failures.append(f"script export: status {r.returncode}: {r.stderr}")
    else:
        im = Image.open(out)
        delays = []
        for i, (t, png) in enumerate(frames):
            im.seek(i)
            delays.append(im.info.get("duration", 0))
            # Smaller screens sit in the middle of the largest one.
            want = Image.open(png)
            W, H = im.size
            w, h = want.size
            got = im.convert("RGB").crop(((W - w) // 2, (H - h) // 2, (W - w) // 2 + w, (H - h) // 2 + h))
            if levels(got) != levels(want):
                failures.append(f"script export: picture {i + 1} differs")
                break
        if im.n_frames != len(frames) or abs(sum(delays[:-1]) - (frames[-1][0] - frames[0][0])) > 10:
            failures.append(f"script export: {im.n_frames} pictures, {sum(delays[:-1])} ms")
        # The picture's hold (P1) is the last picture's time.
        if abs(delays[-1] - 1000) > 20:
            failures.append(f"script export: the picture lasts {delays[-1]} ms, its hold 1000 ms")
    # An existing file is kept; an unknown kind, a missing file refused;
    # a name that looks like an option or a protocol is only a name.
    keep = os.path.join(tmp, "keep.gif")
    open(keep, "w").write("mine")
    movie = os.path.join(corpus, "flc", "num3.fli")
    for args, status in [(["--export", keep, movie], 73), (["--export", "x.avi", movie], 2),
                         (["--export", "x.gif"], 2), (["--export", "y.gif", "nothing.fli"], 5)]:
        r = run(args, cwd=tmp)
        if r.returncode != status:
            failures.append(f"{args}: status {r.returncode}, expected {status}: {r.stderr}")
    if open(keep).read() != "mine":
        failures.append("an existing file was overwritten")
    for name in ("-y.gif", "pipe:1.mkv"):
        r = run(["--export", name, movie], cwd=tmp)
        if r.returncode != 0 or not os.path.isfile(os.path.join(tmp, name)) or r.stdout:
            failures.append(f"export to {name!r}: status {r.returncode}, file {os.path.isfile(os.path.join(tmp, name))}")
    print("ok script, picture, names and refusals")


movies = sorted(glob.glob(os.path.join(corpus, "flc", "*")) + glob.glob(os.path.join(corpus, "fli", "*")))
if what == "gif":
    for m in movies:
        with tempfile.TemporaryDirectory() as tmp:
            check_gif(m, tmp)
else:
    with tempfile.TemporaryDirectory() as tmp:
        check_run_cases(tmp)
    for name, ext, scale in [("flc/2422.FLC", ".mkv", 1), ("fli/test2.fli", ".mp4", 2),
                             ("flc/num3.fli", ".webm", 1)]:
        with tempfile.TemporaryDirectory() as tmp:
            check_video(os.path.join(corpus, name), tmp, ext, scale)
for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
