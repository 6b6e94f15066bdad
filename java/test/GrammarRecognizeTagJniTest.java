import com.zorbel.speech.grammar.AbstractGrammarCompiler;
import com.zorbel.speech.grammar.zumbrel.ActionFrame;
import com.zorbel.speech.grammar.zumbrel.ActionFrameManager;
import com.zorbel.speech.grammar.zumbrel.Tagger;
import com.zorbel.speech.grammar.zumbrel.UserValidators;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelConfigOuterClass.ActionConfig;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelConfigOuterClass.ActionSetConfig;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelConfigOuterClass.DecoderConfig;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelConfigOuterClass.ValidatorManagerConfig;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelConfigOuterClass.VariableMapping;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelConfigOuterClass.ZumbrelConfig;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelTaggerResultsOuterClass.ActionArgument;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelTaggerResultsOuterClass.ArgumentType;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelTaggerResultsOuterClass.HypothesisResult;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelTaggerResultsOuterClass.ZumbrelTaggerResults;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;

/**
 * Grammar to meaning through the Java entry points of the real library: an
 * ABNF grammar over the example words is compiled, its CLG recognizes
 * example_words.wav, and the tagger reads the recognized text as an action
 * with a contact argument. Arguments: the engine library, the example model
 * directory, a scratch directory (emptied first), the directory that
 * tagger_jni_files_writer wrote.
 */
public class GrammarRecognizeTagJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static final class GrammarCompiler extends AbstractGrammarCompiler {}

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    Path models = Path.of(args[1]);
    Path work = GrammarCompilerJniTest.fresh(Path.of(args[2]));
    String actionDir = args[3] + "/actions";

    // 1. Compile.
    GrammarCompiler compiler = new GrammarCompiler();
    check(compiler.initFromFile(models.resolve("grammar_compiler.txt").toString(),
              new String[] {models.toString()}),
        "init the grammar compiler");
    check(compiler.compile("public $root = (bako | dimu | lesa | runo)+;"
                  .getBytes(StandardCharsets.UTF_8)),
        "compile the grammar of the example words");
    check(GrammarCompilerJniTest.writeClg(compiler, work), "write the CLG");
    compiler.delete();

    // 2. Recognize.
    String text = GrammarCompilerJniTest.recognize(models, work, "compiled grammar");
    failures += GrammarCompilerJniTest.failures;
    check("bako lesa dimu runo bako".equals(text),
        "recognized \"" + text + "\" is \"bako lesa dimu runo bako\"");
    if (text == null) text = "";

    // 3. Tag, the contact canonicalized to its full name.
    byte[] config = ZumbrelConfig.newBuilder()
        .setLanguage("en-US")
        .setValidatorManagerConfig(ValidatorManagerConfig.newBuilder()
                .setDotInEmails("dot")
                .setAtInEmails("at")
                .setDotInUrls("dot"))
        .setDecoderConfig(DecoderConfig.newBuilder())
        .setCanonicalizeToFullContacts(true)
        .build()
        .toByteArray();
    Tagger tagger = Tagger.create(config);
    ActionFrameManager manager = new ActionFrameManager();
    ActionFrame frame = manager.loadActionFrame(ActionSetConfig.newBuilder()
            .setResourcePath(actionDir)
            .addAction(ActionConfig.newBuilder()
                    .setActionName("relay")
                    .setExportName("RelayMessage")
                    .addVar(VariableMapping.newBuilder()
                            .setActionVar("callee")
                            .setExportVar("recipient")))
            .build()
            .toByteArray());
    UserValidators validators = new UserValidators(config);
    check(tagger != null && frame != null && validators.isValid(),
        "tagger, frame and user validators");
    if (tagger != null && frame != null) {
      validators.setContacts(new String[] {"dimu vale", "runo tesk"});
      ZumbrelTaggerResults results =
          ZumbrelTaggerResults.parseFrom(tagger.tag(frame, validators, text));
      check(results.getHypothesisCount() == 1,
          "one hypothesis (" + results.getHypothesisCount() + ")");
      if (results.getHypothesisCount() == 1) {
        HypothesisResult h = results.getHypothesis(0);
        check(h.getActionName().equals("relay") && h.getActionExportName().equals("RelayMessage"),
            "the action is relay, exported as RelayMessage");
        check(h.getActionArgumentCount() == 1, "one argument");
        if (h.getActionArgumentCount() == 1) {
          ActionArgument a = h.getActionArgument(0);
          check(a.getName().equals("recipient"), "the argument's export name is recipient");
          check(a.getType() == ArgumentType.CONTACT, "its type is CONTACT");
          check(a.getValue().equals("dimu vale"),
              "its canonical value is \"dimu vale\" (" + a.getValue() + ")");
          check(a.getUnnormalizedValue().equals("dimu"), "its spoken value is dimu");
        }
      }
    }
    validators.delete();
    if (frame != null) frame.delete();
    manager.delete();
    if (tagger != null) tagger.delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
