import com.google.protobuf.InvalidProtocolBufferException;
import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.Recognizer.Hypothesis;
import com.zorbel.speech.proto.vesko.Recognizer.RecognitionEvent;
import com.zorbel.speech.proto.vesko.Recognizer.StatusCode;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.AbstractRecognizer;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.lang.management.ManagementFactory;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Locale;

/**
 * The whole example recognizer through the Java entry points on a long WAV
 * file (16 kHz, 16-bit mono).
 *
 * Real-time factor: sessions whose audio is read as fast as the pipeline
 * takes it; wall time and process CPU time (all threads) over the audio's
 * duration. Latency: sessions whose last two seconds of audio arrive in real
 * time, 160 bytes every 5 ms, so the pipeline has caught up when the last
 * byte is read; the time from the read that returns the last byte to the
 * RECOGNITION_COMPLETED event reaching Java, and to the end of its parse.
 * Also the size of that event and what its bytes carry.
 *
 * Arguments: the engine library, the example model directory, the WAV file,
 * and optionally the number of sessions of each kind (default 5). Run it
 * under "taskset -c 0" for one core.
 */
public class RecognizerBench {
  static final int RATE = 16000;
  static final int PACED_BYTES = 2 * RATE * 2;
  static final long CHUNK_NANOS = 5_000_000L;  // 160 bytes of 16 kHz audio

  static class Bench extends AbstractRecognizer {
    byte[] pcm;
    int pos;
    boolean paced;
    long pacedStart;
    volatile long lastByteNanos;
    volatile long endReadNanos;
    volatile long completedNanos;
    volatile long parsedNanos;
    volatile String text = "";
    volatile RecognitionEvent completed;
    volatile int completedBytes;

    void reset(byte[] audio, boolean pacedTail) {
      pcm = audio;
      pos = 0;
      paced = pacedTail;
      pacedStart = 0;
      lastByteNanos = 0;
      endReadNanos = 0;
      completedNanos = 0;
      parsedNanos = 0;
    }

    @Override
    protected int read(byte[] buffer) {
      int n = Math.min(buffer.length, pcm.length - pos);
      if (n > 0 && paced && pcm.length - pos <= PACED_BYTES) {
        if (pacedStart == 0) pacedStart = System.nanoTime();
        long intoTail = pos - (pcm.length - PACED_BYTES);
        long due = pacedStart + intoTail * CHUNK_NANOS / 160;
        long wait;
        while ((wait = due - System.nanoTime()) > 0) {
          try {
            Thread.sleep(wait / 1_000_000, (int) (wait % 1_000_000));
          } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            break;
          }
        }
      }
      System.arraycopy(pcm, pos, buffer, 0, n);
      pos += n;
      if (n > 0 && pos == pcm.length) lastByteNanos = System.nanoTime();
      if (n == 0 && endReadNanos == 0) endReadNanos = System.nanoTime();
      return n;
    }

    @Override
    protected void handleRecognitionEvent(byte[] event) {
      long now = System.nanoTime();
      try {
        RecognitionEvent e = RecognitionEvent.newBuilder().mergeFrom(event).buildPartial();
        if (e.getEventType() == RecognitionEvent.EventType.RECOGNITION_COMPLETED) {
          parsedNanos = System.nanoTime();
          completedNanos = now;
          completed = e;
          completedBytes = event.length;
          if (e.getResult().getHypothesisCount() > 0) text = e.getResult().getHypothesis(0).getText();
        }
      } catch (InvalidProtocolBufferException e) {
        throw new IllegalStateException(e);
      }
    }

    @Override
    protected void handleEndpointerEvent(byte[] event) {}

    @Override
    protected void handleAudioLevelEvent(byte[] event) {}

