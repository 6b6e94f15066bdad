import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.Recognizer.RecognitionEvent;
import com.zorbel.speech.proto.vesko.Recognizer.RecognitionResult;
import com.zorbel.speech.proto.vesko.Recognizer.StatusCode;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;

/**
 * The example recognizer with an "NgramTwiddler" session resource that the
 * decoder's rescoring parameters name, through the Java entry points and the
 * real library: the final result's rescoring_modified_lattice is true for a
 * twiddler that boosts a word of the utterance and false for one over a word
 * the utterance does not hold. Arguments: the engine library, the example
 * model directory, the test audio directory.
 */
public class TwiddlerJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  /**
   * The example pipeline whose decoder keeps a rescored token-set lattice and
   * rescores with a twiddler favouring the word of label label.
   */
  static String twiddlerPipeline(String base, long label) {
    String text = base
        .replace("search_params { local_beam: 25 }",
            "search_params { local_beam: 25 response: WORD_TOKEN_LATTICE }\n"
                + "        rescoring_params { type: TWIDDLER_LM model_ref: \"twiddler\" }")
        .replace("score_cache_ref: \"score_cache\"",
            "score_cache_ref: \"score_cache\" output_word_lattice: true");
    return text + "session_resource {\n  name: \"twiddler\" classname: \"NgramTwiddler\"\n"
        + "  params { [vesko.NgramTwiddlerParams.id] { twiddler_ngrams { ngram { word: " + label
        + " score: -5 } } } }\n}\n";
  }

  static RecognitionResult recognize(Path pipeline, Path models, byte[] pcm, String what)
      throws Exception {
    ResourceManager rm = new ResourceManager();
    check(rm.initFromFile(pipeline.toString(), new String[] {models.toString()}),
        what + ": resource manager");
    PcmRecognizer r = new PcmRecognizer();
    check(r.initFromFile(rm, pipeline.toString()) == 0, what + ": recognizer");
    r.reset(pcm);
    byte[] params = RecognizerSessionParams.newBuilder().setSampleRate(16000).build().toByteArray();
    NativeRecognitionResult status = NativeRecognitionResult.parseFrom(r.run(params));
    check(status.getStatus() == StatusCode.STATUS_SUCCESS, what + ": run status " + status.getStatus());
    RecognitionResult result = null;
    synchronized (r) {
      for (RecognitionEvent e : r.events) {
        if (e.getEventType() == RecognitionEvent.EventType.RECOGNITION_COMPLETED && e.hasResult()) {
          result = e.getResult();
        }
      }
    }
    r.delete();
    rm.delete();
    return result;
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    Path models = Path.of(args[1]);
    Path audio = Path.of(args[2]);
    Map<String, Long> labels =
        WordRecognitionJniTest.readSymbols(models.resolve("example_words.txt"));
    String base = Files.readString(models.resolve("example_recognizer.txt"), StandardCharsets.UTF_8);
    List<String> lines = Files.readAllLines(audio.resolve("test_utterances.txt"), StandardCharsets.UTF_8);
    // The first utterance without the unknown sound.
    WordRecognitionJniTest.Utterance u = null;
    for (String line : lines) {
      if (line.isBlank()) continue;
      WordRecognitionJniTest.Utterance candidate = new WordRecognitionJniTest.Utterance(line);
      if (!candidate.hasUnknown()) {
        u = candidate;
        break;
      }
    }
    check(u != null, "an utterance of known words");
    if (u == null) System.exit(1);
    String spoken = u.items.get(0).word;
    String absent = null;
    for (String word : labels.keySet()) {
      boolean inUtterance = false;
      for (WordRecognitionJniTest.Item i : u.items) inUtterance |= i.word.equals(word);
      if (!inUtterance && !word.startsWith("<") && labels.get(word) != 0) {
        absent = word;
        break;
      }
    }
    check(absent != null, "a word the utterance lacks");
    byte[] pcm = RecognizeWav.pcmOf(Files.readAllBytes(audio.resolve(u.file)));
    Path dir = Files.createTempDirectory("twiddler");
    String[][] cases = {{spoken, "true"}, {absent, "false"}};
    for (String[] c : cases) {
      String what = "twiddler over \"" + c[0] + "\"";
      Path pipeline = dir.resolve("twiddler_" + c[1] + ".txt");
      Files.writeString(pipeline, twiddlerPipeline(base, labels.get(c[0])), StandardCharsets.UTF_8);
      RecognitionResult result = recognize(pipeline, models, pcm, what);
      check(result != null, what + ": a final result");
      if (result == null) continue;
      check(result.hasRescoringModifiedLattice()
              && result.getRescoringModifiedLattice() == Boolean.parseBoolean(c[1]),
          what + ": rescoring_modified_lattice is " + c[1] + " ("
              + result.getRescoringModifiedLattice() + ")");
      Files.delete(pipeline);
    }
    Files.delete(dir);
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
