#!/usr/bin/python3
"""Adds clips cut from real recordings to the music detector's data.

    tools/music_real_data.py DATA_DIR --pkgs PKG_DIR [--seed N] [--jobs 3]
                             [--scale 1.0]

PKG_DIR holds Debian packages unpacked one per directory, each under the
package's name (apt-get download PKG; dpkg-deb -x PKG_*.deb PKG_DIR/PKG);
the warzone2100-data archive base.wz is read in place. The clips go to
DATA_DIR/clips/ID_RATE.wav beside the synthetic ones of
tools/music_training_data.py, listed in DATA_DIR/manifest_real.tsv (id,
label, split, description) which music_trainer reads after manifest.tsv.

The split is by package (HELD_OUT): no package of the "realtest" split has
a clip in "train". Training clips are 3 s, made like the synthetic ones
(random level, filtering, reverberation, GSM or MP3 round trips): music
excerpts, speech (utterances strung together, or one short word alone in
near-silence), sound effects and ambience, real speech over real music
(music when the music's RMS is at most 6 dB below the speech's, not music
at 20 dB or more below), and near-silence that keeps its level: digital
zeros, TPDF dither, white noise of 1 to 4 LSB RMS, a DC offset, and room
tone 40 to 75 dB below full scale. Held-out clips are the recordings as
they are at a random level (music: 8 s excerpts; speech, words and sounds:
the whole file, at most 8 s), and near-silence from other seeds.

Packages kept for an independent evaluation (RESERVED) are refused: the
script stops when PKG_DIR holds one. Each finished clip leaves its manifest
row beside it (ID.row), so a run that stopped goes on where it was.

The same seed and packages give the same clips. Needs /usr/bin/python3
with numpy, ffmpeg and sox, and tools/music_training_data.py beside this
script.
"""

import argparse
import glob
import multiprocessing
import os
import random
import re
import subprocess
import sys
import wave
import zipfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import music_training_data as syn  # noqa: E402

RATE = syn.RATE
RATES = syn.RATES
CLIP = syn.CLIP_SAMPLES
TEST_SECONDS = 8.0

# Packages whose recordings are evaluation only.
HELD_OUT = {"widelands-data", "supertux-data", "fretsonfire-songs-sectoid",
            "extremetuxracer-data", "asterisk-prompt-es-co", "hyperrogue-music",
            "singularity-music", "drascula-music", "tecnoballz-data"}

# Packages kept for an independent evaluation: never read here, whether
# for training, tuning or evaluation.
RESERVED = re.compile(r"^(asterisk-core-sounds-.*|asterisk-moh-.*|alsa-utils|colobot-.*|"
                      r"wesnoth(-.*)?|fillets-ng-data.*|freedroidrpg-data.*|lmms-common|"
                      r"torus-trooper-data|gunroar-data|parsec47-data|tumiki-fighters-data|"
                      r"mu-cade-data|titanion-data|noiz2sa-data|ri-li-data|solarwolf)$")

AUDIO = r"\.(ogg|oga|opus|wav|flac|gsm|it|s3m|xm|mod|wv)$"

