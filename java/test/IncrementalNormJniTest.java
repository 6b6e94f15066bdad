import com.zorbel.speech.proto.Alignment.AlignmentProto;
import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.Recognizer.Hypothesis;
import com.zorbel.speech.proto.vesko.Recognizer.RecognitionEvent;
import com.zorbel.speech.proto.vesko.Recognizer.StatusCode;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

/**
 * The example recognizer with word lattices and the incremental
 * normalization stream (identity normalizer) after its decoder, through the
 * Java entry points and the real library, with a session asking for 3
 * hypotheses and alternates: over the rendered test utterances the final
 * result has 1 to 3 distinct hypotheses, each with a word alignment and a
 * normalized word alignment; the top text is the recognized words (the
 * rendered ones where the utterance has no unknown sound), and the top
 * hypothesis carries alternates where the lattice offers other words.
 * Arguments: the engine library, the example model directory, the test audio
 * directory, the directory of the incremental normalization pipeline.
 */
public class IncrementalNormJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }


  /** The words of an alignment: labelled segments that are not sentence markers. */
  static String words(AlignmentProto align) {
    StringBuilder text = new StringBuilder();
    for (var s : align.getSegmentList()) {
      String w = s.getOlabelStr();
      if (s.getOlabel() == 0 || w.isEmpty() || w.startsWith("<")) continue;
      text.append(text.length() == 0 ? "" : " ").append(w);
    }
    return text.toString();
  }

  /** Returns whether the top hypothesis had alternates. */
  static boolean recognize(PcmRecognizer r, Path audioFile, String rendered) throws Exception {
    String what = audioFile.getFileName().toString();
    r.reset(RecognizeWav.pcmOf(Files.readAllBytes(audioFile)));
    byte[] params = RecognizerSessionParams.newBuilder()
                        .setSampleRate(16000)
                        .setNumNbest(3)
                        .setEnableAlternates(true)
                        .build()
                        .toByteArray();
    NativeRecognitionResult result = NativeRecognitionResult.parseFrom(r.run(params));
    check(result.getStatus() == StatusCode.STATUS_SUCCESS, what + ": run status " + result.getStatus());
    List<RecognitionEvent> events;
    synchronized (r) {
      events = new ArrayList<>(r.events);
      check(r.parseErrors.isEmpty(), what + ": every recognition event parses fully " + r.parseErrors);
    }
    RecognitionEvent last = events.isEmpty() ? null : events.get(events.size() - 1);
    if (last == null || !last.hasResult() || last.getResult().getHypothesisCount() == 0) {
      check(false, what + ": the final event has a hypothesis");
      return false;
    }
    List<Hypothesis> hyps = last.getResult().getHypothesisList();
    check(hyps.size() <= 3, what + ": at most 3 hypotheses (" + hyps.size() + ")");
    Set<String> texts = new HashSet<>();
    for (Hypothesis h : hyps) {
      check(texts.add(h.getText()), what + ": distinct text \"" + h.getText() + "\"");
      check(h.getWordAlign().getSegmentCount() > 0 && h.getNormalizedWordAlign().getSegmentCount() > 0,
          what + ": \"" + h.getText() + "\" has word and normalized word alignments");
      check(h.getPrenormText().equals(h.getText()),
          what + ": identity normalization keeps \"" + h.getPrenormText() + "\"");
      check(words(h.getNormalizedWordAlign()).equals(h.getText()),
          what + ": normalized alignment words \"" + words(h.getNormalizedWordAlign()) + "\"");
    }
    Hypothesis top = hyps.get(0);
    String recognized = words(top.getWordAlign());
    check(!recognized.isEmpty() && top.getText().equals(recognized),
        what + ": top text \"" + top.getText() + "\" is the recognized words \"" + recognized + "\"");
    if (rendered != null) {
      check(top.getText().equals(rendered), what + ": top text is the rendered \"" + rendered + "\"");
    }
    check(top.hasAlternates(), what + ": the top hypothesis has an alternates message");
    for (int i = 1; i < hyps.size(); ++i) {
      check(!hyps.get(i).hasAlternates(), what + ": only the top hypothesis has alternates");
    }
    // Every alternate span lies inside the top hypothesis' words.
    int numWords = top.getText().isEmpty() ? 0 : top.getText().split(" ").length;
    boolean inside = true;
    for (var span : top.getAlternates().getSpanList()) {
      inside &= span.getStart() >= 0 && span.getStart() + span.getLength() <= numWords
          && span.getAlternatesCount() > 0;
    }
    check(inside, what + ": alternate spans inside the top words " + top.getAlternates());
    // The lattice offers other words when there are more hypotheses; then
    // alternates exist for some span.
    if (hyps.size() > 1) {
      check(top.getAlternates().getSpanCount() > 0,
          what + ": alternates where the lattice has other hypotheses");
    }
    return top.getAlternates().getSpanCount() > 0;
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    Path models = Path.of(args[1]);
    Path audio = Path.of(args[2]);
    Path normDir = Path.of(args[3]);
    String pipeline = normDir.resolve("incremental_norm_recognizer.txt").toString();

    ResourceManager rm = new ResourceManager();
    check(rm.initFromFile(pipeline, new String[] {normDir.toString(), models.toString()}),
        "resource manager");
    PcmRecognizer r = new PcmRecognizer();
    check(r.initFromFile(rm, pipeline) == 0, "recognizer");
    if (failures == 0) {
      int withAlternates = 0;
      for (String line : Files.readAllLines(audio.resolve("test_utterances.txt"), StandardCharsets.UTF_8)) {
        if (line.isBlank()) continue;
        String[] t = line.trim().split("\\s+");
        StringBuilder rendered = new StringBuilder();
        boolean unknown = false;
        for (int i = 1; i + 2 < t.length; i += 3) {
          unknown |= t[i].equals("<unknown>");
          rendered.append(rendered.length() == 0 ? "" : " ").append(t[i]);
        }
        if (recognize(r, audio.resolve(t[0]), unknown ? null : rendered.toString())) ++withAlternates;
      }
      check(withAlternates > 0, "some utterances have alternates (" + withAlternates + ")");
    }
    r.delete();
    rm.delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
