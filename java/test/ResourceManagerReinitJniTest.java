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
 * One resource manager initialised from bytes twice: first with the example
 * GMM recognizer's definition, then with the example DNN recognizer's. The
 * second init replaces the manager for recognizers initialised afterwards,
 * while a recognizer initialised before keeps recognizing with the first
 * manager's models (the DNN definition has no acoustic model, the GMM one no
 * network, so each recognizer can only work on its own manager). Later inits
 * that fail leave the second manager in place. Arguments: the engine
 * library, the example model directory, the test audio directory and the
 * directory of the serialized definitions.
 */
public class ResourceManagerReinitJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static byte[] audio;
  static String words;

  /** One session on r over the test utterance: its status and top hypothesis text. */
  static String session(PcmRecognizer r) throws Exception {
    r.reset(audio);
    byte[] params = RecognizerSessionParams.newBuilder().setSampleRate(16000).build().toByteArray();
    NativeRecognitionResult result = NativeRecognitionResult.parseFrom(r.run(params));
    String text = "";
    for (RecognitionEvent e : r.copyEvents()) {
      if (e.getEventType() == RecognitionEvent.EventType.RECOGNITION_COMPLETED
          && e.hasResult() && e.getResult().getHypothesisCount() > 0) {
        text = e.getResult().getHypothesis(0).getText();
      }
    }
    return result.getStatus() + " \"" + text + "\"";
  }

  static void recognizes(PcmRecognizer r, String what) throws Exception {
    String got = session(r);
    String expected = StatusCode.STATUS_SUCCESS + " \"" + words + "\"";
    check(got.equals(expected), what + ": " + got + ", expected " + expected);
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    Path models = Path.of(args[1]);
    Path audioDir = Path.of(args[2]);
    Path defs = Path.of(args[3]);
    String[] dirs = {models.toString()};

    // The rendered utterance of the most words, none of them the unknown sound.
    String[] longest = null;
    for (String line : Files.readAllLines(audioDir.resolve("test_utterances.txt"), StandardCharsets.UTF_8)) {
      if (line.isBlank() || line.contains("<unknown>")) continue;
      String[] t = line.trim().split("\\s+");
      if (longest == null || t.length > longest.length) longest = t;
    }
    if (longest != null) {
      StringBuilder text = new StringBuilder();
      for (int i = 1; i + 2 < longest.length; i += 3) {
        text.append(text.length() == 0 ? "" : " ").append(longest[i]);
      }
      audio = RecognizeWav.pcmOf(Files.readAllBytes(audioDir.resolve(longest[0])));
      words = text.toString();
    }
    check(audio != null, "a test utterance of known words");
    if (audio == null) System.exit(1);
    String gmmPipeline = models.resolve("example_recognizer.txt").toString();
    String dnnPipeline = models.resolve("example_dnn_recognizer.txt").toString();

    ResourceManager rm = new ResourceManager();
    check(rm.initFromProto(Files.readAllBytes(defs.resolve("example_recognizer.bin")), dirs),
        "first init from bytes: the GMM models");
    PcmRecognizer gmm = new PcmRecognizer();
    check(gmm.initFromFile(rm, gmmPipeline) == 0, "GMM recognizer on the first manager");

    check(rm.initFromProto(Files.readAllBytes(defs.resolve("example_dnn_recognizer.bin")), dirs),
        "second init from bytes: the DNN models replace the GMM ones");
    PcmRecognizer dnn = new PcmRecognizer();
    check(dnn.initFromFile(rm, dnnPipeline) == 0, "DNN recognizer on the second manager");

    recognizes(gmm, "GMM recognizer after the second init");
    recognizes(dnn, "DNN recognizer");

    // Inits that fail keep the second manager: bytes that do not parse, and
    // a definition whose model files are not in the given directory.
    check(!rm.initFromProto(new byte[] {(byte) 0xff, (byte) 0xff, 1}, dirs), "unparsable bytes fail");
    Path empty = Files.createTempDirectory("rm_reinit");
    check(!rm.initFromProto(Files.readAllBytes(defs.resolve("example_recognizer.bin")),
            new String[] {empty.toString()}),
        "a definition whose models are missing fails");
    Files.delete(empty);
    PcmRecognizer later = new PcmRecognizer();
    check(later.initFromFile(rm, dnnPipeline) == 0, "DNN recognizer after the failed inits");
    recognizes(later, "DNN recognizer after the failed inits");
    PcmRecognizer noModels = new PcmRecognizer();
    check(noModels.initFromFile(rm, gmmPipeline) == 0, "GMM recognizer on the second manager");
    check(!session(noModels).startsWith(StatusCode.STATUS_SUCCESS.toString()),
        "its session fails: the second manager holds no acoustic model");
    noModels.delete();
    later.delete();

    // The manager goes first; the recognizers still hold their models.
    rm.delete();
    recognizes(gmm, "GMM recognizer after the manager's delete");
    dnn.delete();
    recognizes(gmm, "GMM recognizer after the DNN recognizer's delete");
    gmm.delete();

    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
