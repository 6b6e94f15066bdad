#!/usr/bin/env python3
"""Writes the music detector's training and evaluation audio.

    tools/music_training_data.py OUT_DIR [--seed N] [--jobs 3] [--scale 1.0]

Everything is made here: music from scores this script writes, rendered with
fluidsynth and the General MIDI soundfont of fluid-soundfont-gm, and from our
own additive synthesis; speech from espeak-ng (pseudo-words read by many
voices, languages, rates and pitches); noise, babble and room noise made with
sox. Clips are 3 s long, mono 16-bit, at 8000, 16000 and 32000 Hz
(OUT_DIR/clips/ID_RATE.wav), with random level, filtering, reverberation and
codec round trips (GSM, low-rate MP3). OUT_DIR/manifest.tsv lists
id, label (1 music, 0 not music), split (train, test or unseen) and kind.

Splits: "test" uses voices, languages, instruments and seeds that "train"
never sees; "unseen" holds kinds that training has none of (the reed family
of instruments, and tonal speech in Mandarin pinyin and Vietnamese).

Labelling rule for speech over music: music counts when its RMS level is at
most 6 dB below the speech's; speech over music 20 dB or more below it is
not music. Mixes in between are not made.

The same seed gives the same files. Needs python3, sox, fluidsynth,
fluid-soundfont-gm, espeak-ng and ffmpeg.
"""

import argparse
import array
import math
import multiprocessing
import os
import random
import struct
import subprocess
import sys
import wave

RATE = 32000
CLIP_SECONDS = 3.0
CLIP_SAMPLES = int(RATE * CLIP_SECONDS)
RATES = (8000, 16000, 32000)
SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"

# General MIDI families (program // 8). Reed (8) is kept for the unseen split;
# sound effects (15) and synth effects (12) are not music.
TRAIN_FAMILIES = [0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 13, 14]
UNSEEN_FAMILY = 8
HELD_OUT_PROGRAM_SLOT = 5  # program % 8 == 5 in every family: test only

SPEECH_LANGS_TRAIN = ["en-us", "en-gb", "de", "fr-fr", "es", "pt-br", "nl",
                      "sv", "da", "nb", "fi", "hu", "pl", "sk", "ro", "hr",
                      "ms", "sw", "tr", "eo", "cy", "eu", "ca", "et", "lv",
                      "sl", "af", "sq", "is", "ru"]
SPEECH_LANGS_TEST = ["it", "cs", "id", "lt", "la"]
SPEECH_LANGS_UNSEEN = ["cmn-latn-pinyin", "vi"]
VARIANTS_TRAIN = ["m1", "m2", "m3", "m4", "m5", "m6", "f1", "f2", "f3", "f4",
                  "klatt", "klatt2", "klatt4", "adam", "Alex", "Andy", "boris",
                  "david", "ed", "iven", "john", "linda", "max", "paul",
                  "rob", "steph", "zac", "grandma", "whisper", "croak"]
VARIANTS_TEST = ["m7", "f5", "klatt3", "Annie", "edward", "robert",
                 "quincy", "grandpa", "whisperf"]

SYLLABLE_ONSETS = ["", "b", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r",
                   "s", "t", "v", "z", "st", "tr", "pl", "gr", "sh", "ch"]
SYLLABLE_VOWELS = ["a", "e", "i", "o", "u", "ai", "ou", "ie", "ea"]
SYLLABLE_CODAS = ["", "", "", "n", "s", "r", "l", "t", "m", "k"]
PINYIN = ["ma", "ni", "hao", "wo", "shi", "zhong", "guo", "ren", "da", "xiao",
          "tian", "di", "shui", "huo", "mu", "jin", "lai", "qu", "kan", "shuo",
          "hua", "xue", "sheng", "jia", "men", "zai", "you", "mei", "hen",
          "dui", "bu", "yao", "chi", "fan", "che", "ming", "bai", "hei"]
VIET = ["ba", "má", "cà", "phê", "nước", "người", "không", "được", "tôi",
        "bạn", "trường", "học", "nhà", "cơm", "đi", "về", "mười", "hai",
        "sáng", "tối", "biển", "sông", "núi", "lửa", "gió", "mưa", "vui"]


