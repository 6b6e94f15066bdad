import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.Recognizer.RecognitionEvent;
import com.zorbel.speech.proto.vesko.Recognizer.StatusCode;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

/**
 * A pipeline whose frames do not fit the acoustic model fails its session,
 * not the process: a frame gate that stays closed hands the decoder
 * one-value frames for a score cache that reads more values (13 for the
 * multi-stream cache of frame_gate_pipeline.txt, one per graph state for
 * the pass-through cache of pass_through_gate_pipeline.txt), and the
 * session ends with STATUS_RECOGNITION_ERROR, twice. The example recognizer, on the
 * same resource manager and the same audio, then still recognizes the
 * example words. Run under -Xcheck:jni. Arguments: the engine library, the
 * example model directory, the test audio directory, the test data
 * directory, and optionally the gated pipeline's file name there
 * (frame_gate_pipeline.txt by default).
 */
public class FrameGateJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static StatusCode session(PcmRecognizer r, byte[] audio) throws Exception {
    r.reset(audio);
    byte[] params = RecognizerSessionParams.newBuilder().setSampleRate(16000).build().toByteArray();
    StatusCode status = NativeRecognitionResult.parseFrom(r.run(params)).getStatus();
    check(r.copyParseErrors().isEmpty(), "recognition events parse " + r.copyParseErrors());
    return status;
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    Path models = Path.of(args[1]);
    Path audio = Path.of(args[2]);
    Path testdata = Path.of(args[3]);
    String good = models.resolve("example_recognizer.txt").toString();
    String gated = testdata.resolve(args.length > 4 ? args[4] : "frame_gate_pipeline.txt")
        .toString();

    // The first test utterance: its WAV file and its words.
    String[] line = Files.readAllLines(audio.resolve("test_utterances.txt"), StandardCharsets.UTF_8)
        .get(0).trim().split("\\s+");
    StringBuilder words = new StringBuilder();
    for (int i = 1; i + 2 < line.length; i += 3) {
      words.append(words.length() == 0 ? "" : " ").append(line[i]);
    }
    byte[] pcm = RecognizeWav.pcmOf(Files.readAllBytes(audio.resolve(line[0])));

    ResourceManager rm = new ResourceManager();
    check(rm.initFromFile(good, new String[] {models.toString()}), "resource manager");
    PcmRecognizer bad = new PcmRecognizer();
    check(bad.initFromFile(rm, gated) == 0, "recognizer with the frame gate");
    for (int session = 1; session <= 2; ++session) {
      StatusCode status = session(bad, pcm);
      check(status == StatusCode.STATUS_RECOGNITION_ERROR,
          "gated session " + session + " ends with STATUS_RECOGNITION_ERROR (" + status + ")");
      boolean succeeded = bad.copyEvents().stream().anyMatch(
          e -> e.getEventType() == RecognitionEvent.EventType.RECOGNITION_COMPLETED
              && e.getStatus() == StatusCode.STATUS_SUCCESS && e.hasResult());
      check(!succeeded, "gated session " + session + " reports no successful result");
    }

    PcmRecognizer r = new PcmRecognizer();
    check(r.initFromFile(rm, good) == 0, "example recognizer on the same resource manager");
    StatusCode status = session(r, pcm);
    check(status == StatusCode.STATUS_SUCCESS, "example session status " + status);
    List<RecognitionEvent> events = r.copyEvents();
    RecognitionEvent last = events.isEmpty() ? null : events.get(events.size() - 1);
    String text = last != null && last.hasResult() && last.getResult().getHypothesisCount() > 0
        ? last.getResult().getHypothesis(0).getText() : "(none)";
    check(last != null && last.getEventType() == RecognitionEvent.EventType.RECOGNITION_COMPLETED
            && text.equals(words.toString()),
        "example session recognizes \"" + words + "\" (\"" + text + "\")");
    // The gated recognizer still runs sessions after the good one.
    check(session(bad, pcm) == StatusCode.STATUS_RECOGNITION_ERROR, "gated session 3 fails again");

    r.delete();
    bad.delete();
    rm.delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
