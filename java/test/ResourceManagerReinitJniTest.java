import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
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

/**
 * One resource manager initialised twice: first with the example GMM
 * recognizer's definition, then with the example DNN recognizer's, for each
 * mix of the two init calls (from a text file, from bytes). The second init
 * replaces the manager for recognizers initialised afterwards, while a
 * recognizer initialised before keeps recognizing with the first manager's
 * models (the DNN definition has no acoustic model, the GMM one no network,
 * so each recognizer can only work on its own manager). Later inits that
 * fail leave the second manager in place. Arguments: the engine library,
 * the example model directory, the test audio directory and the directory
 * of the serialized definitions.
 */
public class ResourceManagerReinitJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  /** One of the manager's two init calls. */
  abstract static class Init {
    final String name;

    Init(String name) {
      this.name = name;
    }

    /** Inits rm with the example definition of that base name. */
    abstract boolean load(ResourceManager rm, String definition, String[] dirs) throws Exception;

    /** Inits rm with each bad input of this call; the ones that succeeded. */
    abstract List<String> acceptedBadInputs(ResourceManager rm, String[] dirs);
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
    Path empty = Files.createTempDirectory("rm_reinit");
    Path junk = Files.writeString(empty.resolve("junk.txt"), "resource { name: ");

    Init fromFile = new Init("initFromFile") {
      boolean load(ResourceManager rm, String definition, String[] dirs) throws Exception {
        return rm.initFromFile(models.resolve(definition + ".txt").toString(), dirs);
      }

      List<String> acceptedBadInputs(ResourceManager rm, String[] dirs) {
        List<String> accepted = new ArrayList<>();
        if (rm.initFromFile(empty.resolve("none.txt").toString(), dirs)) {
          accepted.add("a missing file");
        }
        if (rm.initFromFile(junk.toString(), dirs)) accepted.add("a file that does not parse");
        return accepted;
      }
    };
    Init fromProto = new Init("initFromProto") {
      boolean load(ResourceManager rm, String definition, String[] dirs) throws Exception {
        return rm.initFromProto(Files.readAllBytes(defs.resolve(definition + ".bin")), dirs);
      }

      List<String> acceptedBadInputs(ResourceManager rm, String[] dirs) {
        List<String> accepted = new ArrayList<>();
        if (rm.initFromProto(new byte[] {(byte) 0xff, (byte) 0xff, 1}, dirs)) {
          accepted.add("unparsable bytes");
        }
        return accepted;
      }
    };

    Init[][] mixes = {{fromProto, fromProto}, {fromFile, fromFile}, {fromFile, fromProto}};
    for (Init[] mix : mixes) {
      Init first = mix[0];
      Init second = mix[1];
      String road = first.name + " then " + second.name + ": ";
      ResourceManager rm = new ResourceManager();
      check(first.load(rm, "example_recognizer", dirs), road + "first init: the GMM models");
      PcmRecognizer gmm = new PcmRecognizer();
      check(gmm.initFromFile(rm, gmmPipeline) == 0, road + "GMM recognizer on the first manager");

      check(second.load(rm, "example_dnn_recognizer", dirs),
          road + "second init: the DNN models replace the GMM ones");
      PcmRecognizer dnn = new PcmRecognizer();
      check(dnn.initFromFile(rm, dnnPipeline) == 0, road + "DNN recognizer on the second manager");

      recognizes(gmm, road + "GMM recognizer after the second init");
      recognizes(dnn, road + "DNN recognizer");

      // Inits that fail keep the second manager: the call's own bad input,
      // and a definition whose model files are not in the given directory.
      List<String> accepted = second.acceptedBadInputs(rm, dirs);
      check(accepted.isEmpty(), road + "bad definitions fail; accepted: " + accepted);
      check(!second.load(rm, "example_recognizer", new String[] {empty.toString()}),
          road + "a definition whose models are missing fails");
      PcmRecognizer later = new PcmRecognizer();
      check(later.initFromFile(rm, dnnPipeline) == 0,
          road + "DNN recognizer after the failed inits");
      recognizes(later, road + "DNN recognizer after the failed inits");
      PcmRecognizer noModels = new PcmRecognizer();
      check(noModels.initFromFile(rm, gmmPipeline) == 0,
          road + "GMM recognizer on the second manager");
      check(!session(noModels).startsWith(StatusCode.STATUS_SUCCESS.toString()),
          road + "its session fails: the second manager holds no acoustic model");
      noModels.delete();
      later.delete();

      // The manager goes first; the recognizers still hold their models.
      rm.delete();
      recognizes(gmm, road + "GMM recognizer after the manager's delete");
      dnn.delete();
      recognizes(gmm, road + "GMM recognizer after the DNN recognizer's delete");
      gmm.delete();
    }
    Files.delete(junk);
    Files.delete(empty);

    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
