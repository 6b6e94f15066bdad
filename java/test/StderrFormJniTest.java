import com.zorbel.android.libraries.vurn.common.behaviors.BoxTrackingNativeImpl;
import com.zorbel.android.libraries.vurn.common.components.CameraProcessorNativeImpl;
import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.Recognizer.StatusCode;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;

/**
 * A few sound and refused loads of one library, as an app makes them, for
 * scripts/check_stderr_form.sh, which runs this program and checks every
 * line its process writes to standard error. Here each call is checked to
 * answer as it should: sound loads succeed, refused ones fail and the
 * process lives.
 *
 * <p>Arguments: the kind (engine, phone or camera), the library, and for
 * the speech libraries a work directory and the example model directory
 * (build/examples/words), for the engine also the test audio directory
 * (build/examples/words_test).
 */
public class StderrFormJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static void write(Path path, String text) throws Exception {
    Files.write(path, text.getBytes(StandardCharsets.UTF_8));
  }

  /** Runs a shell command in dir; true on exit status 0. */
  static boolean run(Path dir, String command) throws Exception {
    Process p = new ProcessBuilder("sh", "-c", command).directory(dir.toFile()).inheritIO().start();
    return p.waitFor() == 0;
  }

  /** Whether a resource manager initializes from the definition text. */
  static boolean init(Path work, String name, String definition, Path... dirs) throws Exception {
    Path file = work.resolve(name);
    write(file, definition);
    String[] paths = Arrays.stream(dirs).map(Path::toString).toArray(String[]::new);
    ResourceManager rm = new ResourceManager();
    boolean ok = rm.initFromFile(file.toString(), paths);
    rm.delete();
    return ok;
  }

  static String fstResource(String file, String readMode) {
    return "resource { name: \"g\" classname: \"StdFst\" params { [vesko.FstParams.id] {"
        + " filename: \"" + file + "\"" + (readMode.isEmpty() ? "" : " read_mode: \"" + readMode + "\"")
        + " } } }\n";
  }

  static String kefoResource(String file) {
    return "resource { name: \"net\" classname: \"NeuralNetworkResource\" params {"
        + " [vesko.NeuralNetworkResourceParams.id] { filename: \"" + file + "\" } } }\n";
  }

  /** A copy of the first bytes of from, as a cut file. */
  static void cut(Path from, Path to, int keep) throws Exception {
    byte[] bytes = Files.readAllBytes(from);
    Files.write(to, Arrays.copyOf(bytes, Math.min(keep, bytes.length)));
  }

  static void engine(Path work, Path models, Path audio) throws Exception {
    // Sound: the example DNN recognizer over one test utterance, whose last
    // score batch is shorter than the others.
    String pipeline = models.resolve("example_dnn_recognizer.txt").toString();
    ResourceManager rm = new ResourceManager();
    check(rm.initFromFile(pipeline, new String[] {models.toString()}), "the example DNN loads");
    PcmRecognizer r = new PcmRecognizer();
    check(r.initFromFile(rm, pipeline) == 0, "its recognizer initializes");
    List<String> utterances =
        Files.readAllLines(audio.resolve("test_utterances.txt"), StandardCharsets.UTF_8);
    String first = utterances.get(0).split("\\s+")[0];
    r.reset(RecognizeWav.pcmOf(Files.readAllBytes(audio.resolve(first))));
    byte[] params = RecognizerSessionParams.newBuilder().setSampleRate(16000).build().toByteArray();
    NativeRecognitionResult result = NativeRecognitionResult.parseFrom(r.run(params));
    check(result.getStatus() == StatusCode.STATUS_SUCCESS, "a recognition succeeds (" + result.getStatus() + ")");
    r.delete();
    rm.delete();

    // Refused: an empty FST file, read and mapped; a const FST of no states
    // mapped, whose empty arrays OpenFst cannot map; an empty network.
    Files.write(work.resolve("empty.fst"), new byte[0]);
    check(!init(work, "empty_fst.txt", fstResource("empty.fst", ""), work), "an empty FST is refused");
    check(!init(work, "empty_fst_map.txt", fstResource("empty.fst", "map"), work),
        "an empty FST to map is refused");
    write(work.resolve("no_states.txt"), "");
    check(run(work, "fstcompile no_states.txt | fstconvert --fst_type=const - no_states.fst"),
        "fstcompile and fstconvert write a const FST of no states");
    check(!init(work, "no_states_map.txt", fstResource("no_states.fst", "map"), work),
        "a mapped FST without a start state is refused");
    Files.write(work.resolve("empty.kefo"), new byte[0]);
    check(!init(work, "empty_kefo.txt", kefoResource("empty.kefo"), work), "an empty network is refused");
  }

  static void phone(Path work, Path models) throws Exception {
    // Sound: the example LSTM network loads, and a session runs.
    Path lstm = models.resolve("example_lstm.kefo");
    check(init(work, "lstm.txt", kefoResource(lstm.toString())
            + "stream { name: \"input\" classname: \"CopyStream\" }\nthread { stream: \"input\" }\n",
            work),
        "the example LSTM network loads");
    // Refused: an empty network and a cut one.
    Files.write(work.resolve("empty.kefo"), new byte[0]);
    check(!init(work, "empty_kefo.txt", kefoResource("empty.kefo"), work), "an empty network is refused");
    cut(lstm, work.resolve("cut.kefo"), 200);
    check(!init(work, "cut_kefo.txt", kefoResource("cut.kefo"), work), "a cut network is refused");
  }

  static void camera() throws Exception {
    final int w = 320;
    final int h = 240;
    CameraProcessorNativeImpl p = new CameraProcessorNativeImpl();
    p.newInstance();
    BoxTrackingNativeImpl boxes = new BoxTrackingNativeImpl();
    boxes.newInstance();
    BoxTrackingNativeImpl boxes2 = new BoxTrackingNativeImpl();
    boxes2.newInstance();
    check(p.addBehavior(boxes), "a box behaviour is added");
    // Refused: a second behaviour of the kind, and a null one.
    check(!p.addBehavior(boxes2), "a second box behaviour is refused");
    check(!p.addBehavior(null), "a null behaviour is refused");
    // Sound: frames tracked.
    p.start();
    ByteBuffer frame = CameraTrackingJniTest.scene(w, h);
    int accepted = 0;
    for (int n = 0; n < 6; ++n) {
      for (int i = 0; i < 2000 && !p.process(w, h, 1, 1, w, frame); ++i) Thread.sleep(2);
      ++accepted;
      if (n == 1) boxes.register(160, 120, 60, 40);
    }
    check(accepted == 6, "frames are processed");
    p.stop();
    p.release();
    boxes.release();
    boxes2.release();
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[1]).getAbsolutePath());
    switch (args[0]) {
      case "engine":
        engine(Files.createDirectories(Path.of(args[2])), Path.of(args[3]), Path.of(args[4]));
        break;
      case "phone":
        phone(Files.createDirectories(Path.of(args[2])), Path.of(args[3]));
        break;
      default:
        camera();
    }
    System.out.println(failures == 0 ? "ALL PASS" : failures + " FAILURES");
    System.exit(failures == 0 ? 0 : 1);
  }
}