# (package, path pattern relative to the package directory, category,
# kind). Categories: music, speech (a sentence or a word by its length),
# sfx (sound effects, machines, ambience). The first matching rule wins;
# category None leaves the file out.
RULES = [
    # warzone2100-music: the game's three soundtracks
    ("warzone2100-music", r"music/albums/", "music", "game-soundtrack"),
    # warzone2100-data (base.wz): radio voice, briefings, tutorial; effects
    ("warzone2100-data", r"audio/(sfx|radclick)/", "sfx", "effects"),
    ("warzone2100-data", r"(audio|sequenceaudio)/", "speech", "radio-voice"),
    # hedgewars-data: soundtrack, voice packs (the sung one left out), effects
    ("hedgewars-data", r"Data/Music/", "music", "game-soundtrack"),
    ("hedgewars-data", r"voices/Singer/", None, None),
    ("hedgewars-data", r"voices/", "speech", "character-voice"),
    ("hedgewars-data", r"Sounds/([1-9][A-G]|ride_of_the|hogchant|Yoohoo|Hellish|"
     r"homerun|suddendeath)", None, None),
    ("hedgewars-data", r"Data/Sounds/", "sfx", "effects"),
    # ktuberling-data: object names read in 25 languages
    ("ktuberling-data", r"ktuberling/sounds/[^/]+/", "speech", "words-many-languages"),
    # voice prompts of telephony systems (not the reserved packages)
    ("asterisk-prompt-fr-armelle", r"sounds/fr/", "speech", "voice-prompts"),
    ("asterisk-prompt-it-menardi-wav", r"/silence/", None, None),
    ("asterisk-prompt-it-menardi-wav", r"sounds/it_IT_f_Menardi/", "speech", "voice-prompts"),
    ("asterisk-prompt-es-co", r"sounds/es/", "speech", "voice-prompts"),
    # frozen-bubble-data: two themes and an intro; effects
    ("frozen-bubble-data", r"snd/(frozen-mainzik|introzik)", "music", "game-soundtrack"),
    ("frozen-bubble-data", r"snd/", "sfx", "effects"),
    # lincity-ng-data: three pieces; city ambience, machines, crowds
    ("lincity-ng-data", r"music/", "music", "game-soundtrack"),
    ("lincity-ng-data", r"sounds/", "sfx", "ambience"),
    # songs with vocals and their guitar tracks
    ("fretsonfire-songs-muldjord", r"songs/.*\.ogg", "music", "rock"),
    ("fretsonfire-songs-sectoid", r"songs/.*/song\.ogg", "music", "rock"),
    ("chromium-bsu-data", r"music_", "music", "game-soundtrack"),
    ("chromium-bsu-data", r"wav/(life|power)", None, None),
    ("chromium-bsu-data", r"wav/", "sfx", "effects"),
    # pingus-data: tracker modules; effects
    ("pingus-data", r"data/music/", "music", "tracker"),
    ("pingus-data", r"data/sounds/", "sfx", "effects"),
    # the channel-test voices are left out; the chimes and jingles of the
    # themes and games are neither clearly music nor clearly not
    ("sound-theme-freedesktop", r"stereo/(audio-(volume|test)|camera|power|screen|suspend|"
     r"trash)", "sfx", "desktop-sounds"),
    # megaglest-data: faction and menu music; unit voices; fights, crafts,
    # animals and landscape ambience (birds, water, rain, night)
    ("megaglest-data", r"/music/", "music", "game-soundtrack"),
    ("megaglest-data", r"_(ack|select)[0-9]*\.(wav|ogg)$", "speech", "unit-voices"),
    ("megaglest-data", r"(sounds?|water_sounds)/", "sfx", "effects-ambience"),
    # warmux-data: soundtrack; shouts of the characters; weapons, events
    ("warmux-data", r"music/", "music", "game-soundtrack"),
    ("warmux-data", r"voices/theme|misc/(frog_music|victory)", None, None),
    ("warmux-data", r"sound/default/voices/", "speech", "character-voice"),
    ("warmux-data", r"sound/", "sfx", "effects"),
    # scorched3d-data: music; weapons, aircraft, birds, frogs, sea, weather
    ("scorched3d-data", r"data/music/", "music", "game-soundtrack"),
    ("scorched3d-data", r"data/wav/", "sfx", "effects-ambience"),
    ("xmoto-data", r"Musics/", "music", "game-soundtrack"),
    ("minetest-data", r"sounds/", "sfx", "effects"),
    ("tuxpaint-data", r"sounds/(harp|typewriterbell)", None, None),
    ("tuxpaint-data", r"sounds/", "sfx", "effects"),
    # held out: orchestral soundtrack and animals, farms, crafts
    ("widelands-data", r"data/music/", "music", "orchestral"),
    ("widelands-data", r"sound/(message|lobby|military/|create_construction|metal/.*ping)",
     None, None),
    ("widelands-data", r"data/(sound|world)/", "sfx", "effects"),
    # held out: soundtrack in several styles, effects, a cartoon voice
    ("supertux-data", r"music/", "music", "game-soundtrack"),
    ("supertux-data", r"speech/tux_rap", None, None),
    ("supertux-data", r"speech/", "speech", "character-voice"),
    ("supertux-data", r"sounds/(lifeup|tada|invincible|savebell|upgrade|fire-flower|grow|"
     r"yeti_finish|excellent|welldone|coins_cleared|retro_fall)", None, None),
    ("supertux-data", r"sounds/", "sfx", "effects"),
    ("extremetuxracer-data", r"etr/music/", "music", "game-soundtrack"),
    ("extremetuxracer-data", r"etr/sounds/(music|life_add|power)", None, None),
    ("extremetuxracer-data", r"etr/sounds/", "sfx", "effects"),
    # sonic-pi-samples: drum, percussion and tabla loops, ambient pads, a
    # choir, piano and guitar; machine and phone sounds; its one-shot drums
    # and tabla strokes make beats as the hydrogen kits do
    ("sonic-pi-samples", r"samples/loop_3d_printer", "sfx", "machines"),
    ("sonic-pi-samples", r"samples/loop_(amen|breakbeat|compus|perc|safari|tabla|industrial|"
     r"mika|garzul|mehackit)", "music", "drum-loops"),
    ("sonic-pi-samples", r"samples/(loop_(drone|electric)|ambi_(choir|drone|lunar_land|piano|"
     r"glass_hum))", "music", "ambient-pads"),
    ("sonic-pi-samples", r"samples/guit_", "music", "solo-guitar"),
    ("sonic-pi-samples", r"samples/(ambi_(sauna|soft_buzz|swoosh|dark_woosh)|mehackit_phone)",
     "sfx", "machines"),
    # soundtracks of several kinds
    ("planetblupi-music-ogg", r"/music/", "music", "game-soundtrack"),
    ("enigma-data", r"/music/", "music", "calm-soundtrack"),
    ("enigma-data", r"soundsets/", "sfx", "effects"),
    ("trackballs-data", r"/music/", "music", "electronic"),
    ("trackballs-data", r"/sfx/", "sfx", "effects"),
    ("njam-data", r"\.(xm|s3m)$", "music", "tracker"),
    ("njam-data", r"data/", "sfx", "effects"),
    ("tuxtype-data", r"sounds/(amidst|chiptune|tuxi|game[0-9]*\.mod)", "music", "chiptune"),
    ("tuxtype-data", r"sounds/(alarm|buzz|cheer|explosion|laser|pop|run|splat|tock|bite)",
     "sfx", "effects-alarms-crowds"),
    ("a7xpg-data", r"bgm[0-9]", "music", "electronic"),
    ("a7xpg-data", r"sounds/", "sfx", "effects"),
    ("funnyboat", r"JDruid", "music", "game-soundtrack"),
    ("funnyboat", r"data/", "sfx", "effects"),
    ("teeworlds-data", r"music_menu", "music", "electronic"),
    ("teeworlds-data", r"audio/(sfx_msg|sfx_ctf)", None, None),
    ("teeworlds-data", r"audio/vo_", "speech", "character-voice"),
    ("teeworlds-data", r"audio/", "sfx", "effects"),
    # sound effects: machines, weather, crowds, alarms
    ("ufoai-sound", r"sound/(ambience|weapons|footsteps|impact|doors|ugv|aliens|misc)/", "sfx",
     "effects-ambience"),
    ("ufoai-sound", r"sound/(soldiers|civilians)/", "speech", "character-voice"),
    ("freeorion-data", r"sound/", "sfx", "effects-alarms"),
    ("pokerth-data", r"sounds/", "sfx", "effects"),
    ("lbreakout2-data", r"sounds/", "sfx", "effects"),
    ("alienblaster-data", r"sound/", "sfx", "effects"),
    ("powermanga-data", r"sounds/.*\.wav$", "sfx", "effects"),
    # klettres-data: letters and syllables read in many languages
    ("klettres-data", r"klettres/[^/]+/(alpha|syllab)/", "speech", "words-many-languages"),
    # held out: ambient, electronic, adventure and tracker soundtracks
    ("hyperrogue-music", r"/music/", "music", "ambient"),
    ("hyperrogue-music", r"sounds/(speak|tada)", None, None),
    ("hyperrogue-music", r"sounds/", "sfx", "effects"),
    ("singularity-music", r"/music/", "music", "electronic"),
    ("drascula-music", r"audio/", "music", "adventure-soundtrack"),
    ("tecnoballz-data", r"musics/", "music", "tracker"),
    ("tecnoballz-data", r"sounds/", "sfx", "effects"),
]

