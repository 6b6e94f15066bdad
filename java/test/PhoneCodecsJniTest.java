import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Streams the same audio (silence, a 1 kHz tone, silence) through the phone
 * recognizer library as 16-bit PCM, as 32-bit float samples and as Opus
 * packets, through decoder, framer, log energy, endpointer and endpointer
 * events: float audio must give exactly the events of 16-bit audio, Opus
 * audio the same events within a few frames; an audio type the library has
 * no decoder for fails the session. Arguments: the phone library and the
 * directory of the test audio (tone.pcm and tone.opus, written by
 * opus_test_audio).
 */
public class PhoneCodecsJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static final int RATE = 16000;
  static final int LINEAR16 = 0;
  static final int FLOAT32 = 1;
  static final int MP3 = 13;
  static final int OPUS = 14;
  /** Opus audio may move an event by this much (the codec's delay). */
  static final long OPUS_TOLERANCE_USEC = 30000;

  /** The 16-bit samples as floats in [-1, 1), little-endian. */
  static byte[] floatsOf(byte[] pcm) {
    ByteBuffer in = ByteBuffer.wrap(pcm).order(ByteOrder.LITTLE_ENDIAN);
    ByteBuffer out = ByteBuffer.allocate(pcm.length * 2).order(ByteOrder.LITTLE_ENDIAN);
    while (in.remaining() >= 2) out.putFloat(in.getShort() / 32768.0f);
    return out.array();
  }

  /** Session status and endpointer events of one session over audio of the given type. */
  static final class Session {
    int status = -1;
    List<EndpointerEventsJniTest.Event> events = new ArrayList<>();
  }

  static Session run(ResourceManager rm, String pipeline, byte[] audio, int type, String what) {
    Session s = new Session();
    EndpointerEventsJniTest.AudioRecognizer r = new EndpointerEventsJniTest.AudioRecognizer(audio);
    check(r.initFromFile(rm, pipeline) == 0, what + ": recognizer");
    // RecognizerSessionParams: type (field 1, enum) and sample_rate (field 2, float).
    ByteBuffer params = ByteBuffer.allocate(7).order(ByteOrder.LITTLE_ENDIAN);
    params.put((byte) 0x08).put((byte) type).put((byte) 0x15).putFloat(RATE);
    byte[] result = r.run(params.array());
    // NativeRecognitionResult: status is field 1 (varint), 0 when absent.
    s.status = result != null && result.length >= 2 && result[0] == 0x08 ? result[1] : 0;
    s.events = new ArrayList<>(r.events);
    r.delete();
    System.out.println(what + ": status " + s.status + ", " + s.events);
    return s;
  }

  static boolean sameEvents(List<EndpointerEventsJniTest.Event> a, List<EndpointerEventsJniTest.Event> b,
      long tolerance) {
    if (a.size() != b.size()) return false;
    for (int i = 0; i < a.size(); ++i) {
      if (a.get(i).type != b.get(i).type || Math.abs(a.get(i).time - b.get(i).time) > tolerance
          || (a.get(i).detected < 0) != (b.get(i).detected < 0)
          || Math.abs(a.get(i).detected - b.get(i).detected) > tolerance) {
        return false;
      }
    }
    return true;
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    Path audioDir = Path.of(args[1]);
    byte[] pcm = Files.readAllBytes(audioDir.resolve("tone.pcm"));
    byte[] opus = Files.readAllBytes(audioDir.resolve("tone.opus"));
    check(pcm.length == 2 * 3 * RATE, "three seconds of 16-bit audio (" + pcm.length + " bytes)");
    check(opus.length > 0 && opus.length < pcm.length / 4, "Opus audio (" + opus.length + " bytes)");

    Path dir = Files.createTempDirectory("phone_codecs");
    Path file = dir.resolve("pipeline.txt");
    Files.write(file, EndpointerEventsJniTest.pipeline("type: THRESHOLD ep_decision_threshold: 1.8")
        .getBytes(StandardCharsets.UTF_8));
    ResourceManager rm = new ResourceManager();
    check(rm.initFromFile(file.toString(), new String[] {dir.toString()}), "resource manager");

    Session linear = run(rm, file.toString(), pcm, LINEAR16, "16-bit");
    check(linear.status == 0 && linear.events.size() == 3
            && linear.events.get(0).type == 0 && linear.events.get(1).type == 1,
        "16-bit: start and end of speech, end of audio");
    Session floats = run(rm, file.toString(), floatsOf(pcm), FLOAT32, "float");
    check(floats.status == 0 && sameEvents(linear.events, floats.events, 0),
        "float: the events of 16-bit audio");
    Session packets = run(rm, file.toString(), opus, OPUS, "Opus");
    check(packets.status == 0 && sameEvents(linear.events, packets.events, OPUS_TOLERANCE_USEC),
        "Opus: the events of 16-bit audio within " + OPUS_TOLERANCE_USEC / 1000 + " ms");
    Session unavailable = run(rm, file.toString(), pcm, MP3, "MP3");
    check(unavailable.status != 0, "MP3: the session fails (status " + unavailable.status + ")");

    rm.delete();
    file.toFile().delete();
    dir.toFile().delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
