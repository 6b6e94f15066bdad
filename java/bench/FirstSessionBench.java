import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.Recognizer.StatusCode;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.AbstractRecognizer;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * What the first session of a process costs against later ones: the time
 * from the call of run() to the first read() of the session's audio, in
 * the first session of a fresh JVM and in the sessions after it, and the
 * time of the process's first init (resource manager and recognizer from
 * the definition). Each process is a JVM of its own, started by this one
 * with the same Java and class path; it inherits the CPU affinity, so
 * "taskset -c 0" runs every process on one core.
 *
 * Arguments: a speech library (the engine's or the phone recognizer's), a
 * pipeline definition (its files are looked up in its own folder), a WAV
 * file (16-bit PCM mono), and optionally the number of processes (default
 * 11) and of later sessions in each (default 5).
 */
public class FirstSessionBench {
  static class Timed extends AbstractRecognizer {
    byte[] pcm;
    int pos;
    long firstReadNanos;

    void reset(byte[] audio) {
      pcm = audio;
      pos = 0;
      firstReadNanos = 0;
    }

    @Override
    protected int read(byte[] buffer) {
      if (firstReadNanos == 0) firstReadNanos = System.nanoTime();
      int n = Math.min(buffer.length, pcm.length - pos);
      System.arraycopy(pcm, pos, buffer, 0, n);
      pos += n;
      return n;
    }

    @Override
    protected void handleRecognitionEvent(byte[] event) {}

    @Override
    protected void handleEndpointerEvent(byte[] event) {}

    @Override
    protected void handleAudioLevelEvent(byte[] event) {}

    @Override
    protected void handleHotwordEvent(byte[] event) {}
  }

  /** run() to the first read(), in ms. */
  static double session(Timed r, byte[] pcm, byte[] params) throws Exception {
    r.reset(pcm);
    long start = System.nanoTime();
    NativeRecognitionResult result = NativeRecognitionResult.parseFrom(r.run(params));
    if (result.getStatus() != StatusCode.STATUS_SUCCESS) {
      throw new IllegalStateException("session failed: " + result.getStatus());
    }
    return (r.firstReadNanos - start) / 1e6;
  }

  /** One process: prints "init MS first MS later MS MS ...". */
  static void child(String library, String pipeline, String wav, int later) throws Exception {
    byte[] pcm = RecognizeWav.pcmOf(Files.readAllBytes(Path.of(wav)));
    System.load(new File(library).getAbsolutePath());
    String[] dirs = {new File(pipeline).getAbsoluteFile().getParent()};
    long start = System.nanoTime();
    ResourceManager rm = new ResourceManager();
    if (!rm.initFromFile(pipeline, dirs)) throw new IllegalStateException("resource manager init");
    Timed r = new Timed();
    if (r.initFromFile(rm, pipeline) != 0) throw new IllegalStateException("recognizer init");
    double initMs = (System.nanoTime() - start) / 1e6;
    byte[] params = RecognizerSessionParams.newBuilder().setSampleRate(16000).build().toByteArray();
    StringBuilder line = new StringBuilder();
    line.append(String.format(Locale.ROOT, "init %.4f first %.4f later", initMs, session(r, pcm, params)));
    for (int i = 0; i < later; ++i) line.append(String.format(Locale.ROOT, " %.4f", session(r, pcm, params)));
    System.out.println(line);
    r.delete();
    rm.delete();
  }

  static String spread(List<Double> values) {
    double[] v = values.stream().mapToDouble(Double::doubleValue).sorted().toArray();
    double median = v.length % 2 == 1 ? v[v.length / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
    return String.format(Locale.ROOT, "median %.2f ms (%.2f-%.2f ms, %d values)", median, v[0],
        v[v.length - 1], v.length);
  }

  public static void main(String[] args) throws Exception {
    if (args.length > 0 && args[0].equals("--one")) {
      child(args[1], args[2], args[3], Integer.parseInt(args[4]));
      return;
    }
    if (args.length < 3) {
      System.err.println("usage: FirstSessionBench LIBRARY PIPELINE WAV [PROCESSES [LATER_SESSIONS]]");
      System.exit(2);
    }
    int processes = args.length > 3 ? Integer.parseInt(args[3]) : 11;
    int later = args.length > 4 ? Integer.parseInt(args[4]) : 5;
    if (processes < 1 || later < 1) {
      System.err.println("FirstSessionBench: PROCESSES and LATER_SESSIONS must be at least 1");
      System.exit(2);
    }
    String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
    List<Double> init = new ArrayList<>(), first = new ArrayList<>(), rest = new ArrayList<>();
    for (int p = 0; p < processes; ++p) {
      Process child = new ProcessBuilder(java, "-cp", System.getProperty("java.class.path"),
          "FirstSessionBench", "--one", args[0], args[1], args[2], Integer.toString(later))
          .redirectError(ProcessBuilder.Redirect.INHERIT).start();
      String found = null;
      try (BufferedReader out = new BufferedReader(
               new InputStreamReader(child.getInputStream(), StandardCharsets.UTF_8))) {
        for (String line; (line = out.readLine()) != null;) {
          if (line.startsWith("init ")) found = line;
        }
      }
      if (child.waitFor() != 0 || found == null) {
        throw new IllegalStateException("process " + p + " failed (exit " + child.exitValue() + ")");
      }
      String[] f = found.split(" ");
      init.add(Double.parseDouble(f[1]));
      first.add(Double.parseDouble(f[3]));
      for (int i = 5; i < f.length; ++i) rest.add(Double.parseDouble(f[i]));
    }
    System.out.println("available processors: " + Runtime.getRuntime().availableProcessors()
        + "; " + processes + " processes of 1 + " + later + " sessions");
    System.out.println("run() -> first read(), first session of a process: " + spread(first));
    System.out.println("run() -> first read(), later sessions: " + spread(rest));
    System.out.println("first init (resource manager and recognizer): " + spread(init));
  }
}
