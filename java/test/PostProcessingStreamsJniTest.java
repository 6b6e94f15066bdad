import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.Recognizer.Hypothesis;
import com.zorbel.speech.proto.vesko.Recognizer.PartialPart;
import com.zorbel.speech.proto.vesko.Recognizer.RecognitionEvent;
import com.zorbel.speech.proto.vesko.Recognizer.StatusCode;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * The example recognizer with the stability binner and the semantic
 * transducer after its decoder, through the Java entry points and the real
 * library: over the rendered test utterances, partial results arrive binned
 * (every stability a bin value, neighbouring parts in different bins), no
 * partial result repeats the one before it, and the final hypothesis carries
 * the "literal_semantic" slot of the example semantic FST (each word in
 * upper case). Arguments: the engine library, the example model directory,
 * the test audio directory, the post-processing directory (its pipeline and
 * semantic FST).
 */
public class PostProcessingStreamsJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  /** The binner's default bins, with the 0 it puts in front. */
  static final double[] BINS = {0.0, 0.01, 0.9};

  static boolean isBin(double stability) {
    for (double bin : BINS) {
      if (Math.abs(stability - bin) < 1e-9) return true;
    }
    return false;
  }


  static String describe(List<PartialPart> parts) {
    StringBuilder text = new StringBuilder();
    for (PartialPart p : parts) text.append('[').append(p.getText()).append('@').append(p.getStability()).append(']');
    return text.toString();
  }

  /** Returns the number of partial results the session handed on. */
  @SuppressWarnings("deprecation")  // Hypothesis.semantic_result
  static int recognize(PcmRecognizer r, Path audioFile) throws Exception {
    String what = audioFile.getFileName().toString();
    r.reset(RecognizeWav.pcmOf(Files.readAllBytes(audioFile)));
    byte[] params = RecognizerSessionParams.newBuilder().setSampleRate(16000).build().toByteArray();
    NativeRecognitionResult result = NativeRecognitionResult.parseFrom(r.run(params));
    check(result.getStatus() == StatusCode.STATUS_SUCCESS, what + ": run status " + result.getStatus());
    List<RecognitionEvent> events;
    synchronized (r) {
      events = new ArrayList<>(r.events);
      check(r.parseErrors.isEmpty(), what + ": every recognition event parses fully " + r.parseErrors);
    }

    int partials = 0;
    boolean binned = true;
    boolean distinct = true;
    String previous = null;
    for (RecognitionEvent e : events) {
      if (e.hasResult()) previous = null;  // a result starts a new history
      if (!e.hasPartialResult()) continue;
      ++partials;
      List<PartialPart> parts = e.getPartialResult().getPartList();
      for (int i = 0; i < parts.size(); ++i) {
        binned &= isBin(parts.get(i).getStability());
        if (i > 0) binned &= parts.get(i).getStability() != parts.get(i - 1).getStability();
      }
      String now = describe(parts);
      if (!e.hasResult()) {
        if (now.equals(previous)) {
          distinct = false;
          System.out.println("repeated partial result " + now);
        }
        previous = now;
      }
    }
    check(binned, what + ": partial results are binned");
    check(distinct, what + ": no partial result equals the one before it");

    RecognitionEvent last = events.isEmpty() ? null : events.get(events.size() - 1);
    if (last == null || !last.hasResult() || last.getResult().getHypothesisCount() == 0) {
      check(false, what + ": the final event has a hypothesis");
      return partials;
    }
    Hypothesis top = last.getResult().getHypothesis(0);
    String expected = top.getText().toUpperCase(Locale.ROOT);
    boolean slot = top.hasSemanticResult() && top.getSemanticResult().getInterpretationCount() == 1
        && top.getSemanticResult().getInterpretation(0).getSlotCount() == 1;
    check(slot, what + ": the final hypothesis has one semantic slot");
    if (slot) {
      var s = top.getSemanticResult().getInterpretation(0).getSlot(0);
      check(s.getName().equals("literal_semantic") && s.getLiteral().equals(top.getText())
              && s.getValue().equals(expected) && !expected.isEmpty(),
          what + ": slot " + s.getName() + " = \"" + s.getValue() + "\" for \"" + s.getLiteral()
              + "\"");
    }
    check(top.getScrubbedText().equals(top.getText()),
        what + ": scrubbed text \"" + top.getScrubbedText() + "\"");
    return partials;
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    Path models = Path.of(args[1]);
    Path audio = Path.of(args[2]);
    Path postProcessing = Path.of(args[3]);
    String pipeline = postProcessing.resolve("post_processing_recognizer.txt").toString();

    ResourceManager rm = new ResourceManager();
    check(rm.initFromFile(pipeline, new String[] {postProcessing.toString(), models.toString()}),
        "resource manager");
    PcmRecognizer r = new PcmRecognizer();
    check(r.initFromFile(rm, pipeline) == 0, "recognizer");
    int partials = 0;
    if (failures == 0) {
      for (String line : Files.readAllLines(audio.resolve("test_utterances.txt"), StandardCharsets.UTF_8)) {
        if (line.isBlank()) continue;
        partials += recognize(r, audio.resolve(line.trim().split("\\s+")[0]));
      }
      check(partials > 0, "partial results arrived (" + partials + ")");
    }
    r.delete();
    rm.delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
