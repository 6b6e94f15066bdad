import com.zorbel.audio.aurl.MusicDetector;
import java.io.File;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;

/**
 * Drives the music detector through its Java entry points. Arguments: the
 * engine library and the tables it was built with: "spectral-peak" (the test
 * build, whose classifier scores sustained tones high and noise low) or
 * "placeholder" (the real library without trained weights, which scores
 * every patch 0.5) or "trained" (the real library with the committed
 * weights), followed by a music clip and a speech clip, then another music
 * clip and another speech clip each at 8, 16 and 32 kHz (the same
 * recording resampled): mono 16-bit WAV files made by
 * tools/music_training_data.py from its held-out split (the 2 s from 0.5 s
 * on, for the rates). The trained tables must give the same answer at
 * every rate, and hear digital silence and
 * 1 LSB of white noise, made here, as not music at 8, 16 and 32 kHz.
 */
public class MusicDetectorJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static final int RATE = 8000;
  static final int FIRST_DECISION = 4352;  // samples at 8 kHz

  static short[] tone(int count, double hz) {
    short[] s = new short[count];
    for (int n = 0; n < count; ++n) s[n] = (short) Math.round(8000 * Math.sin(2 * Math.PI * hz * n / RATE));
    return s;
  }

  static short[] noise(int count, long seed) {
    Random rng = new Random(seed);
    short[] s = new short[count];
    for (int n = 0; n < count; ++n) s[n] = (short) Math.round(3000 * rng.nextGaussian());
    return s;
  }

  static byte[] bytes(short[] s, int from, int count) {
    byte[] b = new byte[2 * count];
    for (int i = 0; i < count; ++i) {
      b[2 * i] = (byte) s[from + i];
      b[2 * i + 1] = (byte) (s[from + i] >> 8);
    }
    return b;
  }

  /** Feeds the audio in chunks of the given sizes (cycled); the answers in order. */
  static List<Float> feed(short[] audio, int[] chunks, boolean interleave, boolean badCalls) {
    List<Float> answers = new ArrayList<>();
    int at = 0;
    for (int c = 0; at < audio.length; ++c) {
      int n = Math.min(chunks[c % chunks.length], audio.length - at);
      if (badCalls) refuseBadCalls(audio, at);
      if (interleave && c % 2 == 1) {
        answers.add(MusicDetector.processShorts(Arrays.copyOfRange(audio, at, at + n), 2 * n));
      } else {
        answers.add(MusicDetector.process(bytes(audio, at, n), 2 * n));
      }
      at += n;
    }
    return answers;
  }

  /** Calls that must be refused with 0 and leave the stream as it was. */
  static void refuseBadCalls(short[] audio, int at) {
    byte[] some = bytes(audio, at, Math.min(50, audio.length - at));
    boolean all = MusicDetector.process(new byte[8002], 8002) == 0.0f      // 4001 samples
        && MusicDetector.process(some, some.length + 2) == 0.0f           // beyond the array
        && MusicDetector.process(null, 100) == 0.0f
        && MusicDetector.processShorts(null, 100) == 0.0f
        && MusicDetector.processShorts(new short[10], 22) == 0.0f        // 11 of 10 shorts
        && MusicDetector.process(some, 1) == 0.0f                          // no sample
        && MusicDetector.process(some, -4) == 0.0f
        && MusicDetector.processShorts(new short[4000], 8002) == 0.0f;
    if (!all) {
      check(false, "a bad call at sample " + at + " was not refused with 0");
    }
  }

  static void spectralPeak() {
    check(MusicDetector.init(RATE), "init(8000)");
    short[] sine = tone(40000, 1000);
    check(MusicDetector.process(bytes(sine, 0, 4000), 8000) == 0.0f, "4000 samples: no decision yet");
    check(MusicDetector.process(bytes(sine, 4000, 351), 702) == 0.0f, "4351 samples: no decision yet");
    float first = MusicDetector.process(bytes(sine, 4351, 1), 2);
    check(first >= 1.0f, "a 1 kHz tone is music at 4352 samples: " + first);
    List<Float> toneAnswers = feed(Arrays.copyOfRange(sine, FIRST_DECISION, sine.length), new int[] {4000, 1234, 77}, false, false);
    check(toneAnswers.stream().allMatch(a -> a >= 1.0f && a <= 2.0f), "a sustained tone stays music: " + toneAnswers);

    check(MusicDetector.init(RATE), "init again");
    List<Float> noiseAnswers = feed(noise(40000, 5), new int[] {4000}, false, false);
    check(noiseAnswers.get(0) == 0.0f, "the second init restarts the stream");
    List<Float> decided = noiseAnswers.subList(2, noiseAnswers.size());
    check(decided.stream().allMatch(a -> a > 0.0f && a < 1.0f), "white noise is not music: " + decided);

    // Bytes alone, bytes and shorts interleaved, and bytes with refused
    // calls between them all give the same answers.
    short[] mixed = new short[30000];
    System.arraycopy(tone(15000, 440), 0, mixed, 0, 15000);
    System.arraycopy(noise(15000, 9), 0, mixed, 15000, 15000);
    int[] chunks = {3000, 512, 4000, 1};
    MusicDetector.init(RATE);
    List<Float> alone = feed(mixed, chunks, false, false);
    MusicDetector.init(RATE);
    List<Float> interleaved = feed(mixed, chunks, true, false);
    MusicDetector.init(RATE);
    List<Float> withBadCalls = feed(mixed, chunks, false, true);
    check(alone.equals(interleaved), "shorts and bytes interleaved: " + interleaved + " vs " + alone);
    check(alone.equals(withBadCalls), "refused calls change nothing: " + withBadCalls + " vs " + alone);
    check(alone.contains(0.0f) && alone.get(alone.size() - 1) < 1.0f && alone.stream().anyMatch(a -> a >= 1.0f),
          "the mixed stream turns from music to not music: " + alone);

    // processShorts takes length / 2 shorts: two calls on 4000 shorts take
    // 4000 samples, so 352 more make the first decision.
    MusicDetector.init(RATE);
    short[] shorts = Arrays.copyOfRange(sine, 0, 4000);
    check(MusicDetector.processShorts(shorts, 4000) == 0.0f, "processShorts(4000 shorts, 4000)");
    check(MusicDetector.processShorts(Arrays.copyOfRange(sine, 2000, 6000), 4000) == 0.0f,
          "second processShorts: 4000 samples so far");
    check(MusicDetector.process(bytes(sine, 4000, 351), 702) == 0.0f, "4351 samples so far");
    check(MusicDetector.processShorts(Arrays.copyOfRange(sine, 4351, 4353), 2) >= 1.0f,
          "the 4352nd sample makes the first decision");

    // Without a detector every call answers 0.
    MusicDetector.close();
    check(MusicDetector.process(bytes(sine, 0, 4000), 8000) == 0.0f, "process after close");
    check(MusicDetector.processShorts(sine, 8000) == 0.0f, "processShorts after close");
    MusicDetector.close();
    check(!MusicDetector.init(11025), "init(11025) is refused");
    check(MusicDetector.process(bytes(sine, 0, 4000), 8000) == 0.0f, "process after a refused init");
    check(!MusicDetector.init(0) && !MusicDetector.init(-8000) && !MusicDetector.init(24000),
          "init(0), init(-8000) and init(24000) are refused");
    for (int rate : new int[] {16000, 32000}) {
      check(MusicDetector.init(rate), "init(" + rate + ")");
      short[] t = new short[rate * 2];
      for (int n = 0; n < t.length; ++n) t[n] = (short) Math.round(8000 * Math.sin(2 * Math.PI * 1000 * n / rate));
      List<Float> answers = feed(t, new int[] {4000}, false, false);
      int firstDecided = 0;
      while (answers.get(firstDecided) == 0.0f) ++firstDecided;
      check((firstDecided + 1) * 4000 >= FIRST_DECISION * rate / RATE && firstDecided * 4000 < FIRST_DECISION * rate / RATE,
            "first decision at " + rate + " Hz comes with sample " + FIRST_DECISION * rate / RATE);
      check(answers.get(answers.size() - 1) >= 1.0f, "a tone at " + rate + " Hz is music");
    }
    MusicDetector.close();
  }

  static void placeholder() {
    check(MusicDetector.init(RATE), "init(8000)");
    short[] audio = noise(8000, 3);
    check(MusicDetector.process(bytes(audio, 0, 4000), 8000) == 0.0f, "4000 samples: no decision yet");
    float answer = MusicDetector.process(bytes(audio, 4000, 352), 704);
    check(answer == 1.0f, "the all-zero tables answer exactly 1.0 at 4352 samples: " + answer);
    MusicDetector.close();
  }

  /** The samples and rate of a mono 16-bit PCM WAV file. */
  static short[] readWav(String path, int[] rate) throws IOException {
    ByteBuffer b = ByteBuffer.wrap(Files.readAllBytes(Paths.get(path))).order(ByteOrder.LITTLE_ENDIAN);
    if (b.remaining() < 12 || b.getInt(0) != 0x46464952 || b.getInt(8) != 0x45564157) {
      throw new IOException(path + ": not a RIFF/WAVE file");
    }
    int at = 12;
    short[] samples = null;
    while (at + 8 <= b.limit()) {
      int id = b.getInt(at), size = b.getInt(at + 4);
      if (size < 0 || at + 8 + size > b.limit()) throw new IOException(path + ": chunk beyond the end");
      if (id == 0x20746d66) {  // "fmt "
        if (b.getShort(at + 8) != 1 || b.getShort(at + 10) != 1 || b.getShort(at + 22) != 16) {
          throw new IOException(path + ": not mono 16-bit PCM");
        }
        rate[0] = b.getInt(at + 12);
      } else if (id == 0x61746164) {  // "data"
        samples = new short[size / 2];
        for (int i = 0; i < samples.length; ++i) samples[i] = b.getShort(at + 8 + 2 * i);
      }
      at += 8 + size + (size & 1);
    }
    if (samples == null || rate[0] == 0) throw new IOException(path + ": no fmt or data chunk");
    return samples;
  }

  /** The answers after the first decision, the clip fed in chunks of 4000. */
  static List<Float> decided(String path) throws IOException {
    int[] rate = {0};
    short[] audio = readWav(path, rate);
    return decided(audio, rate[0], path);
  }

  /** The answers after the first decision for audio at the given rate, fed in chunks of 4000. */
  static List<Float> decided(short[] audio, int rate, String what) {
    check(MusicDetector.init(rate), "init(" + rate + ") for " + what);
    List<Float> answers = feed(audio, new int[] {4000}, false, false);
    int first = 0;
    while (first < answers.size() && answers.get(first) == 0.0f) ++first;
    check(first < answers.size(), what + " reaches a decision");
    return answers.subList(first, answers.size());
  }

  static final int[] RATES = {8000, 16000, 32000};

  static void trained(String music, String speech, String[] musicAtRates, String[] speechAtRates)
      throws IOException {
    List<Float> m = decided(music);
    check(m.stream().allMatch(a -> a >= 1.0f && a <= 2.0f), "music is music: " + m);
    List<Float> s = decided(speech);
    check(s.stream().allMatch(a -> a > 0.0f && a < 1.0f), "speech is not music: " + s);
    // One recording at each rate, the 2 s that the trainer's evaluation
    // judges: the answer at its end is music for the music and not music
    // for the speech, whatever the rate, and no answer calls the speech
    // music.
    for (int i = 0; i < RATES.length; ++i) {
      int[] rate = {0};
      short[] audio = readWav(musicAtRates[i], rate);
      check(rate[0] == RATES[i], musicAtRates[i] + " is at " + RATES[i] + " Hz");
      List<Float> a = decided(audio, rate[0], musicAtRates[i]);
      float last = a.get(a.size() - 1);
      check(last >= 1.0f && last <= 2.0f, "the music clip ends as music at " + RATES[i] + " Hz: " + a);
      audio = readWav(speechAtRates[i], rate);
      check(rate[0] == RATES[i], speechAtRates[i] + " is at " + RATES[i] + " Hz");
      a = decided(audio, rate[0], speechAtRates[i]);
      check(a.stream().allMatch(v -> v > 0.0f && v < 1.0f),
            "the speech clip is not music at " + RATES[i] + " Hz: " + a);
    }
    // Digital silence and white noise of 1 LSB RMS (what a quiet input or
    // a dithered silence gives) are not music at any rate.
    for (int rate : new int[] {8000, 16000, 32000}) {
      List<Float> zeros = decided(new short[3 * rate], rate, "zeros at " + rate + " Hz");
      check(zeros.stream().allMatch(a -> a >= 0.0f && a < 1.0f),
            "all-zero audio at " + rate + " Hz is not music: " + zeros);
      Random rng = new Random(rate);
      short[] lsb = new short[3 * rate];
      for (int n = 0; n < lsb.length; ++n) lsb[n] = (short) Math.round(rng.nextGaussian());
      List<Float> hiss = decided(lsb, rate, "1 LSB noise at " + rate + " Hz");
      check(hiss.stream().allMatch(a -> a >= 0.0f && a < 1.0f),
            "white noise of 1 LSB RMS at " + rate + " Hz is not music: " + hiss);
    }
    MusicDetector.close();
  }

  public static void main(String[] args) throws IOException {
    System.load(new File(args[0]).getAbsolutePath());
    if (args[1].equals("spectral-peak")) {
      spectralPeak();
    } else if (args[1].equals("trained")) {
      trained(args[2], args[3], Arrays.copyOfRange(args, 4, 7), Arrays.copyOfRange(args, 7, 10));
    } else {
      placeholder();
    }
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
