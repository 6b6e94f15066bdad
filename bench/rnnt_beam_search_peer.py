#!/usr/bin/env python3
"""torchaudio's RNNTBeamSearch beside bench/rnnt_beam_search_bench.

The peer decodes the bench's utterance (100 frames) at beam 4, 8 and 16 over
128, 1,024 and 4,096 labels with a toy model whose joiner returns the bench's
rows of log-probabilities, chosen as the bench chooses them: by the frame
and the last 8 labels of the prediction's history (each + 1, mod 256),
hashed into 509 rows. The rows are rebuilt bit for bit (mt19937 seeded with
the label count, drawn as libstdc++'s uniform distributions draw).

torchaudio takes the last token for the blank, so peer token j is our label
j + 1 and the peer's last token is our blank (label 0); it seeds the search
by predicting after the blank, which the toy model reads as our start label
(1). Our search never appends the start label, so its column is -inf, and
torchaudio's log_softmax then shifts the row by at most 5.5e-4.

  /usr/bin/python3 bench/rnnt_beam_search_peer.py [--repeats N] [--bench PATH]

The peer runs twice: ranking hypotheses by score, as ours are ranked by
cost (it then finds our best hypotheses), and with torchaudio's default ranking (score
over length + 1), which keeps longer hypotheses.

With --bench PATH (build-release/bench/rnnt_beam_search_bench) it also runs
our bench, case by case between the peer's runs (the machine's load then
weighs on both alike), and prints one table: beam, labels, ours and the
peer's us per frame, and their ratios. When torch or torchaudio does not
import (python3-torchaudio is installed by hand, for this measurement only),
it runs ours alone and says the peer was skipped. Each figure is the median
of N runs; a peer run decodes for at least 0.5 s. Run it under
taskset -c <core> for one core; torch is held to one thread.
"""

import argparse
import json
import math
import subprocess
import sys
import time

BEAMS = (4, 8, 16)
LABELS = (128, 1024, 4096)
FRAMES = 100
ENCODER_WIDTH = 64
PREDICTION_WIDTH = 64
HISTORY = 8
ROWS = 509
MASK32 = 0xFFFFFFFF


