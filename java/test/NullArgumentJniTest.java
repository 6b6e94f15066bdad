import com.zorbel.android.libraries.vurn.common.behaviors.BoxTrackingNativeImpl;
import com.zorbel.android.libraries.vurn.common.behaviors.StabilityDetectionNativeImpl;
import com.zorbel.android.libraries.vurn.common.components.CameraProcessorNativeImpl;
import com.zorbel.audio.aurl.MusicDetector;
import com.zorbel.speech.context.AbstractContextCompiler;
import com.zorbel.speech.grammar.AbstractGrammarCompiler;
import com.zorbel.speech.grammar.zumbrel.ActionFrame;
import com.zorbel.speech.grammar.zumbrel.ActionFrameManager;
import com.zorbel.speech.grammar.zumbrel.Tagger;
import com.zorbel.speech.grammar.zumbrel.UserValidators;
import com.zorbel.speech.proto.speech.common.RecognitionContextOuterClass.RecognitionContext;
import com.zorbel.speech.proto.speech.common.RecognitionContextOuterClass.RequestContext;
import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.AbstractRecognizer;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.Callable;

/**
 * Null for each reference argument of every public method of the Java peers,
 * one row per method and argument: the call answers its failure answer (1,
 * false, null, an empty result, a result with status 1, or nothing), adds a
 * line naming the null to the native log, and neither throws nor ends the
 * process. Each row's other arguments are valid and its object is set up,
 * so that the null is the only fault.
 *
 * <p>Arguments: "speech" and the engine library with the example model
 * directory and the Java test-data directory; "recognizer" and a speech
 * library (the peers both speech libraries register); or "camera" and the
 * camera library. The native log is the file named by
 * SPEECH_ANDROID_LOG_FILE.
 */