WORD_SECONDS = 1.6  # speech files shorter than this are single words

# Training clips per kind (before --scale).
TRAIN_PLAN = {"music": 1500, "drums": 250, "speech": 500, "word": 250,
              "sfx": 800, "sfx_repeated": 250, "music_speech": 200, "speech_quiet_music": 160,
              "speech_ambience": 120, "zeros": 20, "dither": 40,
              "lsb_noise": 60, "dc": 30, "room_tone": 80}
TEST_QUIET = {"zeros": 8, "dither": 8, "lsb_noise": 12, "dc": 8, "room_tone": 12}


# ---------------------------------------------------------------- audio io

def decode(path, start=0.0, seconds=None):
    """Mono float32 samples at RATE: GSM through sox (it takes a last
    partial frame), everything else through ffmpeg, and through sox when
    ffmpeg refuses the file (a few Ogg and WAV files whose headers it
    rejects); no samples when neither reads it."""
    try:
        return decode_with(path, start, seconds, path.endswith(".gsm"))
    except subprocess.CalledProcessError:
        pass
    try:
        return decode_with(path, start, seconds, True)
    except subprocess.CalledProcessError:
        return np.zeros(0, dtype=np.float32)


def decode_with(path, start, seconds, use_sox):
    if use_sox:
        cmd = ["sox", "-R", "-D", path, "-t", "raw", "-e", "signed", "-b", "16", "-c", "1",
               "-r", str(RATE), "-"]
        if start > 0 or seconds is not None:
            cmd += ["trim", "%.3f" % start] + ([] if seconds is None else ["%.3f" % seconds])
        out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL).stdout
        return np.frombuffer(out, dtype="<i2").astype(np.float32) / 32768.0
    cmd = ["ffmpeg", "-nostdin", "-v", "error"]
    if start > 0:
        cmd += ["-ss", "%.3f" % start]
    cmd += ["-i", path]
    if seconds is not None:
        cmd += ["-t", "%.3f" % seconds]
    cmd += ["-ac", "1", "-ar", str(RATE), "-f", "s16le", "-"]
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout
    return np.frombuffer(out, dtype="<i2").astype(np.float32) / 32768.0