# ---------------------------------------------------------------- helpers

def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def read_wav(path, start=None, tmp=None):
    """Mono float samples at RATE (sox converts whatever the file holds);
    with start, CLIP_SAMPLES of them from that sample on."""
    tmp = (tmp or path) + ".r.raw"
    trim = [] if start is None else ["trim", "%ds" % start, "%ds" % CLIP_SAMPLES]
    run(["sox", "-R", "-D", path, "-t", "raw", "-e", "signed", "-b", "16",
         "-c", "1", "-r", str(RATE), tmp] + trim)
    data = array.array("h")
    with open(tmp, "rb") as f:
        data.frombytes(f.read())
    os.remove(tmp)
    if sys.byteorder != "little":
        data.byteswap()
    return [v / 32768.0 for v in data]


def write_wav(path, samples, rate=RATE):
    out = array.array("h", (max(-32768, min(32767, int(round(v * 32768.0))))
                            for v in samples))
    if sys.byteorder != "little":
        out.byteswap()
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(out.tobytes())


def rms(x):
    if not x:
        return 0.0
    return math.sqrt(sum(v * v for v in x) / len(x))


def fit(x, n, rng):
    """x cut to n samples from a random start, or looped up to n."""
    if not x:
        return [0.0] * n
    if len(x) >= n:
        start = rng.randrange(0, len(x) - n + 1)
        return x[start:start + n]
    out = []
    while len(out) < n:
        out.extend(x)
    return out[:n]


def mix(a, b, gain_b):
    return [u + gain_b * v for u, v in zip(a, b)]


def scaled_to_rms(x, target):
    r = rms(x)
    return [v * target / r for v in x] if r > 0 else list(x)


# ---------------------------------------------------------------- scores

def midi_vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def write_midi(path, events):
    """events: (seconds, bytes); 120 bpm, 480 ticks per beat: 960 per second."""
    events = sorted(events, key=lambda e: (e[0], e[1][0] & 0xF0 != 0x80))
    track = bytearray(b"\x00\xff\x51\x03\x07\xa1\x20")  # 500000 us per beat
    now = 0
    for t, msg in events:
        tick = max(now, int(round(t * 960)))
        track += midi_vlq(tick - now) + msg
        now = tick
    track += b"\x00\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480))
        f.write(b"MTrk" + struct.pack(">I", len(track)) + track)


SCALES = {"major": [0, 2, 4, 5, 7, 9, 11], "minor": [0, 2, 3, 5, 7, 8, 10],
          "dorian": [0, 2, 3, 5, 7, 9, 10], "penta": [0, 2, 4, 7, 9],
          "blues": [0, 3, 5, 6, 7, 10], "harmonic": [0, 2, 3, 5, 7, 8, 11]}
PROGRESSIONS = [[0, 4, 5, 3], [0, 3, 4, 0], [0, 5, 3, 4], [1, 4, 0, 0],
                [0, 0, 3, 4], [5, 3, 0, 4], [0, 6, 5, 4]]


def degree_pitch(root, scale, degree):
    octave, step = divmod(degree, len(scale))
    return root + 12 * octave + scale[step]


