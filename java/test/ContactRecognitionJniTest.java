import com.zorbel.speech.context.AbstractContextCompiler;
import com.zorbel.speech.proto.Alignment.AlignmentProto;
import com.zorbel.speech.proto.speech.common.RecognitionContextOuterClass.RecognitionContext;
import com.zorbel.speech.proto.speech.common.RecognitionContextOuterClass.RequestContext;
import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.Recognizer.Hypothesis;
import com.zorbel.speech.proto.vesko.Recognizer.RecognitionEvent;
import com.zorbel.speech.proto.vesko.Recognizer.StatusCode;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.stream.Stream;

/**
 * The contacts example through the Java entry points and the real library:
 * one recognizer runs sessions in a row, each with its own contact list in
 * the session's recognition context, over rendered audio of "bako" and a
 * name made of the example units. A session's names are spliced into the
 * graph at "$CONTACT" and recognized; a session without them, or with other
 * names, does not see them. Last, a context compiler writes the first list's
 * files and a definition without "Context" loads them in their place.
 * Arguments: the engine library and the contacts model directory.
 */
public class ContactRecognitionJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok)
      failures++;
  }


  static final List<String> FIRST_LIST = Arrays.asList("Kosa Nodi", "Kosa Mudi", "Lesa Runo");

  static RecognitionContext topContacts(List<String> names) {
    RequestContext.TopContactsContext.Builder contacts =
        RequestContext.TopContactsContext.newBuilder();
    for (String name : names)
      contacts.addTopContact(RequestContext.TopContact.newBuilder().setName(name));
    return RecognitionContext.newBuilder()
        .addRequestContext(RequestContext.newBuilder()
                               .setType(RequestContext.ContextType.TOP_CONTACTS)
                               .setTopContactsContext(contacts))
        .build();
  }

  static RecognitionContext contactClass(List<String> names) {
    RequestContext.DynamicClassContext.Builder dynamic =
        RequestContext.DynamicClassContext.newBuilder().setClassType(
            RequestContext.DynamicClassContext.DynamicClassType.CONTACT_NAME);
    for (String name : names)
      dynamic.addInstance(RequestContext.DynamicClassInstance.newBuilder().setValue(name));
    return RecognitionContext.newBuilder()
        .addRequestContext(RequestContext.newBuilder()
                               .setType(RequestContext.ContextType.DYNAMIC_CLASS)
                               .setDynamicClassContext(dynamic))
        .build();
  }

  /** Runs one session; the final hypothesis, or null after a failed check. */
  static Hypothesis run(PcmRecognizer r, String what, byte[] pcm, RecognitionContext context)
      throws Exception {
    r.reset(pcm);
    RecognizerSessionParams.Builder params =
        RecognizerSessionParams.newBuilder().setSampleRate(16000);
    if (context != null)
      params.setRecognitionContext(context);
    NativeRecognitionResult result =
        NativeRecognitionResult.parseFrom(r.run(params.build().toByteArray()));
    check(result.getStatus() == StatusCode.STATUS_SUCCESS,
        what + ": run status " + result.getStatus());
    List<RecognitionEvent> events;
    synchronized (r) {
      events = new ArrayList<>(r.events);
      check(r.parseErrors.isEmpty(), what + ": every recognition event parses " + r.parseErrors);
    }
    if (events.isEmpty()) {
      check(false, what + ": recognition events");
      return null;
    }
    RecognitionEvent last = events.get(events.size() - 1);
    check(last.getEventType() == RecognitionEvent.EventType.RECOGNITION_COMPLETED
            && last.getStatus() == StatusCode.STATUS_SUCCESS,
        what + ": the last event is RECOGNITION_COMPLETED with STATUS_SUCCESS");
    if (!last.hasResult() || last.getResult().getHypothesisCount() == 0) {
      check(false, what + ": the final event has a hypothesis");
      return null;
    }
    Hypothesis top = last.getResult().getHypothesis(0);
    System.out.println(what + ": \"" + top.getText() + "\"");
    return top;
  }

  /** The hypothesis has the text and its words, in time order, in the alignment. */
  static void expectText(String what, Hypothesis top, String text) {
    if (top == null)
      return;
    check(
        top.getText().equals(text), what + ": text \"" + top.getText() + "\" is \"" + text + "\"");
    List<String> words = new ArrayList<>();
    long previousEnd = 0;
    boolean ordered = true;
    for (AlignmentProto.Segment s : top.getWordAlign().getSegmentList()) {
      ordered &= s.getStart() >= previousEnd && s.getEnd() >= s.getStart();
      previousEnd = s.getEnd();
      if (s.getOlabel() != 0)
        words.add(s.getOlabelStr());
    }
    check(ordered && String.join(" ", words).equals(text),
        what + ": the words " + words + " in time order in the alignment");
  }

  static void expectNoWord(String what, Hypothesis top, String word) {
    if (top == null)
      return;
    check(!Arrays.asList(top.getText().split(" ")).contains(word),
        what + ": no \"" + word + "\" in \"" + top.getText() + "\"");
  }

  static void write(Path path, String text) throws Exception {
    Files.writeString(path, text);
  }

  static class ContextCompiler extends AbstractContextCompiler {}

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    Path models = Path.of(args[1]);
    String[] dirs = {models.toString()};
    String pipeline = models.resolve("example_contacts_recognizer.txt").toString();
    byte[] kosaNodi = RecognizeWav.pcmOf(Files.readAllBytes(models.resolve("bako_kosa_nodi.wav")));
    byte[] lesaRuno = RecognizeWav.pcmOf(Files.readAllBytes(models.resolve("bako_lesa_runo.wav")));

    ResourceManager rm = new ResourceManager();
    check(rm.initFromFile(pipeline, dirs), "resource manager");
    PcmRecognizer r = new PcmRecognizer();
    check(r.initFromFile(rm, pipeline) == 0, "recognizer");
    if (failures == 0) {
      expectText("top contacts", run(r, "top contacts", kosaNodi, topContacts(FIRST_LIST)),
          "bako Kosa Nodi");
      expectText("contact class", run(r, "contact class", kosaNodi, contactClass(FIRST_LIST)),
          "bako Kosa Nodi");
      Hypothesis none = run(r, "no context", kosaNodi, null);
      for (String word : new String[] {"Kosa", "Nodi", "Mudi", "Lesa", "Runo"}) {
        expectNoWord("no context", none, word);
      }
      expectNoWord("other contacts",
          run(r, "other contacts", kosaNodi, topContacts(Arrays.asList("Mudi Saba"))), "Kosa");
      expectText("vocabulary words as a contact",
          run(r, "vocabulary words as a contact", lesaRuno, topContacts(FIRST_LIST)),
          "bako Lesa Runo");
    }
    r.delete();
    rm.delete();

    // Offline: the first list compiled to files, loaded without "Context".
    Path work = Files.createTempDirectory("contact_recognition");
    try {
      ContextCompiler compiler = new ContextCompiler();
      check(compiler.initFromFile(pipeline, dirs), "context compiler");
      check(compiler.compile(topContacts(FIRST_LIST).toByteArray(), work.toString(), ""),
          "the first list compiled to files");
      compiler.delete();
      check(Files.exists(work.resolve("CONTACT_NAME.fst"))
              && Files.exists(work.resolve("CONTACT_NAME.syms")),
          "class FST and word list written");
      String offline = models.resolve("example_contacts_offline.txt").toString();
      String[] offlineDirs = {work.toString(), models.toString()};
      ResourceManager offlineRm = new ResourceManager();
      check(offlineRm.initFromFile(offline, offlineDirs), "offline resource manager");
      PcmRecognizer offlineR = new PcmRecognizer();
      check(offlineR.initFromFile(offlineRm, offline) == 0, "offline recognizer");
      if (failures == 0) {
        expectText("offline", run(offlineR, "offline", kosaNodi, null), "bako Kosa Nodi");
      }
      offlineR.delete();
      offlineRm.delete();
    } finally {
      try (Stream<Path> files = Files.walk(work)) {
        files.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
      }
    }
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