def duration(path):
    """Seconds of audio in the file; 0 for a file neither tool reads."""
    if path.endswith(".gsm"):  # 33-byte frames of 20 ms
        return os.path.getsize(path) / 33 * 0.02
    tool = (["soxi", "-D"] if re.search(r"\.(wav|ogg|oga|flac)$", path, re.I) else
            ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0"])
    out = subprocess.run(tool + [path], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout.strip()
    try:
        return float(out)
    except ValueError:
        try:
            return len(decode(path)) / RATE
        except subprocess.CalledProcessError:
            return 0.0


def write_rates(prefix, x, rng):
    """x (float at RATE) at each rate through sox's resampler, unnormalised."""
    src = prefix + ".src.wav"
    syn.write_wav(src, x.tolist())
    for r in RATES:
        subprocess.run(["sox", "-R", "-D", src, "-b", "16", "-r", str(r), "%s_%d.wav" % (prefix, r)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.remove(src)


def write_pcm(path, ints, rate):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.clip(ints, -32768, 32767).astype("<i2").tobytes())


# ---------------------------------------------------------------- catalogue

def catalogue(pkgs):
    """Every usable file: dicts of package, path, category, kind, seconds."""
    files = []
    for pkg in sorted(os.listdir(pkgs)):
        root = os.path.join(pkgs, pkg)
        if not os.path.isdir(root):
            continue
        paths = []
        for d, _, names in os.walk(root):
            for n in names:
                if re.search(AUDIO, n, re.I):
                    paths.append(os.path.join(d, n))
        if RESERVED.match(pkg):
            sys.exit("music_real_data.py: %s is kept for an independent evaluation; "
                     "remove it from %s" % (pkg, pkgs))
        if pkg == "warzone2100-data":
            paths += zip_members(root, "usr/share/games/warzone2100/base.wz",
                                 ("audio/", "sequenceaudio/"))
        if pkg == "ufoai-sound":
            paths += zip_members(root, "usr/share/games/ufoai/base/0snd.pk3", ("sound/",))
        for p in sorted(set(paths)):
            rel = os.path.relpath(p, root)
            for rpkg, pat, cat, kind in RULES:
                if rpkg == pkg and re.search(pat, rel):
                    if cat is not None:
                        files.append({"pkg": pkg, "path": p, "cat": cat, "kind": kind})
                    break
    return files


def zip_members(root, archive, prefixes):
    """The audio of a zip archive of the package, unpacked once beside it."""
    out = os.path.join(root, "wz")
    arch = os.path.join(root, archive)
    if not os.path.exists(arch):
        return []
    paths = []
    with zipfile.ZipFile(arch) as z:
        for n in z.namelist():
            if re.search(AUDIO, n, re.I) and n.startswith(prefixes):
                dst = os.path.join(out, n)
                if not os.path.exists(dst):
                    os.makedirs(os.path.dirname(dst), exist_ok=True)
                    with open(dst, "wb") as f:
                        f.write(z.read(n))
                paths.append(dst)
    return paths


def measure(f):
    f = dict(f)
    f["seconds"] = duration(f["path"])
    return f


# ---------------------------------------------------------------- material

def rms(x):
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64)))) if len(x) else 0.0


def trim_silence(x, floor_db=-50):
    """x without leading and trailing stretches 50 dB below its peak."""
    peak = float(np.max(np.abs(x))) if len(x) else 0.0
    if peak == 0:
        return x
    idx = np.nonzero(np.abs(x) > peak * 10 ** (floor_db / 20))[0]
    return x[idx[0]:idx[-1] + 1]