def piece_events(rng, start, seconds, programs, style):
    """Note events of one piece of the given style over [start, start+seconds)."""
    ev = []
    bpm = rng.uniform(60, 180)
    beat = 60.0 / bpm
    root = rng.randrange(45, 58)
    scale = SCALES[rng.choice(list(SCALES))]
    prog = rng.choice(PROGRESSIONS)
    end = start + seconds
    chans = {"melody": 0, "chords": 1, "bass": 2, "second": 3}
    for part, ch in chans.items():
        if part in programs:
            ev.append((start, bytes([0xC0 | ch, programs[part]])))
            ev.append((start, bytes([0xB0 | ch, 7, rng.randrange(70, 120)])))

    def note(ch, t, dur, pitch, vel):
        if t >= end or pitch < 0 or pitch > 127:
            return
        off = min(t + dur, end)
        ev.append((t, bytes([0x90 | ch, pitch, vel])))
        ev.append((off, bytes([0x80 | ch, pitch, 0])))

    if "melody" in programs:
        t = start + rng.uniform(0, 0.3)
        deg = rng.randrange(7, 12)
        lengths = rng.choice([[0.25, 0.5, 0.5, 1.0], [0.5, 1.0, 1.5],
                              [0.125, 0.25, 0.25, 0.5], [1.0, 2.0]])
        legato = rng.uniform(0.6, 1.0)
        while t < end:
            d = rng.choice(lengths) * beat
            if rng.random() < 0.12:
                t += d  # rest
                continue
            deg = max(0, min(20, deg + rng.choice([-2, -1, -1, 0, 1, 1, 2, 3, -3])))
            note(0, t, d * legato, degree_pitch(root + 12, scale, deg),
                 rng.randrange(60, 115))
            t += d
    if "second" in programs:  # a counter-melody a third or sixth away
        t = start + rng.uniform(0, 0.5)
        deg = rng.randrange(4, 9)
        while t < end:
            d = rng.choice([0.5, 1.0, 2.0]) * beat
            deg = max(0, min(16, deg + rng.choice([-1, 0, 1, 2, -2])))
            note(3, t, d * 0.9, degree_pitch(root, scale, deg), rng.randrange(50, 100))
            t += d
    bar = 4 * beat
    if "chords" in programs:
        arpeggio = rng.random() < 0.4
        per = rng.choice([1, 2]) if not arpeggio else 1
        t = start
        i = 0
        while t < end:
            d = bar / per
            base = prog[i % len(prog)]
            chord = [degree_pitch(root, scale, base + k) for k in (0, 2, 4)]
            if rng.random() < 0.3:
                chord.append(degree_pitch(root, scale, base + 6))
            if arpeggio:
                step = beat / rng.choice([2, 3, 4])
                k = 0
                tt = t
                while tt < t + d and tt < end:
                    note(1, tt, step * 1.5, chord[k % len(chord)] + 12 * (k // len(chord) % 2),
                         rng.randrange(50, 100))
                    tt += step
                    k += 1
            else:
                vel = rng.randrange(45, 95)
                for p in chord:
                    note(1, t, d * 0.95, p, vel)
            t += d
            i += 1
    if "bass" in programs:
        t = start
        i = 0
        pattern = rng.choice([[1.0], [0.5, 0.5], [1.5, 0.5], [2.0], [0.75, 0.25, 1.0]])
        while t < end:
            base = prog[int((t - start) / bar) % len(prog)]
            d = pattern[i % len(pattern)] * beat
            pitch = degree_pitch(root - 12, scale, base + (4 if i % 4 == 3 else 0))
            note(2, t, d * 0.9, pitch, rng.randrange(70, 110))
            t += d
            i += 1
    if programs.get("drums"):
        kit = [36, 38, 42, 46, 49, 45, 47, 39, 51]
        style_k = rng.choice(["rock", "disco", "half", "latin", "march"])
        step = beat / 2
        t = start
        i = 0
        while t < end:
            pos = i % 8
            if style_k in ("rock", "half") and pos in ((0, 4) if style_k == "rock" else (0,)):
                note(9, t, 0.1, 36, rng.randrange(90, 120))
            if style_k == "disco" and pos % 2 == 0:
                note(9, t, 0.1, 36, 110)
            if style_k in ("latin", "march") and rng.random() < 0.35:
                note(9, t, 0.1, rng.choice([45, 47, 50, 60, 61, 62, 63, 64]), rng.randrange(60, 110))
            if pos in (2, 6) and style_k != "half":
                note(9, t, 0.1, 38, rng.randrange(80, 120))
            if style_k == "half" and pos == 4:
                note(9, t, 0.1, 38, 110)
            note(9, t, 0.05, 46 if (style_k == "disco" and pos % 2) else 42, rng.randrange(40, 90))
            if pos == 0 and i % 16 == 0 and rng.random() < 0.3:
                note(9, t, 0.5, 49, 90)
            t += step
            i += 1
    ev.append((end - 0.001, bytes([0xB0, 123, 0])))
    return ev


def pick_program(rng, split):
    if split == "unseen":
        return UNSEEN_FAMILY * 8 + rng.randrange(8)
    fam = rng.choice(TRAIN_FAMILIES)
    slots = [s for s in range(8) if (s == HELD_OUT_PROGRAM_SLOT) == (split == "test")]
    return fam * 8 + rng.choice(slots)


def midi_programs(rng, split):
    """Parts and programs of one piece: solos, duos and ensembles."""
    style = rng.choice(["solo", "solo", "chords", "duo", "band", "band",
                        "band_nodrums", "drums_bass", "drums"])
    if split == "unseen":  # a reed instrument always carries the piece
        style = rng.choice(["solo", "solo", "duo", "band", "band_nodrums"])
    p = {}
    if style == "solo":
        p["melody"] = pick_program(rng, split)
    elif style == "chords":
        p["chords"] = pick_program(rng, split)
    elif style == "duo":
        p["melody"] = pick_program(rng, split)
        p["second" if rng.random() < 0.5 else "chords"] = pick_program(rng, "train" if split == "unseen" else split)
    elif style in ("band", "band_nodrums"):
        p["melody"] = pick_program(rng, split)
        other = "train" if split == "unseen" else split
        p["chords"] = pick_program(rng, other)
        p["bass"] = 32 + rng.choice([0, 1, 2, 3, 4, 6, 7] if other != "test" else [5])
        p["drums"] = style == "band"
    elif style == "drums_bass":
        p["bass"] = pick_program(rng, split)
        p["drums"] = True
    else:
        p["drums"] = True
    return style, p


def render_midi_batch(job):
    """Renders a batch of pieces in one fluidsynth run, one slot per piece."""
    path, pieces = job
    events = []
    slot = CLIP_SECONDS + 0.5
    for i, (seed, programs, style) in enumerate(pieces):
        events += piece_events(random.Random(seed), i * slot, CLIP_SECONDS + 0.5,
                               programs, style)
    write_midi(path + ".mid", events)
    gain = "0.6"
    run(["fluidsynth", "-ni", "-q", "-g", gain, "-r", str(RATE), "-F",
         path + ".stereo.wav", SOUNDFONT, path + ".mid"])
    run(["sox", "-R", "-D", path + ".stereo.wav", "-b", "16", path, "remix", "1,2"])
    os.remove(path + ".stereo.wav")
    os.remove(path + ".mid")
    return path


# ---------------------------------------------------------------- synthesis

def additive_music(rng):
    """A melody over chords from our own wavetable oscillators."""
    out = [0.0] * CLIP_SAMPLES
    table_n = 2048
    bpm = rng.uniform(60, 170)
    beat = 60.0 / bpm
    root = rng.randrange(45, 58)
    scale = SCALES[rng.choice(list(SCALES))]

    def make_table():
        kind = rng.choice(["saw", "square", "soft", "random", "organ"])
        amps = []
        for h in range(1, 25):
            if kind == "saw":
                a = 1.0 / h
            elif kind == "square":
                a = 1.0 / h if h % 2 else 0.0
            elif kind == "soft":
                a = 0.6 ** (h - 1)
            elif kind == "organ":
                a = 1.0 if h in (1, 2, 4, 8, 3, 6) else 0.0
            else:
                a = rng.random() / h ** rng.uniform(0.5, 2.0)
            amps.append(a)
        tab = [0.0] * table_n
        for h, a in enumerate(amps, 1):
            if a == 0.0:
                continue
            ph = rng.random() * 2 * math.pi
            for i in range(table_n):
                tab[i] += a * math.sin(2 * math.pi * h * i / table_n + ph)
        peak = max(abs(v) for v in tab) or 1.0
        return [v / peak for v in tab]

    def voice(tab, t0, dur, pitch, amp, attack, decay, vibrato):
        f = 440.0 * 2 ** ((pitch - 69) / 12.0)
        if f * 24 > RATE / 2:
            tab = tab  # aliasing of the highest harmonics is tolerable
        n0 = int(t0 * RATE)
        n1 = min(CLIP_SAMPLES, int((t0 + dur + decay) * RATE))
        phase = rng.random() * table_n
        inc = f * table_n / RATE
        for n in range(n0, n1):
            t = (n - n0) / RATE
            if t < attack:
                env = t / attack
            elif t < dur:
                env = 1.0
            else:
                env = math.exp(-(t - dur) * 6.0 / max(decay, 1e-3))
            vib = 1.0 + vibrato * math.sin(2 * math.pi * 5.5 * t)
            phase = (phase + inc * vib) % table_n
            out[n] += amp * env * tab[int(phase)]

    lead = make_table()
    pad = make_table()
    attack = rng.choice([0.005, 0.02, 0.08])
    vibrato = rng.choice([0.0, 0.0, 0.004, 0.008])
    t = 0.0
    deg = rng.randrange(7, 12)
    while t < CLIP_SECONDS:
        d = rng.choice([0.5, 1.0, 1.0, 2.0]) * beat
        deg = max(0, min(18, deg + rng.choice([-2, -1, 0, 1, 2])))
        voice(lead, t, d * 0.85, degree_pitch(root + 12, scale, deg), 0.5,
              attack, rng.uniform(0.05, 0.4), vibrato)
        t += d
    if rng.random() < 0.7:
        prog = rng.choice(PROGRESSIONS)
        t = 0.0
        i = 0
        while t < CLIP_SECONDS:
            base = prog[i % len(prog)]
            for k in (0, 2, 4):
                voice(pad, t, 4 * beat * 0.95, degree_pitch(root, scale, base + k),
                      0.18, 0.05, 0.3, 0.0)
            t += 4 * beat
            i += 1
    return out


def speech_text(rng, lang):
    words = []
    for _ in range(rng.randrange(14, 22)):
        if lang == "cmn-latn-pinyin":
            w = rng.choice(PINYIN) + str(rng.randrange(1, 5))
        elif lang == "vi":
            w = rng.choice(VIET)
        else:
            w = "".join(rng.choice(SYLLABLE_ONSETS) + rng.choice(SYLLABLE_VOWELS) +
                        rng.choice(SYLLABLE_CODAS) for _ in range(rng.randrange(1, 4)))
        words.append(w)
        if rng.random() < 0.12:
            words[-1] += rng.choice([",", ".", "?"])
    return " ".join(words) + "."


def speech(rng, split, tmp, langs=None, seconds=CLIP_SECONDS):
    """espeak-ng reading pseudo-words, cut or looped to the clip length."""
    if langs is None:
        langs = {"train": SPEECH_LANGS_TRAIN, "test": SPEECH_LANGS_TEST,
                 "unseen": SPEECH_LANGS_UNSEEN}[split]
    lang = rng.choice(langs)
    variant = rng.choice(VARIANTS_TEST if split == "test" else VARIANTS_TRAIN)
    rate = rng.randrange(110, 230)
    pitch = rng.randrange(15, 85)
    path = tmp + ".speech.wav"
    run(["espeak-ng", "-v", lang + "+" + variant, "-s", str(rate), "-p", str(pitch),
         "-g", str(rng.randrange(0, 8)), "-w", path, speech_text(rng, lang)])
    x = read_wav(path)
    os.remove(path)
    return fit(x, int(seconds * RATE), rng), "%s+%s" % (lang, variant)


def sox_noise(rng, tmp, color, seconds=CLIP_SECONDS):
    path = tmp + ".noise.wav"
    run(["sox", "-R", "-D", "-n", "-r", str(RATE), "-b", "16", "-c", "1", path,
         "synth", str(seconds), color + "noise", "vol", "0.3"])
    x = read_wav(path)
    os.remove(path)
    return x


def room_noise(rng, tmp):
    """Rumble, a little hiss, sometimes mains hum, in a reverberant room."""
    path = tmp + ".room.wav"
    hum = rng.choice([50, 60])
    cmd = ["sox", "-R", "-D", "-n", "-r", str(RATE), "-b", "16", "-c", "1", path,
           "synth", str(CLIP_SECONDS), "brownnoise", "synth", "pinknoise", "mix"]
    run(cmd + ["lowpass", str(rng.randrange(300, 3000)), "reverb",
               str(rng.randrange(30, 90)), "vol", "0.4"])
    x = read_wav(path)
    os.remove(path)
    if rng.random() < 0.4:
        a = rng.uniform(0.002, 0.02)
        x = [v + a * (math.sin(2 * math.pi * hum * n / RATE) +
                      0.5 * math.sin(2 * math.pi * 3 * hum * n / RATE))
             for n, v in enumerate(x)]
    return x


def babble(rng, split, tmp):
    voices = rng.randrange(3, 8)
    out = [0.0] * CLIP_SAMPLES
    for _ in range(voices):
        s, _ = speech(rng, split, tmp)
        s = scaled_to_rms(s, 0.1)
        out = mix(out, s, 1.0)
    return out


# ---------------------------------------------------------------- finishing

def finish(x, rng, tmp, out_prefix):
    """Level, filtering, reverberation and codec, then the three rates."""
    peak = max((abs(v) for v in x), default=0.0)
    if peak > 0:
        x = [v / peak * 0.5 for v in x]
    src = tmp + ".in.wav"
    write_wav(src, x)
    effects = []
    if rng.random() < 0.35:
        effects += ["highpass", str(rng.randrange(60, 400))]
    if rng.random() < 0.35:
        effects += ["lowpass", str(rng.randrange(2500, 12000))]
    if rng.random() < 0.3:
        effects += ["reverb", str(rng.randrange(20, 90))]
    level_db = rng.uniform(-38, -3)
    effects += ["norm", "%.1f" % level_db]
    cur = tmp + ".fx.wav"
    run(["sox", "-R", "-D", src, "-b", "16", cur] + effects)
    codec = rng.random()
    if codec < 0.12:  # GSM at 8 kHz and back
        run(["sox", "-R", "-D", cur, "-r", "8000", tmp + ".gsm"])
        run(["sox", "-R", "-D", tmp + ".gsm", "-b", "16", "-r", str(RATE), cur])
        os.remove(tmp + ".gsm")
    elif codec < 0.24:  # low-rate MP3
        br = rng.choice(["24k", "32k", "48k"])
        run(["ffmpeg", "-nostdin", "-y", "-i", cur, "-c:a", "libmp3lame",
             "-b:a", br, tmp + ".mp3"])
        run(["ffmpeg", "-nostdin", "-y", "-i", tmp + ".mp3", "-ac", "1", "-ar",
             str(RATE), "-c:a", "pcm_s16le", tmp + ".dec.wav"])
        y = read_wav(tmp + ".dec.wav")
        write_wav(cur, fit(y, CLIP_SAMPLES, random.Random(0)) if len(y) < CLIP_SAMPLES
                  else y[:CLIP_SAMPLES])
        os.remove(tmp + ".mp3")
        os.remove(tmp + ".dec.wav")
    for r in RATES:
        run(["sox", "-R", "-D", cur, "-b", "16", "-r", str(r), "%s_%d.wav" % (out_prefix, r),
             "trim", "0", str(CLIP_SECONDS)])
    os.remove(src)
    os.remove(cur)


def make_clip(job):
    cid, seed, split, kind, material, out_dir = job
    rng = random.Random(seed)
    tmp = os.path.join(out_dir, "tmp", cid)
    label = 0
    desc = kind
    if kind == "midi":
        x = fit(read_wav(material[0], material[1], tmp), CLIP_SAMPLES, rng)
        label, desc = 1, "midi:" + material[2]
    elif kind == "additive":
        x, label = additive_music(rng), 1
    elif kind in ("music_speech", "speech_quiet_music"):
        m = fit(read_wav(material[0], material[1], tmp), CLIP_SAMPLES, rng)
        s, voice = speech(rng, split, tmp)
        s = scaled_to_rms(s, 0.1)
        if kind == "music_speech":
            ratio_db = rng.uniform(-6, 6)
            label = 1
        else:
            ratio_db = rng.uniform(-35, -20)
        x = mix(s, scaled_to_rms(m, 0.1 * 10 ** (ratio_db / 20)), 1.0)
        desc = "%s:%s:%s:%.0fdB" % (kind, material[2], voice, ratio_db)
    elif kind == "speech":
        x, voice = speech(rng, split, tmp)
        desc = "speech:" + voice
    elif kind == "speech_noise":
        s, voice = speech(rng, split, tmp)
        noise_kind = rng.choice(["white", "pink", "brown", "babble", "room"])
        if noise_kind == "babble":
            n = babble(rng, split, tmp)
        elif noise_kind == "room":
            n = room_noise(rng, tmp)
        else:
            n = sox_noise(rng, tmp, noise_kind)
        snr = rng.uniform(-3, 20)
        x = mix(scaled_to_rms(s, 0.1), scaled_to_rms(n, 0.1 * 10 ** (-snr / 20)), 1.0)
        desc = "speech_noise:%s:%s:%.0fdB" % (voice, noise_kind, snr)
    elif kind == "noise":
        noise_kind = rng.choice(["white", "pink", "brown", "babble", "room", "room"])
        if noise_kind == "babble":
            x = babble(rng, split, tmp)
        elif noise_kind == "room":
            x = room_noise(rng, tmp)
        else:
            x = sox_noise(rng, tmp, noise_kind)
        desc = "noise:" + noise_kind
    elif kind == "silence":
        level = rng.choice([0.0, 1e-4, 5e-4])
        x = [level * rng.gauss(0, 1) for _ in range(CLIP_SAMPLES)]
        for r in RATES:
            write_wav("%s_%d.wav" % (os.path.join(out_dir, "clips", cid), r),
                      x[::RATE // r], r)
        return cid, label, split, desc
    else:
        raise ValueError(kind)
    finish(x, rng, tmp, os.path.join(out_dir, "clips", cid))
    return cid, label, split, desc


# ---------------------------------------------------------------- plan

# Clips per kind in each split (before --scale).
PLAN = {
    "train": {"midi": 900, "additive": 150, "music_speech": 200, "speech": 520,
              "speech_noise": 360, "speech_quiet_music": 160, "noise": 200,
              "silence": 30},
    "test": {"midi": 220, "additive": 40, "music_speech": 50, "speech": 130,
             "speech_noise": 90, "speech_quiet_music": 40, "noise": 50,
             "silence": 8},
    "unseen": {"midi": 120, "speech": 80, "speech_noise": 40},
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out_dir")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--scale", type=float, default=1.0)
    a = ap.parse_args()
    for d in ("clips", "tmp", "render"):
        os.makedirs(os.path.join(a.out_dir, d), exist_ok=True)
    master = random.Random(a.seed)

    # Rendered MIDI material: the pieces of every split, plus the music under
    # the speech mixes, in batches of 40 slots.
    slot = int((CLIP_SECONDS + 0.5) * RATE)
    batches = []
    midi_slots = {}
    for split, kinds in PLAN.items():
        need = sum(int(kinds.get(k, 0) * a.scale) for k in
                   ("midi", "music_speech", "speech_quiet_music"))
        slots = []
        for i in range(need):
            style, programs = midi_programs(master, split)
            desc = style + ":" + ",".join("%s=%s" % (k, int(v)) for k, v in sorted(programs.items()))
            slots.append((master.randrange(1 << 30), programs, style, desc))
        midi_slots[split] = []
        for b in range(0, len(slots), 40):
            path = os.path.join(a.out_dir, "render", "%s_%03d.wav" % (split, b // 40))
            batches.append((path, [(s[0], s[1], s[2]) for s in slots[b:b + 40]]))
            for i, s in enumerate(slots[b:b + 40]):
                midi_slots[split].append((path, i * slot, s[3]))

    jobs = []
    for split, kinds in PLAN.items():
        use = list(midi_slots[split])
        for kind, count in kinds.items():
            for i in range(int(count * a.scale)):
                cid = "%s_%s_%04d" % (split, kind, i)
                material = use.pop(0) if kind in ("midi", "music_speech", "speech_quiet_music") else None
                jobs.append((cid, master.randrange(1 << 30), split, kind, material, a.out_dir))

    with multiprocessing.Pool(a.jobs) as pool:
        for n, _ in enumerate(pool.imap_unordered(render_midi_batch, batches), 1):
            print("rendered %d/%d batches" % (n, len(batches)), flush=True)
        rows = []
        for n, row in enumerate(pool.imap(make_clip, jobs, chunksize=4), 1):
            rows.append(row)
            if n % 100 == 0:
                print("made %d/%d clips" % (n, len(jobs)), flush=True)
    with open(os.path.join(a.out_dir, "manifest.tsv"), "w") as f:
        for cid, label, split, desc in rows:
            f.write("%s\t%d\t%s\t%s\n" % (cid, label, split, desc))
    print("wrote %d clips to %s" % (len(rows), a.out_dir))


if __name__ == "__main__":
    main()
