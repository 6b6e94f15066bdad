import com.zorbel.speech.recognizer.AbstractRecognizer;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * What tells the two speech libraries apart at their Java entry points:
 * session parameters with the intended-query record (field 47) run a
 * session, and a pipeline naming "AudioEventStream", which only the speech
 * engine library registers, initialises in the engine library and fails in
 * the phone recognizer library. Arguments: the library, and "engine" or
 * "phone" for the one it is. One library per process, so one run per JVM.
 */
public class PhoneRecognizerJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static final int RATE = 16000;

  static class SilenceRecognizer extends AbstractRecognizer {
    int left = 2 * RATE / 2;  // half a second of 16-bit silence

    @Override
    protected int read(byte[] buffer) {
      int n = Math.min(Math.min(buffer.length, 640), left);
      java.util.Arrays.fill(buffer, 0, n, (byte) 0);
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

  static final String SHARED_PIPELINE =
      "stream { name: \"input\" classname: \"AudioDecoderStream\" }\n"
      + "stream { name: \"framer\" classname: \"Framer\" }\n"
      + "stream { name: \"energy\" classname: \"Energy\" params { [vesko.EnergyParams.id] {} } }\n"
      + "stream { name: \"endpointer\" classname: \"EndpointerStream\" params { [vesko.EndpointerParams.id] { "
      + "type: THRESHOLD ep_decision_threshold: 1.0 } } }\n"
      + "stream { name: \"endpointer_events\" classname: \"EndpointerEventStream\" }\n"
      + "connect { from: \"input\" to: \"framer\" }\n"
      + "connect { from: \"framer\" to: \"energy\" }\n"
      + "connect { from: \"energy\" to: \"endpointer\" }\n"
      + "connect { from: \"endpointer\" to: \"endpointer_events\" }\n";

  static final String AUDIO_EVENT_PIPELINE =
      "stream { name: \"input\" classname: \"AudioDecoderStream\" }\n"
      + "stream { name: \"audio_events\" classname: \"AudioEventStream\" }\n"
      + "connect { from: \"input\" to: \"audio_events\" }\n";

  /** Initialises a recognizer over the pipeline; 0 when it initialised. */
  static int init(Path dir, String name, String pipeline, SilenceRecognizer r, ResourceManager rm)
      throws Exception {
    Path file = dir.resolve(name);
    Files.write(file, pipeline.getBytes(StandardCharsets.UTF_8));
    String[] dirs = {dir.toString()};
    check(rm.initFromFile(file.toString(), dirs), name + ": resource manager");
    return r.initFromFile(rm, file.toString());
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    boolean phone = args[1].equals("phone");
    Path dir = Files.createTempDirectory("phone_recognizer");

    // Session parameters: sample_rate (2, float), then field 47 holding the
    // intended-query record with is_sor_vex_query (1) and
    // force_disable_sor_vex_reopen (6) set.
    ByteBuffer params = ByteBuffer.allocate(12).order(ByteOrder.LITTLE_ENDIAN);
    params.put((byte) 0x15).putFloat(RATE);
    params.put((byte) 0xfa).put((byte) 0x02).put((byte) 4);
    params.put((byte) 0x08).put((byte) 1).put((byte) 0x30).put((byte) 1);
    {
      ResourceManager rm = new ResourceManager();
      SilenceRecognizer r = new SilenceRecognizer();
      check(init(dir, "shared.txt", SHARED_PIPELINE, r, rm) == 0, "shared classes initialise");
      byte[] result = r.run(params.array());
      check(result != null && (result.length < 2 || result[0] != 0x08 || result[1] == 0),
          "session with field 47 ends with status 0");
      r.delete();
      rm.delete();
    }
    {
      ResourceManager rm = new ResourceManager();
      SilenceRecognizer r = new SilenceRecognizer();
      check(init(dir, "audio_events.txt", AUDIO_EVENT_PIPELINE, r, rm) == 0, "audio_events.txt: recognizer");
      // The pipeline's streams are created when the session starts.
      byte[] result = r.run(params.array());
      boolean ok = result != null && (result.length < 2 || result[0] != 0x08 || result[1] == 0);
      if (phone) {
        check(result != null && !ok, "AudioEventStream is not in the phone library");
      } else {
        check(ok, "AudioEventStream initialises in the engine library");
      }
      r.delete();
      rm.delete();
    }

    for (File f : dir.toFile().listFiles()) f.delete();
    dir.toFile().delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
