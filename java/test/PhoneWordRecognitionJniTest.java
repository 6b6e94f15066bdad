import com.zorbel.speech.proto.Alignment.AlignmentProto;
import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.Recognizer.Hypothesis;
import com.zorbel.speech.proto.vesko.Recognizer.RecognitionEvent;
import com.zorbel.speech.proto.vesko.Recognizer.StatusCode;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Recognizes the example words (example_words.wav) with the example LSTM
 * recognizer through the phone recognizer library, as 16-bit PCM, as 32-bit
 * float samples and as Opus packets. The recognizer is the example's
 * example_lstm_recognizer.txt with the phone library's "Decoder2Stream" as
 * its decoder, written by this test. Every session must end with status
 * SUCCESS and one RECOGNITION_COMPLETED event, last, whose top hypothesis is
 * the rendered words; float audio must give the word times of 16-bit audio
 * exactly, Opus audio within a few frames. Arguments: the test build of the
 * phone library (it adds the FST and HMM-list resources the example needs),
 * the example model directory and the directory of words.pcm and
 * words.opus (written by opus_test_audio from example_words.wav).
 */
public class PhoneWordRecognitionJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static final String WORDS = "bako lesa dimu runo bako";
  static final int RATE = 16000;
  static final int LINEAR16 = 0;
  static final int FLOAT32 = 1;
  static final int OPUS = 14;
  /** Opus audio may move a word boundary by this many 10 ms frames. */
  static final long OPUS_TOLERANCE_FRAMES = 5;


  /** The 16-bit samples as floats in [-1, 1), little-endian. */
  static byte[] floatsOf(byte[] pcm) {
    ByteBuffer in = ByteBuffer.wrap(pcm).order(ByteOrder.LITTLE_ENDIAN);
    ByteBuffer out = ByteBuffer.allocate(pcm.length * 2).order(ByteOrder.LITTLE_ENDIAN);
    while (in.remaining() >= 2) out.putFloat(in.getShort() / 32768.0f);
    return out.array();
  }

  /**
   * The session parameters of the phone library: type (field 1) and
   * sample_rate (field 2); the Java messages are the engine library's, whose
   * audio types stop before OPUS.
   */
  static byte[] sessionParams(int type) {
    ByteBuffer params = ByteBuffer.allocate(7).order(ByteOrder.LITTLE_ENDIAN);
    params.put((byte) 0x08).put((byte) type).put((byte) 0x15).putFloat(RATE);
    return params.array();
  }

  /** The word segments (non-zero output label) of the final hypothesis, or null after a failed check. */
  static List<AlignmentProto.Segment> recognize(PcmRecognizer r, byte[] audio, int type, String what)
      throws Exception {
    r.reset(audio);
    NativeRecognitionResult result = NativeRecognitionResult.parseFrom(r.run(sessionParams(type)));
    check(result.getStatus() == StatusCode.STATUS_SUCCESS, what + ": run status " + result.getStatus());
    List<RecognitionEvent> events;
    synchronized (r) {
      events = new ArrayList<>(r.events);
      check(r.parseErrors.isEmpty(), what + ": every recognition event parses " + r.parseErrors);
    }
    long completed = events.stream()
        .filter(e -> e.getEventType() == RecognitionEvent.EventType.RECOGNITION_COMPLETED).count();
    check(completed == 1, what + ": one RECOGNITION_COMPLETED event (" + completed + ")");
    RecognitionEvent last = events.isEmpty() ? null : events.get(events.size() - 1);
    if (last == null || last.getEventType() != RecognitionEvent.EventType.RECOGNITION_COMPLETED
        || last.getStatus() != StatusCode.STATUS_SUCCESS || !last.hasResult()
        || last.getResult().getHypothesisCount() == 0) {
      check(false, what + ": the last event is a successful RECOGNITION_COMPLETED with a hypothesis");
      return null;
    }
    Hypothesis top = last.getResult().getHypothesis(0);
    check(top.getText().equals(WORDS), what + ": text \"" + top.getText() + "\" is \"" + WORDS + "\"");
    List<AlignmentProto.Segment> words = new ArrayList<>();
    for (AlignmentProto.Segment s : top.getWordAlign().getSegmentList()) {
      if (s.getOlabel() != 0) words.add(s);
    }
    StringBuilder aligned = new StringBuilder();
    for (AlignmentProto.Segment s : words) {
      aligned.append(' ').append(s.getOlabelStr()).append(' ').append(s.getStart()).append('-')
          .append(s.getEnd());
    }
    System.out.println(what + ": aligned" + aligned);
    check(words.size() == WORDS.split(" ").length, what + ": " + words.size() + " aligned words");
    return words;
  }

  /** Same words with start and end frames within tolerance of each other. */
  static boolean sameWords(List<AlignmentProto.Segment> a, List<AlignmentProto.Segment> b,
      long tolerance) {
    if (a == null || b == null || a.size() != b.size()) return false;
    for (int i = 0; i < a.size(); ++i) {
      if (!a.get(i).getOlabelStr().equals(b.get(i).getOlabelStr())
          || Math.abs(a.get(i).getStart() - b.get(i).getStart()) > tolerance
          || Math.abs(a.get(i).getEnd() - b.get(i).getEnd()) > tolerance) {
        return false;
      }
    }
    return true;
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    Path models = Path.of(args[1]);
    Path audioDir = Path.of(args[2]);
    byte[] pcm = Files.readAllBytes(audioDir.resolve("words.pcm"));
    byte[] opus = Files.readAllBytes(audioDir.resolve("words.opus"));
    check(Arrays.equals(pcm, RecognizeWav.pcmOf(Files.readAllBytes(models.resolve("example_words.wav")))),
        "words.pcm holds the samples of example_words.wav (" + pcm.length + " bytes)");
    check(opus.length > 0 && opus.length < pcm.length / 4, "Opus audio (" + opus.length + " bytes)");

    // The example LSTM recognizer with the phone library's decoder stream.
    String engine = Files.readString(models.resolve("example_lstm_recognizer.txt"));
    String decoder = "classname: \"Decoder\"";
    check(engine.indexOf(decoder) >= 0 && engine.indexOf(decoder) == engine.lastIndexOf(decoder),
        "the example LSTM recognizer has one \"Decoder\" stream");
    Path dir = Files.createTempDirectory("phone_words");
    Path pipeline = dir.resolve("phone_lstm_recognizer.txt");
    Files.writeString(pipeline, engine.replace(decoder, "classname: \"Decoder2Stream\""));

    ResourceManager rm = new ResourceManager();
    PcmRecognizer r = new PcmRecognizer();
    boolean loaded = rm.initFromFile(pipeline.toString(), new String[] {models.toString()});
    check(loaded, "resource manager");
    if (loaded) {
      check(r.initFromFile(rm, pipeline.toString()) == 0, "recognizer");
    }
    if (failures == 0) {
      List<AlignmentProto.Segment> linear = recognize(r, pcm, LINEAR16, "16-bit");
      List<AlignmentProto.Segment> floats = recognize(r, floatsOf(pcm), FLOAT32, "float");
      check(sameWords(linear, floats, 0), "float: the words and word times of 16-bit audio");
      List<AlignmentProto.Segment> packets = recognize(r, opus, OPUS, "Opus");
      check(sameWords(linear, packets, OPUS_TOLERANCE_FRAMES),
          "Opus: the words of 16-bit audio, times within " + OPUS_TOLERANCE_FRAMES + " frames");
    }
    r.delete();
    rm.delete();
    pipeline.toFile().delete();
    dir.toFile().delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