public class NullArgumentJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  /** The answer of a void method. */
  static final Object NOTHING = new Object();

  interface VoidCall {
    void run() throws Exception;
  }

  static Callable<Object> nothing(VoidCall call) {
    return () -> {
      call.run();
      return NOTHING;
    };
  }

  static final class Row {
    final String call;
    final Callable<Object> body;
    final Object expected;

    Row(String call, Callable<Object> body, Object expected) {
      this.call = call;
      this.body = body;
      this.expected = expected;
    }
  }

  static final List<Row> rows = new ArrayList<>();

  static void row(String call, Object expected, Callable<Object> body) {
    rows.add(new Row(call, body, expected));
  }

  static Path log;

  static String logSince(long offset) throws Exception {
    byte[] all = Files.exists(log) ? Files.readAllBytes(log) : new byte[0];
    int from = (int) Math.min(offset, all.length);
    return new String(all, from, all.length - from, StandardCharsets.UTF_8);
  }

  static boolean same(Object expected, Object got) {
    if (expected instanceof byte[] && got instanceof byte[]) {
      return Arrays.equals((byte[]) expected, (byte[]) got);
    }
    return expected == null ? got == null : expected.equals(got);
  }

  static String show(Object value) {
    if (value == NOTHING) return "nothing";
    if (value instanceof byte[]) return "byte[" + ((byte[]) value).length + "]";
    return String.valueOf(value);
  }

  static void runRows() throws Exception {
    for (Row r : rows) {
      long before = Files.exists(log) ? Files.size(log) : 0;
      Object got;
      try {
        got = r.body.call();
      } catch (Throwable t) {
        check(false, r.call + " threw " + t);
        continue;
      }
      String logged = logSince(before);
      check(same(r.expected, got) && logged.contains("null"),
          r.call + " answers " + show(r.expected) + " (got " + show(got) + ") and logs the null"
              + (logged.isEmpty() ? " (nothing logged)" : " (logged: " + logged.trim() + ")"));
    }
  }

  // ---- Recognizer and resource manager (both speech libraries).

  static class SilenceRecognizer extends AbstractRecognizer {
    int left = 3200;

    @Override
    protected int read(byte[] buffer) {
      int n = Math.min(buffer.length, left);
      Arrays.fill(buffer, 0, n, (byte) 0);
      left -= n;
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

  static final String PIPELINE =
      "stream { name: \"input\" classname: \"AudioDecoderStream\" }\n"
      + "stream { name: \"framer\" classname: \"Framer\" }\n"
      + "connect { from: \"input\" to: \"framer\" }\n";

  static int status(byte[] result) throws Exception {
    return NativeRecognitionResult.parseFrom(result).getStatus().getNumber();
  }

  static void recognizerRows(Path work) throws Exception {
    Path pipeline = work.resolve("pipeline.txt");
    Files.write(pipeline, PIPELINE.getBytes(StandardCharsets.UTF_8));
    String path = pipeline.toString();
    String[] dirs = {work.toString()};
    // An empty array is an empty, valid definition.
    byte[] def = new byte[0];

    row("ResourceManager.initFromFile(null, dirs)", false,
        () -> new ResourceManager().initFromFile(null, dirs));
    row("ResourceManager.initFromFile(path, null)", false,
        () -> new ResourceManager().initFromFile(path, null));
    row("ResourceManager.initFromProto(null, dirs)", false,
        () -> new ResourceManager().initFromProto(null, dirs));
    row("ResourceManager.initFromProto(def, null)", false,
        () -> new ResourceManager().initFromProto(def, null));

    ResourceManager rm = new ResourceManager();
    check(rm.initFromFile(path, dirs), "resource manager init");
    SilenceRecognizer r = new SilenceRecognizer();
    check(r.initFromFile(rm, path) == 0, "recognizer init");
    row("AbstractRecognizer.initFromFile(null, path)", 1, () -> r.initFromFile(null, path));
    row("AbstractRecognizer.initFromFile(rm, null)", 1, () -> r.initFromFile(rm, null));
    row("AbstractRecognizer.initFromProto(null, def)", 1, () -> r.initFromProto(null, def));
    row("AbstractRecognizer.initFromProto(rm, null)", 1, () -> r.initFromProto(rm, null));
    row("AbstractRecognizer.run(null)", 1, () -> status(r.run(null)));
    runRows();
    rows.clear();
    // The refused inits left the recognizer as it was.
    byte[] params = RecognizerSessionParams.newBuilder().setSampleRate(16000).build().toByteArray();
    check(status(r.run(params)) == 0, "the recognizer still runs a session afterwards");
    r.delete();
    rm.delete();
  }

  // ---- Grammar and context compilers, tagger, music detector (engine library).

  static class GrammarCompiler extends AbstractGrammarCompiler {}

  static class ContextCompiler extends AbstractContextCompiler {}

  static void grammarCompilerRows(String models, Path work) throws Exception {
    String config = models + "/grammar_compiler.txt";
    String[] dirs = {models};
    byte[] def = new byte[0];
    row("AbstractGrammarCompiler.initFromFile(null, dirs)", false,
        () -> new GrammarCompiler().initFromFile(null, dirs));
    row("AbstractGrammarCompiler.initFromFile(config, null)", false,
        () -> new GrammarCompiler().initFromFile(config, null));
    row("AbstractGrammarCompiler.initFromProto(null, dirs)", false,
        () -> new GrammarCompiler().initFromProto(null, dirs));
    row("AbstractGrammarCompiler.initFromProto(def, null)", false,
        () -> new GrammarCompiler().initFromProto(def, null));

    GrammarCompiler g = new GrammarCompiler();
    check(g.initFromFile(config, dirs), "grammar compiler init");
    check(g.compile("public $root = bako | dimu;".getBytes(StandardCharsets.UTF_8)),
        "grammar compile");
    String out = work.toString();
    String fst = out + "/g.fst", syms = out + "/g.syms";
    row("AbstractGrammarCompiler.readCache(null)", false, () -> g.readCache(null));
    row("AbstractGrammarCompiler.writeCache(null, true)", false, () -> g.writeCache(null, true));
    row("AbstractGrammarCompiler.compile(null)", false, () -> g.compile(null));
    row("AbstractGrammarCompiler.writeClgFst(null, syms)", false, () -> g.writeClgFst(null, syms));
    row("AbstractGrammarCompiler.writeClgFst(fst, null)", false, () -> g.writeClgFst(fst, null));
    row("AbstractGrammarCompiler.writeSemanticFst(null, syms)", false,
        () -> g.writeSemanticFst(null, syms));
    row("AbstractGrammarCompiler.writeSemanticFst(fst, null)", false,
        () -> g.writeSemanticFst(fst, null));
    row("AbstractGrammarCompiler.writeOutputSymbolsToFile(null)", false,
        () -> g.writeOutputSymbolsToFile(null));
    row("AbstractGrammarCompiler.writeSemanticSymbolsToFile(null)", false,
        () -> g.writeSemanticSymbolsToFile(null));
    runRows();
    rows.clear();
    check(g.writeClgFst(fst, syms), "the compiler still writes its CLG afterwards");
    g.delete();
  }

  static void contextCompilerRows(String dataDir, Path work) throws Exception {
    String config = new File(dataDir, "context_compiler_pipeline.txt").getPath();
    Path models = Files.createDirectory(work.resolve("context_models"));
    Files.write(models.resolve("phones.syms"),
        "<epsilon> 0\nsil 1\nk 2\no 3\ns 4\na 5\nn 6\nd 7\ni 8\n".getBytes(StandardCharsets.UTF_8));
    Files.write(models.resolve("names.dict"),
        "Kosa k o s a\nNodi n o d i\n".getBytes(StandardCharsets.UTF_8));
    String[] dirs = {models.toString()};
    byte[] def = new byte[0];
    row("AbstractContextCompiler.initFromFile(null, dirs)", false,
        () -> new ContextCompiler().initFromFile(null, dirs));
    row("AbstractContextCompiler.initFromFile(config, null)", false,
        () -> new ContextCompiler().initFromFile(config, null));
    row("AbstractContextCompiler.initFromProto(null, dirs)", false,
        () -> new ContextCompiler().initFromProto(null, dirs));
    row("AbstractContextCompiler.initFromProto(def, null)", false,
        () -> new ContextCompiler().initFromProto(def, null));

    ContextCompiler c = new ContextCompiler();
    check(c.initFromFile(config, dirs), "context compiler init");
    RequestContext.Builder contacts =
        RequestContext.newBuilder().setType(RequestContext.ContextType.TOP_CONTACTS);
    contacts.getTopContactsContextBuilder().addTopContactBuilder().setName("Kosa Nodi");
    byte[] context = RecognitionContext.newBuilder().addRequestContext(contacts).build()
        .toByteArray();
    String out = Files.createDirectory(work.resolve("context_out")).toString();
    row("AbstractContextCompiler.compile(null, dir, second)", false,
        () -> c.compile(null, out, ""));
    row("AbstractContextCompiler.compile(context, null, second)", false,
        () -> c.compile(context, null, ""));
    row("AbstractContextCompiler.compile(context, dir, null)", false,
        () -> c.compile(context, out, null));
    runRows();
    rows.clear();
    check(c.compile(context, out, ""), "the compiler still compiles afterwards");
    c.delete();
  }

  static void taggerRows() throws Exception {
    byte[] empty = new byte[0];
    String[] values = {"maps"};
    row("Tagger.create(null)", null, () -> Tagger.create(null));
    row("ActionFrameManager.createFromMMap(null)", null,
        () -> ActionFrameManager.createFromMMap(null));
    row("new UserValidators(null).isValid()", false, () -> new UserValidators(null).isValid());

    Tagger tagger = Tagger.create(empty);
    check(tagger != null, "a tagger from an empty configuration");
    ActionFrameManager manager = new ActionFrameManager();
    ActionFrame frame = manager.loadActionFrame(empty);
    check(frame != null, "a frame of no actions");
    UserValidators v = new UserValidators(empty);
    check(v.isValid(), "user validators from an empty configuration");
    byte[] none = tagger.tag(frame, v, "open maps");

    row("ActionFrameManager.loadActionFrame(null)", null, () -> manager.loadActionFrame(null));
    row("ActionFrameManager.combine(null, frame)", null, () -> manager.combine(null, frame));
    row("ActionFrameManager.combine(frame, null)", null, () -> manager.combine(frame, null));
    row("Tagger.tag(null, validators, text)", none, () -> tagger.tag(null, v, "open maps"));
    row("Tagger.tag(frame, null, text)", none, () -> tagger.tag(frame, null, "open maps"));
    row("Tagger.tag(frame, validators, null)", none, () -> tagger.tag(frame, v, null));
    row("Tagger.tagAndGetNBest(null, validators, text, 3)", none,
        () -> tagger.tagAndGetNBest(null, v, "open maps", 3));
    row("Tagger.tagAndGetNBest(frame, null, text, 3)", none,
        () -> tagger.tagAndGetNBest(frame, null, "open maps", 3));
    row("Tagger.tagAndGetNBest(frame, validators, null, 3)", none,
        () -> tagger.tagAndGetNBest(frame, v, null, 3));
    row("UserValidators.addJavaValidator(null)", NOTHING, nothing(() -> v.addJavaValidator(null)));
    row("UserValidators.addTrovelinValidator(null, path, 0)", NOTHING,
        nothing(() -> v.addTrovelinValidator(null, "/no/such/library.so", 0)));
    row("UserValidators.addTrovelinValidator(\"TIME\", null, 0)", NOTHING,
        nothing(() -> v.addTrovelinValidator("TIME", null, 0)));
    row("UserValidators.addMapBasedValidator(null, keys, values)", NOTHING,
        nothing(() -> v.addMapBasedValidator(null, values, values)));
    row("UserValidators.addMapBasedValidator(type, null, values)", NOTHING,
        nothing(() -> v.addMapBasedValidator("APP", null, values)));
    row("UserValidators.addMapBasedValidator(type, keys, null)", NOTHING,
        nothing(() -> v.addMapBasedValidator("APP", values, null)));
    row("UserValidators.addUserValidator(null, values)", NOTHING,
        nothing(() -> v.addUserValidator(null, values)));
    row("UserValidators.addUserValidator(type, null)", NOTHING,
        nothing(() -> v.addUserValidator("APP", null)));
    row("UserValidators.setContacts(null)", NOTHING, nothing(() -> v.setContacts(null)));
    runRows();
    rows.clear();
    check(Arrays.equals(tagger.tag(frame, v, "open maps"), none), "the tagger still tags afterwards");
    v.delete();
    frame.delete();
    manager.delete();
    tagger.delete();
  }

  static void musicDetectorRows() throws Exception {
    check(MusicDetector.init(16000), "music detector init");
    row("MusicDetector.process(null, 100)", 0.0f, () -> MusicDetector.process(null, 100));
    row("MusicDetector.processShorts(null, 100)", 0.0f,
        () -> MusicDetector.processShorts(null, 100));
    runRows();
    rows.clear();
    MusicDetector.close();
  }

  // ---- Camera (camera library).

  /** A point as the stability mappings read and write it. */
  static final class Point {
    float x = 0.5f;
    float y = 0.5f;
  }

  static void cameraRows() throws Exception {
    final int w = 64, h = 48;
    CameraProcessorNativeImpl p = new CameraProcessorNativeImpl();
    p.newInstance();
    BoxTrackingNativeImpl boxes = new BoxTrackingNativeImpl();
    boxes.newInstance();
    StabilityDetectionNativeImpl s = new StabilityDetectionNativeImpl();
    s.newInstance();
    check(p.addBehavior(boxes) && p.addBehavior(s), "add the behaviours");
    p.start();
    Point in = new Point(), out = new Point();
    row("CameraProcessorNativeImpl.addBehavior(null)", false, () -> p.addBehavior(null));
    row("CameraProcessorNativeImpl.process(w, h, 1, 1, w, null)", false,
        () -> p.process(w, h, 1, 1, w, null));
    row("StabilityDetectionNativeImpl.mapFromAnchor(null, out)", false,
        () -> s.mapFromAnchor(null, out));
    row("StabilityDetectionNativeImpl.mapFromAnchor(in, null)", false,
        () -> s.mapFromAnchor(in, null));
    row("StabilityDetectionNativeImpl.mapToAnchor(null, out)", false,
        () -> s.mapToAnchor(null, out));
    row("StabilityDetectionNativeImpl.mapToAnchor(in, null)", false,
        () -> s.mapToAnchor(in, null));
    runRows();
    rows.clear();
    ByteBuffer frame = ByteBuffer.allocateDirect(w * h);
    boolean accepted = false;
    for (int i = 0; i < 2000 && !accepted; ++i) {
      accepted = p.process(w, h, 1, 1, w, frame);
      if (!accepted) Thread.sleep(5);
    }
    check(accepted, "the processor still takes a frame afterwards");
    p.stop();
    p.release();
    boxes.release();
    s.release();
  }

  public static void main(String[] args) throws Exception {
    String mode = args[0];
    System.load(new File(args[1]).getAbsolutePath());
    String logFile = System.getenv("SPEECH_ANDROID_LOG_FILE");
    if (logFile == null || logFile.isEmpty()) {
      System.out.println("FAIL SPEECH_ANDROID_LOG_FILE is not set");
      System.exit(1);
    }
    log = Path.of(logFile);
    Files.deleteIfExists(log);
    Path work = Files.createTempDirectory("null_argument");
    switch (mode) {
      case "recognizer":
        recognizerRows(work);
        break;
      case "speech":
        recognizerRows(work);
        grammarCompilerRows(args[2], work);
        contextCompilerRows(args[3], work);
        taggerRows();
        musicDetectorRows();
        break;
      case "camera":
        cameraRows();
        break;
      default:
        throw new IllegalArgumentException("unknown mode " + mode);
    }
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
