#!/usr/bin/env bash
# The Java samples that read a WAV file stream 16-bit PCM mono as it is and
# refuse anything else. Each case runs one sample on a file made here (sox
# for other encodings, channel counts and rates; a few broken files written
# byte by byte), which must exit with status 1 and say on standard error, in
# one line, what the file is and what is needed.
# Usage: check_wav_refusals.sh JAVA CLASSPATH BUILD_DIR WORK_DIR
set -uo pipefail
JAVA="$1" CP="$2" BUILD="$3" WORK="$4"
command -v sox >/dev/null || {
  echo "check_wav_refusals: sox is not installed (scripts/install_deps.sh installs it)"
  exit 1
}
rm -rf "$WORK" && mkdir -p "$WORK" || exit 1
W="$WORK"

# 0.1 s of a tone: tone FILE SOX_FORMAT_OPTIONS...
tone() {
  local file="$1"
  shift
  sox -n "$@" "$W/$file" synth 0.1 sine 440 || exit 1
}
tone stereo24.wav -r 44100 -b 24 -c 2
tone stereo16.wav -r 16000 -b 16 -c 2
tone unsigned8.wav -r 16000 -b 8 -e unsigned-integer -c 1
tone float32.wav -r 16000 -b 32 -e floating-point -c 1
tone mulaw.wav -r 8000 -b 8 -e mu-law -c 1
tone mono44k.wav -r 44100 -b 16 -c 1
tone mono16k.wav -r 16000 -b 16 -c 1
tone raw.wav -t raw -r 16000 -b 16 -e signed-integer -c 1
head -c 1000 "$W/mono16k.wav" >"$W/truncated.wav"
# A "fmt " chunk of 16-bit mono at 16000 Hz and no data chunk; a data chunk
# and no "fmt " chunk.
printf 'RIFF\x1c\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0' >"$W/nodata.wav"
printf 'RIFF\x10\0\0\0WAVEdata\x04\0\0\0\0\0\0\0' >"$W/nofmt.wav"

words="$BUILD/examples/words/example_recognizer.txt"
engine="$BUILD/libspeech_engine_jni.so"
phone="$BUILD/libphone_recognizer_jni.so"
rnnt="$BUILD/examples/phone/rnnt_recognizer.txt"
mono="16-bit PCM mono is needed"
music="16-bit PCM mono at 8000, 16000 or 32000 Hz is needed"
# sample | its arguments before the file | file | the message after "FILE: "
cases=(
  "RecognizeWav|$engine $words|stereo24.wav|24-bit PCM, 2 channels at 44100 Hz; $mono"
  "RecognizeWav|$engine $words|stereo16.wav|16-bit PCM, 2 channels at 16000 Hz; $mono"
  "RecognizeWav|$engine $words|unsigned8.wav|8-bit PCM, 1 channel at 16000 Hz; $mono"
  "RecognizeWav|$engine $words|float32.wav|32-bit float, 1 channel at 16000 Hz; $mono"
  "RecognizeWav|$engine $words|raw.wav|not a WAV file (no RIFF/WAVE header)"
  "RecognizeWav|$engine $words|truncated.wav|truncated: the RIFF header announces $(stat -c %s "$W/mono16k.wav") bytes, the file has 1000"
  "RecognizeWav|$engine $words|nodata.wav|no \"data\" chunk"
  "RecognizeWav|$engine $words|nofmt.wav|no \"fmt \" chunk"
  "RecognizeWav|$engine $words|missing.wav|no such file"
  "RecognizePhone|$phone $rnnt|mulaw.wav|8-bit mu-law, 1 channel at 8000 Hz; $mono"
  "DetectMusic|$engine|mono44k.wav|16-bit PCM, 1 channel at 44100 Hz; $music"
  "DetectMusic|$engine|stereo16.wav|16-bit PCM, 2 channels at 16000 Hz; $music"
)
failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r sample before file message <<<"$c"
  # shellcheck disable=SC2086  # the arguments before the file are words
  err="$("$JAVA" -Xcheck:jni -cp "$CP" "$sample" $before "$W/$file" 2>&1 >/dev/null)"
  status=$?
  expected="$W/$file: $message"
  if [ $status -eq 1 ] && [ "$err" = "$expected" ]; then
    echo "PASS $sample $file: $message"
  else
    echo "FAIL $sample $file: exit status $status (1 expected), standard error:"
    printf '  %s\n' "$err"
    echo "  expected: $expected"
    failures=$((failures + 1))
  fi
done
[ $failures -eq 0 ] && echo "ALL PASSED" || echo "$failures FAILED"
[ $failures -eq 0 ]