    @Override
    protected void handleHotwordEvent(byte[] event) {}
  }

  static long processCpuNanos() {
    return ((com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean())
        .getProcessCpuTime();
  }

  static double median(double[] v) {
    double[] s = v.clone();
    Arrays.sort(s);
    return s.length % 2 == 1 ? s[s.length / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  }

  // The serialized size of the final event and of its parts.
  static void printContent(RecognitionEvent e, int bytes) {
    System.out.printf(Locale.ROOT, "final event: %d bytes; result %d bytes", bytes,
        e.getResult().getSerializedSize());
    for (int h = 0; h < e.getResult().getHypothesisCount(); ++h) {
      Hypothesis hyp = e.getResult().getHypothesis(h);
      System.out.printf(Locale.ROOT,
          "%n  hypothesis %d: %d bytes; state alignment %d bytes (%d segments), phone alignment %d"
              + " bytes (%d), word alignment %d bytes (%d), text %d bytes",
          h, hyp.getSerializedSize(), hyp.getStateAlign().getSerializedSize(),
          hyp.getStateAlign().getSegmentCount(), hyp.getPhoneAlign().getSerializedSize(),
          hyp.getPhoneAlign().getSegmentCount(), hyp.getWordAlign().getSerializedSize(),
          hyp.getWordAlign().getSegmentCount(), hyp.getTextBytes().size());
    }
    System.out.printf(Locale.ROOT, "%n  lattice %d bytes%n", e.getResult().getLatticeFst().size());
  }

  static void run(Bench b, byte[] params) throws InvalidProtocolBufferException {
    NativeRecognitionResult r = NativeRecognitionResult.parseFrom(b.run(params));
    if (r.getStatus() != StatusCode.STATUS_SUCCESS) {
      throw new IllegalStateException("session failed: " + r.getStatus());
    }
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    Path models = Path.of(args[1]);
    byte[] pcm = RecognizeWav.pcmOf(Files.readAllBytes(Path.of(args[2])));
    int sessions = args.length > 3 ? Integer.parseInt(args[3]) : 5;
    double seconds = pcm.length / 2.0 / RATE;
    String pipeline = models.resolve("example_recognizer.txt").toString();

    ResourceManager rm = new ResourceManager();
    if (!rm.initFromFile(pipeline, new String[] {models.toString()})) throw new IllegalStateException("resources");
    Bench b = new Bench();
    if (b.initFromFile(rm, pipeline) != 0) throw new IllegalStateException("recognizer");
    byte[] params = RecognizerSessionParams.newBuilder().setSampleRate(RATE).build().toByteArray();

    b.reset(pcm, false);
    run(b, params);  // warm-up
    String[] words = b.text.isEmpty() ? new String[0] : b.text.split(" ");
    System.out.printf(Locale.ROOT, "audio: %.1f s; recognized %d words%n", seconds, words.length);

    double[] wallRtf = new double[sessions];
    double[] cpuRtf = new double[sessions];
    for (int i = 0; i < sessions; ++i) {
      b.reset(pcm, false);
      long cpu = processCpuNanos();
      long start = System.nanoTime();
      run(b, params);
      wallRtf[i] = (System.nanoTime() - start) / 1e9 / seconds;
      cpuRtf[i] = (processCpuNanos() - cpu) / 1e9 / seconds;
    }
    double[] latencyMs = new double[sessions];
    double[] parsedMs = new double[sessions];
    double[] endReadMs = new double[sessions];
    for (int i = 0; i < sessions; ++i) {
      b.reset(pcm, true);
      run(b, params);
      latencyMs[i] = (b.completedNanos - b.lastByteNanos) / 1e6;
      parsedMs[i] = (b.parsedNanos - b.lastByteNanos) / 1e6;
      endReadMs[i] = (b.endReadNanos - b.lastByteNanos) / 1e6;
    }
    System.out.printf(Locale.ROOT, "real-time factor (wall): median %.4f, min %.4f%n", median(wallRtf),
        Arrays.stream(wallRtf).min().getAsDouble());
    System.out.printf(Locale.ROOT, "real-time factor (process CPU, all threads): median %.4f%n", median(cpuRtf));
    System.out.printf(Locale.ROOT, "last audio byte read -> final result: median %.3f ms, max %.3f ms%n",
        median(latencyMs), Arrays.stream(latencyMs).max().getAsDouble());
    System.out.printf(Locale.ROOT, "  of it: last audio byte read -> the read that ends the audio: median %.3f ms%n",
        median(endReadMs));
    System.out.printf(Locale.ROOT, "last audio byte read -> final result parsed in Java: median %.3f ms, max %.3f ms%n",
        median(parsedMs), Arrays.stream(parsedMs).max().getAsDouble());
    printContent(b.completed, b.completedBytes);
    b.delete();
    rm.delete();
  }
}