def music_excerpt(rng, f, seconds):
    """A loud enough stretch of a music file, looped if the file is short."""
    total = f["seconds"]
    whole = None
    for _ in range(6):
        if total > seconds + 4:
            start = rng.uniform(min(2.0, total * 0.1), total - seconds - 0.5)
            x = decode(f["path"], start, seconds)
        else:
            whole = decode(f["path"]) if whole is None else whole
            x = whole
        if len(x) < seconds * RATE:
            x = np.resize(x, int(seconds * RATE)) if len(x) else np.zeros(int(seconds * RATE))
        x = x[:int(seconds * RATE)]
        if whole is not None or rms(x) > 0.005:
            break
    return x


def speech_run(rng, pool, n):
    """Utterances from one package strung together to n samples."""
    out = np.zeros(n, dtype=np.float32)
    at = int(rng.uniform(0, 0.4) * RATE)
    while at < n:
        f = rng.choice(pool)
        x = trim_silence(decode(f["path"]))
        if len(x) > n:
            s = rng.randrange(0, len(x) - n + 1)
            x = x[s:s + n]
        x = x / (rms(x) + 1e-9) * 0.1
        m = min(len(x), n - at)
        out[at:at + m] += x[:m]
        at += m + int(rng.uniform(0.05, 0.5) * RATE)
    return out


def quiet_floor(rng, n, level):
    """White or room-like noise at RMS `level` (linear)."""
    if rng.random() < 0.5:
        x = np.array(syn.room_noise(rng, "/tmp/musreal%d" % os.getpid())[:n], dtype=np.float32)
        if len(x) < n:
            x = np.resize(x, n)
    else:
        x = np.random.default_rng(rng.randrange(1 << 30)).standard_normal(n).astype(np.float32)
    return x / (rms(x) + 1e-12) * level


def drum_pattern(rng, kits):
    """A beat sequenced from one hydrogen drum kit's own samples."""
    kit = rng.choice(kits)
    beat = 60.0 / rng.uniform(70, 180)
    out = np.zeros(CLIP + RATE, dtype=np.float32)
    cache = {}

    def hit(role, t, gain):
        files = kit.get(role) or kit.get("other")
        if not files:
            return
        p = rng.choice(files)
        if p not in cache:
            cache[p] = decode(p)[:RATE]
        x = cache[p]
        i = int(t * RATE)
        m = min(len(x), len(out) - i)
        if m > 0:
            out[i:i + m] += gain * x[:m]

    style = rng.choice(["rock", "half", "disco", "break", "toms"])
    step = beat / 2
    for i in range(int(3.5 / step) + 1):
        t, pos = i * step, i % 8
        if style in ("rock", "disco") and (pos in (0, 4) or (style == "disco" and pos % 2 == 0)):
            hit("kick", t, 1.0)
        if style == "half" and pos == 0:
            hit("kick", t, 1.0)
        if style == "break" and rng.random() < 0.4:
            hit(rng.choice(["kick", "snare"]), t + rng.choice([0, step / 2]), rng.uniform(0.5, 1))
        if pos in (2, 6) and style != "half":
            hit("snare", t, rng.uniform(0.7, 1.0))
        if style == "half" and pos == 4:
            hit("snare", t, 1.0)
        if style == "toms" and rng.random() < 0.5:
            hit("tom", t, rng.uniform(0.5, 1.0))
        hit("hat", t, rng.uniform(0.2, 0.5))
        if i % 16 == 0 and rng.random() < 0.3:
            hit("cymbal", t, 0.6)
    return out[:CLIP]


def hydrogen_kits(pkgs):
    kits = []
    roles = [("kick", r"kick|bd|bass ?drum"), ("snare", r"snare|sd|clap|rim"),
             ("hat", r"hat|hh|shaker|shake"), ("tom", r"tom|conga|bongo|djembe|perc"),
             ("cymbal", r"crash|ride|cymbal|china|splash")]
    for xml in sorted(glob.glob(os.path.join(pkgs, "hydrogen-drumkits/usr/share/hydrogen/data/"
                                                   "drumkits/*/drumkit.xml"))):
        text = open(xml, encoding="utf-8", errors="replace").read()
        kit = {}
        for inst in re.findall(r"<instrument>(.*?)</instrument>", text, re.S):
            name = (re.findall(r"<name>([^<]*)</name>", inst) or [""])[0].lower()
            fns = re.findall(r"<filename>([^<]*)</filename>", inst)
            paths = [os.path.join(os.path.dirname(xml), fn) for fn in fns]
            paths = [p for p in paths if os.path.exists(p)]
            if not paths:
                continue
            role = next((r for r, pat in roles if re.search(pat, name + " " + fns[0].lower())), "other")
            kit.setdefault(role, []).extend(paths)
        if kit.get("kick") and kit.get("snare"):
            kits.append(kit)
    # sonic-pi-samples' one-shots: kicks, snares, cymbals, toms, tabla
    # strokes and electronic percussion, by their file names
    sp = os.path.join(pkgs, "sonic-pi-samples/usr/share/sonic-pi/samples")
    if os.path.isdir(sp):
        kit = {}
        for n in sorted(os.listdir(sp)):
            role = next((r for r, pat in [("kick", r"^(bd_|drum_(bass|heavy_kick))"),
                                          ("snare", r"^(sn_|drum_snare|elec_(snare|hi_snare|clap))"),
                                          ("hat", r"^(drum_cymbal_(closed|pedal)|elec_tick)"),
                                          ("cymbal", r"^drum_(cymbal_(open|hard|soft)|splash)"),
                                          ("tom", r"^(drum_tom|tabla_|perc_(bell|snap|swoosh)|"
                                                  r"elec_(bong|ping|plip|pop|blip))")]
                         if re.search(pat, n)), None)
            if role:
                kit.setdefault(role, []).append(os.path.join(sp, n))
        if kit.get("kick") and kit.get("snare"):
            kits.append(kit)
    return kits


