import com.zorbel.speech.grammar.zumbrel.ActionFrame;
import com.zorbel.speech.grammar.zumbrel.ActionFrameManager;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelConfigOuterClass.ActionConfig;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelConfigOuterClass.ActionSetConfig;
import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Inputs a Java caller can hand the engine library that once ended the
 * process: each case runs in a JVM of its own (one CTest test per case), so
 * that an abort fails that case alone. Every case expects a failure status
 * or the documented result, and the library to work on afterwards.
 * Arguments: the case, the engine library, then the case's own:
 * <ul>
 *   <li>sigma_grammar: the example model directory, a scratch directory.
 *       A grammar that is $SIGMA after a word accepts nothing and fails
 *       without ending the process; the graph of one with $SIGMA beside
 *       the example words recognizes them.
 *   <li>foreign_frames: the tagger files directory. Combining frames of
 *       another manager gives null, and the manager combines its own.
 *   <li>state_labels: the example model directory, a scratch directory.
 *       An HMM list naming an acoustic state the model lacks fails the
 *       session (status 2) instead of reading past the score cache.
 * </ul>
 */
public class HostileInputJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static void sigmaGrammar(Path models, Path work) throws Exception {
    GrammarCompilerJniTest.GrammarCompiler c = new GrammarCompilerJniTest.GrammarCompiler();
    check(c.initFromFile(models.resolve("grammar_compiler.txt").toString(),
              new String[] {models.toString()}),
        "init the grammar compiler");
    Path dir = GrammarCompilerJniTest.fresh(work.resolve("sigma"));
    check(!c.compile("public $root = bako $SIGMA;".getBytes(StandardCharsets.UTF_8)),
        "a grammar that accepts nothing but $SIGMA after a word fails");
    // $SIGMA beside the words: the graph recognizes the example words.
    check(c.compile("public $root = (bako | dimu | lesa | runo | $SIGMA)+;"
                  .getBytes(StandardCharsets.UTF_8)),
        "a grammar with a $SIGMA alternative compiles");
    check(GrammarCompilerJniTest.writeClg(c, dir), "its CLG is written");
    String text = GrammarCompilerJniTest.recognize(models, dir, "$SIGMA grammar");
    check("bako lesa dimu runo bako".equals(text),
        "the $SIGMA grammar's graph recognizes \"bako lesa dimu runo bako\" (\"" + text + "\")");
    c.delete();
  }

  static byte[] actions(String dir, String... names) {
    ActionSetConfig.Builder set = ActionSetConfig.newBuilder().setResourcePath(dir);
    for (String name : names) {
      set.addAction(ActionConfig.newBuilder().setActionName(name).setExportName(name));
    }
    return set.build().toByteArray();
  }

  static void foreignFrames(String files) {
    String actionDir = files + "/actions";
    ActionFrameManager owner = new ActionFrameManager();
    ActionFrame open = owner.loadActionFrame(actions(actionDir, "open"));
    check(open != null, "a frame of the owning manager");
    if (open == null) return;
    ActionFrameManager other = new ActionFrameManager();
    check(other.combine(open, open) == null, "another manager refuses to combine the frame");
    ActionFrame both = owner.combine(open, open);
    check(both != null, "the owning manager combines it");
    if (both != null) both.delete();
    other.delete();
    open.delete();
    owner.delete();
  }

  // The example recognizer over a copy of its HMM list whose last state
  // label is one the acoustic model does not have.
  static void stateLabels(Path models, Path work) throws Exception {
    Files.createDirectories(work);
    byte[] list = Files.readAllBytes(models.resolve("example_hmm_list.bin"));
    // "states_" is a 1-D array: int32 count, 12 zero bytes, the labels.
    int data = FormatsModelsDocJniTest.chunk(list, "states_");
    ByteBuffer b = ByteBuffer.wrap(list).order(ByteOrder.LITTLE_ENDIAN);
    b.putInt(data + 16 + 4 * (b.getInt(data) - 1), 999);
    Files.write(work.resolve("example_hmm_list.bin"), list);

    String pipeline = models.resolve("example_recognizer.txt").toString();
    String[] dirs = {work.toString(), models.toString()};
    for (int round = 0; round < 2; ++round) {
      ResourceManager rm = new ResourceManager();
      check(rm.initFromFile(pipeline, round == 0 ? dirs : new String[] {models.toString()}),
          "the manager loads the models");
      PcmRecognizer r = new PcmRecognizer();
      check(r.initFromFile(rm, pipeline) == 0, "the recognizer initializes");
      r.reset(RecognizeWav.pcmOf(Files.readAllBytes(models.resolve("example_words.wav"))));
      byte[] params =
          RecognizerSessionParams.newBuilder().setSampleRate(16000).build().toByteArray();
      int status = NativeRecognitionResult.parseFrom(r.run(params)).getStatus().getNumber();
      check(status == (round == 0 ? 2 : 0), (round == 0 ? "state label 999: status " :
          "the library goes on; the example's own list: status ") + status);
      r.delete();
      rm.delete();
    }
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[1]).getAbsolutePath());
    switch (args[0]) {
      case "sigma_grammar":
        sigmaGrammar(Path.of(args[2]), Path.of(args[3]));
        break;
      case "foreign_frames":
        foreignFrames(args[2]);
        break;
      case "state_labels":
        stateLabels(Path.of(args[2]), Path.of(args[3]));
        break;
      default:
        check(false, "unknown case " + args[0]);
    }
    failures += GrammarCompilerJniTest.failures;  // the shared helpers' checks
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
