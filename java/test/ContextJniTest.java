import com.zorbel.speech.proto.speech.common.RecognitionContextOuterClass.RecognitionContext;
import com.zorbel.speech.proto.speech.common.RecognitionContextOuterClass.RequestContext;
import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.AbstractRecognizer;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;

/**
 * Recognition contexts sent with a session's parameters reach the "Context"
 * session resource of the real engine library: a context the model cannot
 * use is only logged, and a session without context never looks the model
 * up. Arguments: the library and the test-data folder.
 */
public class ContextJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  /** Ten chunks of silence, then the end of audio. */
  static class SilentRecognizer extends AbstractRecognizer {
    int calls = 0;

    @Override
    protected int read(byte[] buffer) {
      return calls++ < 10 ? Math.min(buffer.length, 160) : 0;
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

  static int run(SilentRecognizer r, RecognizerSessionParams params) throws Exception {
    r.calls = 0;
    return NativeRecognitionResult.parseFrom(r.run(params.toByteArray())).getStatus().getNumber();
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    String dataDir = args[1];
    String pipeline = new File(dataDir, "context_pipeline.txt").getPath();
    String missing = new File(dataDir, "context_missing_model_pipeline.txt").getPath();

    ResourceManager rm = new ResourceManager();
    check(rm.initFromFile(pipeline, new String[] {dataDir}), "resource manager with a twiddler model");
    SilentRecognizer withModel = new SilentRecognizer();
    check(withModel.initFromFile(rm, pipeline) == 0, "recognizer with a \"Context\" session resource");
    SilentRecognizer withoutModel = new SilentRecognizer();
    check(withoutModel.initFromFile(rm, missing) == 0, "recognizer whose context model is undefined");

    RecognizerSessionParams none = RecognizerSessionParams.getDefaultInstance();
    RecognitionContext music = RecognitionContext.newBuilder()
        .setApplicationName("com.example.player")
        .addRequestContext(RequestContext.newBuilder()
            .setType(RequestContext.ContextType.GRAMMAR_IDS)
            .setGrammarIdsContext(RequestContext.GrammarIdsContext.newBuilder()
                .addGrammarId(RequestContext.GrammarId.newBuilder()
                    .setGrammarId("g")
                    .setClientContextId(RequestContext.GrammarId.ClientContextId.newBuilder()
                        .setClientId("app").setContextId("music")))))
        .build();
    RecognizerSessionParams withContext =
        RecognizerSessionParams.newBuilder().setRecognitionContext(music).build();

    check(run(withModel, none) == 0, "a session without context succeeds");
    check(run(withModel, withContext) == 0,
        "a context whose twiddler cannot be installed is logged; the session succeeds");
    check(run(withoutModel, none) == 0, "without context the undefined model is not looked up");
    check(run(withoutModel, withContext) == 2,
        "with a context the undefined model fails building the session (2)");

    withModel.delete();
    withoutModel.delete();
    rm.delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