# ---------------------------------------------------------------- clips

def quiet_clip(kind, rng, prefix, seconds):
    """Near-silence written at each rate as it is, no level change."""
    for r in RATES:
        n = int(seconds * r)
        g = np.random.default_rng(rng.randrange(1 << 30))
        if kind == "zeros":
            x = np.zeros(n)
        elif kind == "dither":  # triangular dither of +-1 LSB on silence
            x = np.rint(g.uniform(-0.5, 0.5, n) + g.uniform(-0.5, 0.5, n))
        elif kind == "lsb_noise":
            x = np.rint(g.standard_normal(n) * rng.uniform(1.0, 4.0))
        elif kind == "dc":
            x = np.full(n, rng.choice([-1, 1]) * rng.uniform(2, 600))
            if rng.random() < 0.6:
                x = x + g.standard_normal(n) * rng.uniform(0.3, 2.0)
            x = np.rint(x)
        else:  # room tone: rumble and hiss 40 to 75 dB below full scale
            base = np.array(syn.room_noise(rng, prefix)[:], dtype=np.float64)
            idx = (np.arange(n) * (RATE // r)) % len(base)
            x = base[idx]
            x = x / (rms(x) + 1e-12) * 10 ** (rng.uniform(-75, -40) / 20) * 32768
            x = np.rint(x + g.uniform(-0.5, 0.5, n))
        write_pcm("%s_%d.wav" % (prefix, r), x, r)


def done_row(prefix):
    """The manifest row of a clip that an earlier run finished, or None."""
    try:
        with open(prefix + ".row") as f:
            cid, label, split, desc = f.read().rstrip("\n").split("\t")
        return cid, int(label), split, desc
    except (OSError, ValueError):
        return None


def keep_row(prefix, row):
    """Notes a finished clip's row beside it, so that a rerun goes on."""
    with open(prefix + ".row", "w") as f:
        f.write("%s\t%d\t%s\t%s\n" % row)
    return row


def make_train(job):
    return finish_row(job, make_train_clip)


def make_test(job):
    return finish_row(job, make_test_clip)


def finish_row(job, make):
    prefix = os.path.join(job[4], "clips", job[0])
    row = done_row(prefix)
    if row is None:
        row = make(job)
        if row[1] is None:  # nothing to hear: left out
            return None
        keep_row(prefix, row)
    return row


def make_train_clip(job):
    cid, seed, kind, material, out_dir = job
    rng = random.Random(seed)
    prefix = os.path.join(out_dir, "clips", cid)
    tmp = os.path.join(out_dir, "tmp", cid)
    if kind in TEST_QUIET:
        quiet_clip(kind, rng, prefix, syn.CLIP_SECONDS)
        return cid, 0, "train", "real_" + kind
    label = 0
    if kind == "music":
        f = material["music"]
        x = music_excerpt(rng, f, syn.CLIP_SECONDS)
        label, desc = 1, "real_music:%s:%s" % (f["pkg"], f["kind"])
        if rms(x) == 0:  # unreadable: left out
            return cid, None, "train", desc
    elif kind == "drums":
        x = drum_pattern(rng, material["kits"])
        label, desc = 1, "real_drums:hydrogen-drumkits"
    elif kind == "speech":
        pool = material["speech"]
        x = speech_run(rng, pool, CLIP)
        desc = "real_speech:%s" % pool[0]["pkg"]
    elif kind == "word":
        f = material["word"]
        w = trim_silence(decode(f["path"]))[:2 * RATE]
        w = w / (np.max(np.abs(w)) + 1e-9) * 0.5
        x = np.zeros(CLIP, dtype=np.float32)
        if rng.random() < 0.7:
            x += quiet_floor(rng, CLIP, 0.5 * 10 ** (rng.uniform(-70, -35) / 20))
        at = rng.randrange(0, max(1, CLIP - len(w)))
        x[at:at + len(w)] += w[:CLIP - at]
        desc = "real_word:%s" % f["pkg"]
    elif kind == "sfx":
        pool = material["sfx"]
        x = np.zeros(CLIP, dtype=np.float32)
        at = 0
        while at < CLIP:
            f = rng.choice(pool)
            y = decode(f["path"], rng.uniform(0, max(0.0, f["seconds"] - 3.0)), 3.0)
            y = y / (rms(y) + 1e-9) * 0.1 * 10 ** (rng.uniform(-10, 0) / 20)
            m = min(len(y), CLIP - at)
            x[at:at + m] += y[:m]
            at += m + int(rng.uniform(0, 0.6) * RATE)
        desc = "real_sfx:%s" % pool[0]["pkg"]
    elif kind == "sfx_repeated":  # one sound again and again, as machines and crafts
        f = rng.choice(material["sfx"])
        y = trim_silence(decode(f["path"], 0, 2.0))
        if len(y) == 0:
            y = np.zeros(RATE // 10, dtype=np.float32)
        y = y / (rms(y) + 1e-9) * 0.1
        x = np.zeros(CLIP, dtype=np.float32)
        at = int(rng.uniform(0, 0.3) * RATE)
        gap = rng.uniform(0.0, 0.5)
        while at < CLIP:
            m = min(len(y), CLIP - at)
            x[at:at + m] += y[:m] * rng.uniform(0.6, 1.0)
            at += m + int(gap * rng.uniform(0.7, 1.3) * RATE)
        desc = "real_sfx_repeated:%s" % f["pkg"]
    elif kind in ("music_speech", "speech_quiet_music", "speech_ambience"):
        s = speech_run(rng, material["speech"], CLIP)
        if kind == "speech_ambience":
            f = material["sfx"]
            m = decode(f["path"], 0, 3.0)
            m = np.resize(m, CLIP) if len(m) else np.zeros(CLIP)
            ratio = rng.uniform(-20, -3)
        else:
            f = material["music"]
            m = music_excerpt(rng, f, syn.CLIP_SECONDS)
            ratio = rng.uniform(-6, 6) if kind == "music_speech" else rng.uniform(-35, -20)
            label = int(kind == "music_speech")
        x = s + m / (rms(m) + 1e-9) * 0.1 * 10 ** (ratio / 20)
        desc = "real_%s:%s+%s:%.0fdB" % (kind, material["speech"][0]["pkg"], f["pkg"], ratio)
        if rms(m) == 0:  # unreadable: left out
            return cid, None, "train", desc
    else:
        raise ValueError(kind)
    syn.finish(x.tolist(), rng, tmp, prefix)
    return cid, label, "train", desc


def make_test_clip(job):
    cid, seed, kind, f, out_dir = job
    rng = random.Random(seed)
    prefix = os.path.join(out_dir, "clips", cid)
    if kind in TEST_QUIET:
        quiet_clip(kind, rng, prefix, TEST_SECONDS)
        return cid, 0, "realtest", "real_" + kind
    if kind == "music":
        x = music_excerpt(rng, f, TEST_SECONDS)
        label = 1
        desc = "real_music_%s:%s:%s" % (f["kind"], f["pkg"], os.path.basename(f["path"]))
    else:
        x = decode(f["path"])[:int(TEST_SECONDS * RATE)]
        label = 0
        desc = "real_%s:%s:%s" % (kind, f["pkg"], os.path.basename(f["path"]))
    if len(x) < 0.7 * RATE or rms(x) == 0:  # unreadable, or too short for a decision
        return cid, None, "realtest", desc
    peak = float(np.max(np.abs(x))) if len(x) else 0.0
    if peak > 0:
        x = x / peak * 10 ** (rng.uniform(-30, -1) / 20)
    write_rates(prefix, x, rng)
    return cid, label, "realtest", desc


# ---------------------------------------------------------------- plan

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out_dir")
    ap.add_argument("--pkgs", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--scale", type=float, default=1.0)
    a = ap.parse_args()
    for d in ("clips", "tmp"):
        os.makedirs(os.path.join(a.out_dir, d), exist_ok=True)
    master = random.Random(a.seed + 1000)

    with multiprocessing.Pool(a.jobs) as pool:
        files = pool.map(measure, catalogue(a.pkgs), chunksize=8)
    files = [f for f in files if f["seconds"] > 0.05]
    for f in files:
        if f["cat"] == "speech" and f["seconds"] < WORD_SECONDS:
            f["cat"] = "word"
    train = [f for f in files if f["pkg"] not in HELD_OUT]
    test = [f for f in files if f["pkg"] in HELD_OUT]
    counts = {}
    for f in files:
        key = (f["pkg"], f["cat"], f["kind"])
        counts[key] = counts.get(key, 0) + 1
    for (pkg, cat, kind), n in sorted(counts.items()):
        print("%-32s %-7s %-22s %5d files%s" % (pkg, cat, kind, n,
                                                  "  (held out)" if pkg in HELD_OUT else ""),
              flush=True)

    def by_pkg(cat, fl):
        out = {}
        for f in fl:
            if f["cat"] == cat:
                out.setdefault(f["pkg"], []).append(f)
        return out

    music = by_pkg("music", train)
    speech = {p: v for p, v in by_pkg("speech", train).items()}
    words = by_pkg("word", train)
    for p, v in words.items():  # words strung together are speech too
        speech.setdefault(p, []).extend(v)
    sfx = by_pkg("sfx", train)
    kits = hydrogen_kits(a.pkgs)
    # Each package's kind of music weighs by the square root of its length
    # (capped at 20 minutes), so that short loops and pads are heard beside
    # long soundtracks; within it, files weigh by their length, capped so
    # that no track dominates.
    groups = {}
    for f in (f for v in music.values() for f in v):
        groups.setdefault((f["pkg"], f["kind"]), []).append(f)
    music_files, music_w = [], []
    for key in sorted(groups):
        fl = groups[key]
        total = sum(min(f["seconds"], 240.0) for f in fl)
        for f in fl:
            music_files.append(f)
            music_w.append(min(total, 1200.0) ** 0.5 * min(f["seconds"], 240.0) / total)

    def pick_pkg_file(d):
        pkg = master.choice(sorted(d))
        return pkg, master.choice(d[pkg])

    jobs = []
    for kind, count in TRAIN_PLAN.items():
        for i in range(int(count * a.scale)):
            cid = "real_train_%s_%04d" % (kind, i)
            m = {}
            if kind in ("music", "music_speech", "speech_quiet_music"):
                m["music"] = master.choices(music_files, music_w)[0]
            if kind in ("speech", "music_speech", "speech_quiet_music", "speech_ambience"):
                m["speech"] = speech[master.choice(sorted(speech))]
            if kind == "word":
                m["word"] = pick_pkg_file(words)[1]
            if kind in ("sfx", "sfx_repeated"):
                m["sfx"] = sfx[master.choice(sorted(sfx))]
            if kind == "speech_ambience":
                m["sfx"] = master.choice(sfx.get("lincity-ng-data") or
                                         [f for v in sfx.values() for f in v])
            if kind == "drums":
                m["kits"] = kits
                if not kits:
                    continue
            jobs.append((cid, master.randrange(1 << 30), kind, m, a.out_dir))

    tests = []
    n = 0
    for f in sorted(test, key=lambda f: f["path"]):
        if f["cat"] == "music":
            reps = max(1, min(4, int(f["seconds"] // 40)))
            if f["seconds"] < 4:
                continue
        else:
            reps = 1
            if f["seconds"] < 0.7:  # shorter than the first decision
                continue
        for _ in range(reps):
            tests.append(("real_test_%s_%04d" % (f["cat"], n), master.randrange(1 << 30),
                          f["cat"], f, a.out_dir))
            n += 1
    for kind, count in TEST_QUIET.items():
        for i in range(count):
            tests.append(("real_test_%s_%04d" % (kind, i), master.randrange(1 << 30), kind,
                          None, a.out_dir))

    rows = []
    with multiprocessing.Pool(a.jobs) as pool:
        for k, row in enumerate(pool.imap(make_train, jobs, chunksize=4), 1):
            if row is not None:
                rows.append(row)
            if k % 200 == 0:
                print("made %d/%d training clips" % (k, len(jobs)), flush=True)
        for k, row in enumerate(pool.imap(make_test, tests, chunksize=4), 1):
            if row is not None:
                rows.append(row)
            if k % 200 == 0:
                print("made %d/%d held-out clips" % (k, len(tests)), flush=True)
    with open(os.path.join(a.out_dir, "manifest_real.tsv"), "w") as f:
        for cid, label, split, desc in rows:
            f.write("%s\t%d\t%s\t%s\n" % (cid, label, split, desc))
    print("wrote %d clips to %s" % (len(rows), a.out_dir))


if __name__ == "__main__":
    main()