class Mt19937:
    """std::mt19937, seeded as std::mt19937(seed)."""

    def __init__(self, seed):
        self.mt = [seed & MASK32]
        for i in range(1, 624):
            prev = self.mt[-1]
            self.mt.append((1812433253 * (prev ^ (prev >> 30)) + i) & MASK32)
        self.index = 624

    def __call__(self):
        if self.index >= 624:
            mt = self.mt
            for i in range(624):
                y = (mt[i] & 0x80000000) | (mt[(i + 1) % 624] & 0x7FFFFFFF)
                mt[i] = mt[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            self.index = 0
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        return y ^ (y >> 18)


def unit(rng):
    """libstdc++'s uniform_real_distribution<double>(0, 1): two draws."""
    total = 0.0
    scale = 1.0
    for _ in range(2):
        total += float(rng()) * scale
        scale *= 4294967296.0
    value = total / scale
    return math.nextafter(1.0, 0.0) if value >= 1.0 else value


def uniform_int(rng, low, high):
    """libstdc++'s uniform_int_distribution<int>(low, high) on a 32-bit
    engine: Lemire's multiply-and-shift with rejection."""
    span = high - low + 1
    product = rng() * span
    if product & MASK32 < span:
        threshold = (-span & MASK32) % span
        while product & MASK32 < threshold:
            product = rng() * span
    return low + (product >> 32)


def make_rows(num_labels):
    """The bench's MakeRows, as float32 values in our label order."""
    rng = Mt19937(num_labels)
    rows = []
    for _ in range(ROWS):
        blank = 0.3 + 0.65 * unit(rng)
        likely = 1 + int(unit(rng) * 6)
        picked, weights, total = [], [], 0.0
        for _ in range(likely):
            picked.append(uniform_int(rng, 2, num_labels - 1))
            weights.append(0.05 + unit(rng))
            total += weights[-1]
        rest = (1.0 - blank) * 0.1 / (num_labels - 1)
        p = {}
        for label, weight in zip(picked, weights):
            p[label] = p.get(label, rest) + (1.0 - blank) * 0.9 * weight / total
        row = [math.log(rest)] * num_labels
        row[0] = math.log(blank)
        for label, prob in p.items():
            row[label] = math.log(prob)
        rows.append(row)
    return rows


def row_index(frame, history):
    """The bench's joiner: the row of one frame and one history."""
    h = (frame * 2654435761) & MASK32
    for value in history:
        h = ((h ^ int(value)) * 16777619) & MASK32
    return h % ROWS


class ToyRnnt:
    """transcribe, predict and join as RNNTBeamSearch calls them."""

    def __init__(self, torch, num_labels):
        self.torch = torch
        self.num_labels = num_labels
        ours = torch.tensor(make_rows(num_labels), dtype=torch.float32)
        # Peer token j is our label j + 1; the peer's blank (last) is ours (0).
        self.rows = torch.cat([ours[:, 1:], ours[:, :1]], dim=1).contiguous()
        self.rows[:, 0] = -math.inf
        self.seconds = 0.0
        self.joined = 0

    def transcribe(self, sources, source_lengths):
        # The frames are the encoder output; feature 0 is the frame index.
        return sources, source_lengths

    def predict(self, targets, target_lengths, state):
        start = time.perf_counter()
        torch = self.torch
        blank = self.num_labels - 1
        tokens = targets[:, 0].tolist()
        # The search starts from the blank: our start label (1).
        latest = [[((1 if t == blank else t + 1) + 1) & 0xFF] for t in tokens]
        if state is None:
            history = torch.zeros(len(tokens), HISTORY, dtype=torch.int64)
        else:
            history = state[0][0]
        history = torch.cat([history[:, 1:], torch.tensor(latest, dtype=torch.int64)], dim=1)
        out = torch.zeros(len(tokens), 1, PREDICTION_WIDTH)
        out[:, 0, :HISTORY] = history
        self.seconds += time.perf_counter() - start
        return out, target_lengths, [[history]]

    def join(self, source_encodings, source_lengths, target_encodings, target_lengths):
        start = time.perf_counter()
        frame = int(source_encodings[0, 0, 0])
        histories = target_encodings[:, 0, :HISTORY].tolist()
        index = self.torch.tensor([row_index(frame, h) for h in histories])
        out = self.rows.index_select(0, index).view(len(histories), 1, 1, self.num_labels)
        self.joined += len(histories)
        self.seconds += time.perf_counter() - start
        return out, source_lengths, target_lengths


def time_peer(torch, search, model, frames, beam, min_seconds=0.5):
    """(us_per_frame, model_us_per_frame, joined_per_frame) of decodes of
    `frames` for at least min_seconds."""
    length = torch.tensor([frames.shape[0]])
    model.seconds = 0.0
    model.joined = 0
    decoded = 0
    start = time.perf_counter()
    with torch.inference_mode():
        while True:
            search(frames, length, beam)
            decoded += frames.shape[0]
            elapsed = time.perf_counter() - start
            if elapsed >= min_seconds:
                break
    return elapsed * 1e6 / decoded, model.seconds * 1e6 / decoded, model.joined / decoded


def run_ours(bench, repeats, name_filter="."):
    """{(beam, labels): (us_per_frame, pops_per_frame)}, medians of `repeats`."""
    command = [bench, "--benchmark_format=json", "--benchmark_filter=" + name_filter,
               "--benchmark_repetitions=%d" % repeats, "--benchmark_report_aggregates_only=true"]
    report = json.loads(subprocess.run(command, check=True, stdout=subprocess.PIPE).stdout)
    results = {}
    for entry in report["benchmarks"]:
        if entry.get("aggregate_name", "median" if repeats == 1 else "") != "median":
            continue
        args = dict(part.split(":") for part in entry["run_name"].split("/")[1:])
        key = (int(args["beam"]), int(args["labels"]))
        results[key] = (entry["us_per_frame"], entry["pops_per_frame"])
    return results


def median(values):
    return sorted(values)[len(values) // 2]


def run_cases(torch, torchaudio, bench, repeats):
    """{(beam, labels): {"ours": ..., "peer": ..., "default": ...}}: per case,
    `repeats` rounds of ours (when `bench` is set), the peer ranked by score
    and the peer ranked by default, interleaved so that the three see the
    same load; each the median of its rounds."""
    torch.set_num_threads(1)
    frames = torch.zeros(FRAMES, ENCODER_WIDTH)
    frames[:, 0] = torch.arange(FRAMES, dtype=torch.float32)
    results = {}
    for num_labels in LABELS:
        model = ToyRnnt(torch, num_labels)
        by_score = torchaudio.models.RNNTBeamSearch(model, blank=num_labels - 1,
                                                    hypo_sort_key=lambda hypo: hypo[3])
        by_default = torchaudio.models.RNNTBeamSearch(model, blank=num_labels - 1)
        for beam in BEAMS:
            ours, peer, default = [], [], []
            for _ in range(repeats):
                if bench:
                    pattern = "^BM_ProcessFrame/beam:%d/labels:%d$" % (beam, num_labels)
                    ours.append(run_ours(bench, 1, pattern)[(beam, num_labels)])
                peer.append(time_peer(torch, by_score, model, frames, beam))
                default.append(time_peer(torch, by_default, model, frames, beam))
            results[(beam, num_labels)] = {
                "ours": (median([o[0] for o in ours]), ours[0][1]) if ours else None,
                "peer": median(peer), "default": median(default)}
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", help="our bench binary; runs it first and prints both")
    parser.add_argument("--repeats", type=int, default=3, help="runs per case (median)")
    args = parser.parse_args()

    try:
        import torch
        import torchaudio
    except Exception as error:  # Not installed, or its libraries do not load.
        if not args.bench:
            sys.exit("peer skipped: %s" % error)
        ours = run_ours(args.bench, args.repeats)
        print("peer skipped: torchaudio does not import (%s)" % error)
        print("%4s %6s %12s" % ("beam", "labels", "ours_us"))
        for beam, num_labels in sorted(ours, key=lambda k: (k[1], k[0])):
            print("%4d %6d %12.1f" % (beam, num_labels, ours[(beam, num_labels)][0]))
        return
    results = run_cases(torch, torchaudio, args.bench, args.repeats)
    print("torchaudio %s, torch %s, %d run(s) per case, median; us per frame of %d"
          % (torchaudio.__version__, torch.__version__, args.repeats, FRAMES))
    # peer_us: ranked by score (our best hypotheses); peer_default_us: torchaudio's
    # default ranking. ours_pops: hypotheses popped (one joint row each);
    # peer_joined: rows the peer's joiner returned; peer_model_us: the toy
    # model's share of peer_us.
    columns = ["beam", "labels"]
    if args.bench:
        columns += ["ours_us"]
    columns += ["peer_us"]
    if args.bench:
        columns += ["ratio"]
    columns += ["peer_default_us"]
    if args.bench:
        columns += ["ratio_default", "ours_pops"]
    columns += ["peer_joined", "peer_model_us"]
    print(" ".join("%*s" % (max(6, len(c)), c) for c in columns))
    for beam, num_labels in sorted(results, key=lambda k: (k[1], k[0])):
        case = results[(beam, num_labels)]
        us, model_us, joined = case["peer"]
        default_us = case["default"][0]
        values = {"beam": "%d" % beam, "labels": "%d" % num_labels, "peer_us": "%.1f" % us,
                  "peer_default_us": "%.1f" % default_us, "peer_joined": "%.2f" % joined,
                  "peer_model_us": "%.1f" % model_us}
        if case["ours"]:
            ours_us, pops = case["ours"]
            values.update({"ours_us": "%.1f" % ours_us, "ratio": "%.1f" % (us / ours_us),
                           "ratio_default": "%.1f" % (default_us / ours_us),
                           "ours_pops": "%.2f" % pops})
        print(" ".join("%*s" % (max(6, len(c)), values[c]) for c in columns))


if __name__ == "__main__":
    main()
