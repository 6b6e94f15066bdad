import com.zorbel.speech.proto.Alignment.AlignmentProto;
import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.Recognizer.Hypothesis;
import com.zorbel.speech.proto.vesko.Recognizer.RecognitionEvent;
import com.zorbel.speech.proto.vesko.Recognizer.StatusCode;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * Recognizes the rendered test utterances of the example words through the
 * Java entry points and the real library: the example recognizer pipeline,
 * loaded once by one resource manager, runs one session per utterance on one
 * recognizer. Every session must end with status SUCCESS and exactly one
 * RECOGNITION_COMPLETED event, last, whose top hypothesis has the rendered
 * words as its text and a word alignment whose words, labels and times match
 * the rendering. Utterances with an unknown sound must still give the words
 * around it. Arguments: the engine library, the example model directory, the
 * test audio directory (test_utterances.txt and the WAV files), and
 * optionally the recognizer definition's file name in the model directory
 * (default example_recognizer.txt).
 */
public class WordRecognitionJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  /** Aligned word starts may differ from the rendered ones by this much. */
  static final double START_TOLERANCE_SECONDS = 0.1;

  /** One script item of a test utterance, with its rendered times. */
  static final class Item {
    final String word;  // "<unknown>" for the unknown sound
    final double start;
    final double end;

    Item(String word, double start, double end) {
      this.word = word;
      this.start = start;
      this.end = end;
    }

    boolean unknown() {
      return word.equals("<unknown>");
    }
  }

  static final class Utterance {
    final String file;
    final List<Item> items = new ArrayList<>();

    Utterance(String line) {
      String[] t = line.trim().split("\\s+");
      file = t[0];
      for (int i = 1; i + 2 < t.length; i += 3) {
        items.add(new Item(t[i], Double.parseDouble(t[i + 1]), Double.parseDouble(t[i + 2])));
      }
    }

    boolean hasUnknown() {
      return items.stream().anyMatch(Item::unknown);
    }
  }


  /** The word symbol table: label of each word. */
  static Map<String, Long> readSymbols(Path file) throws Exception {
    Map<String, Long> labels = new HashMap<>();
    for (String line : Files.readAllLines(file, StandardCharsets.UTF_8)) {
      String[] t = line.trim().split("\\s+");
      if (t.length == 2) labels.put(t[0], Long.parseLong(t[1]));
    }
    return labels;
  }

  /** The word segments (non-zero output label) of an alignment. */
  static List<AlignmentProto.Segment> wordSegments(AlignmentProto align) {
    List<AlignmentProto.Segment> words = new ArrayList<>();
    for (AlignmentProto.Segment s : align.getSegmentList()) {
      if (s.getOlabel() != 0) words.add(s);
    }
    return words;
  }

  /**
   * Checks an aligned word against its rendering: same word, its label in
   * the symbol table, a start near the rendered start and the rendered
   * word's centre inside the aligned span.
   */
  static void checkWord(String what, AlignmentProto.Segment s, double frame, Item item,
      Map<String, Long> labels) {
    double start = s.getStart() * frame;
    double end = s.getEnd() * frame;
    double centre = (item.start + item.end) / 2;
    check(s.getOlabelStr().equals(item.word) && labels.get(item.word) != null
            && s.getOlabel() == labels.get(item.word),
        what + ": " + s.getOlabelStr() + " (label " + s.getOlabel() + ") is " + item.word);
    check(Math.abs(start - item.start) <= START_TOLERANCE_SECONDS && start <= centre && centre <= end,
        String.format("%s: %s aligned %.2f-%.2f s, rendered %.3f-%.3f s", what, item.word, start, end,
            item.start, item.end));
  }

  static void recognize(PcmRecognizer r, Path audioDir, Utterance u, Map<String, Long> labels)
      throws Exception {
    String what = u.file;
    r.reset(RecognizeWav.pcmOf(Files.readAllBytes(audioDir.resolve(u.file))));
    byte[] params = RecognizerSessionParams.newBuilder().setSampleRate(16000).build().toByteArray();
    NativeRecognitionResult result = NativeRecognitionResult.parseFrom(r.run(params));
    check(result.getStatus() == StatusCode.STATUS_SUCCESS, what + ": run status " + result.getStatus());
    List<RecognitionEvent> events;
    synchronized (r) {
      events = new ArrayList<>(r.events);
      check(r.parseErrors.isEmpty(), what + ": every recognition event parses fully " + r.parseErrors);
    }
    long completed = events.stream()
        .filter(e -> e.getEventType() == RecognitionEvent.EventType.RECOGNITION_COMPLETED).count();
    check(completed == 1, what + ": one RECOGNITION_COMPLETED event (" + completed + ")");
    if (events.isEmpty()) return;
    RecognitionEvent last = events.get(events.size() - 1);
    check(last.getEventType() == RecognitionEvent.EventType.RECOGNITION_COMPLETED
            && last.getStatus() == StatusCode.STATUS_SUCCESS,
        what + ": the last event is RECOGNITION_COMPLETED with STATUS_SUCCESS (" + last.getEventType()
            + ", " + last.getStatus() + ")");
    if (!last.hasResult() || last.getResult().getHypothesisCount() == 0) {
      check(false, what + ": the final event has a hypothesis");
      return;
    }
    Hypothesis top = last.getResult().getHypothesis(0);
    AlignmentProto align = top.getWordAlign();
    double frame = align.getFrameDuration();
    check(top.hasWordAlign() && Math.abs(frame - 0.01) < 1e-6,
        what + ": word alignment with 10 ms frames (" + frame + ")");
    List<AlignmentProto.Segment> words = wordSegments(align);
    long previousEnd = 0;
    boolean ordered = true;
    for (AlignmentProto.Segment s : align.getSegmentList()) {
      ordered &= s.getStart() >= previousEnd
          && (s.getOlabel() == 0 ? s.getEnd() >= s.getStart() : s.getEnd() > s.getStart());
      previousEnd = s.getEnd();
    }
    check(ordered, what + ": alignment segments in time order, words not empty");

    if (!u.hasUnknown()) {
      StringBuilder expected = new StringBuilder();
      for (Item i : u.items) expected.append(expected.length() == 0 ? "" : " ").append(i.word);
      check(top.getText().equals(expected.toString()),
          what + ": text \"" + top.getText() + "\" is \"" + expected + "\"");
      check(words.size() == u.items.size(),
          what + ": " + words.size() + " aligned words, " + u.items.size() + " rendered");
      for (int i = 0; i < words.size() && i < u.items.size(); ++i) {
        checkWord(what + " word " + i, words.get(i), frame, u.items.get(i), labels);
      }
    } else {
      // The words before and after the unknown sound are found; the sound
      // itself may come out as any word or none.
      check(!words.isEmpty(), what + ": some words (\"" + top.getText() + "\")");
      if (words.isEmpty()) return;
      Item first = u.items.get(0);
      Item lastItem = u.items.get(u.items.size() - 1);
      checkWord(what + " first word", words.get(0), frame, first, labels);
      checkWord(what + " last word", words.get(words.size() - 1), frame, lastItem, labels);
    }
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    Path models = Path.of(args[1]);
    Path audio = Path.of(args[2]);
    Map<String, Long> labels = readSymbols(models.resolve("example_words.txt"));
    // The recognizer definition in the model directory; by default the GMM one.
    String definition = args.length > 3 ? args[3] : "example_recognizer.txt";
    String pipeline = models.resolve(definition).toString();

    ResourceManager rm = new ResourceManager();
    check(rm.initFromFile(pipeline, new String[] {models.toString()}), "resource manager");
    PcmRecognizer r = new PcmRecognizer();
    check(r.initFromFile(rm, pipeline) == 0, "recognizer");
    List<String> lines = Files.readAllLines(audio.resolve("test_utterances.txt"), StandardCharsets.UTF_8);
    check(lines.size() == 7, "seven test utterances (" + lines.size() + ")");
    if (failures == 0) {
      for (String line : lines) {
        if (!line.isBlank()) recognize(r, audio, new Utterance(line), labels);
      }
    }
    r.delete();
    rm.delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
