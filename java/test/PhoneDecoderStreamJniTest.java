import com.zorbel.speech.recognizer.AbstractRecognizer;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * A recognition through the phone recognizer library's decoder stream
 * ("Decoder2Stream") with flush signals: each 4-byte audio chunk becomes one
 * frame whose two values are the costs of "yes" and "no" in the word loop of
 * yes_no_files_writer, and each 2-byte chunk a flush signal without the
 * end-of-segment flag (the test library's TestCostFlushStream). Partial
 * results come only from flushes here; with ignore_flush_signal set there
 * are none, and the recognized words are the same. The session fields
 * output_partial_alignments (44) and output_nonspeech_hypothesis_if_no_results
 * (46) put word alignments into the partial results and an empty result into
 * a completion without one. Arguments: the test build of the phone library
 * and the directory of the files.
 */
public class PhoneDecoderStreamJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static String pipeline(boolean ignoreFlush) {
    return pipeline(ignoreFlush, "");
  }

  /** With `oldSearch` as the text of the decoder's older search options. */
  static String pipeline(boolean ignoreFlush, String oldSearch) {
    return "resource { name: \"graph\" classname: \"StdFst\""
        + " params { [vesko.FstParams.id] { filename: \"yes_no_graph.fst\" } } }\n"
        + "resource { name: \"words\" classname: \"SymbolTable\""
        + " params { [vesko.SymbolTableParams.id] { filename: \"yes_no_words.txt\" } } }\n"
        + "resource { name: \"hmm_list\" classname: \"HmmList\""
        + " params { [vesko.HmmListParams.id] { binary_filename: \"yes_no_hmm_list.bin\" } } }\n"
        + "session_resource { name: \"score_cache\" classname: \"PassThroughScoreCache\""
        + " params { [vesko.PassThroughScoreCacheParams.id] { } } }\n"
        + "stream { name: \"input\" classname: \"CopyStream\" }\n"
        + "stream { name: \"costs\" classname: \"TestCostFlushStream\" }\n"
        + "stream { name: \"decoder\" classname: \"Decoder2Stream\""
        + " params { [vesko.DecoderParams.id] {"
        + " score_cache_ref: \"score_cache\" symbol_table_ref: \"words\""
        + " partial_interval_ms: 100000 ignore_flush_signal: " + ignoreFlush
        + (oldSearch.isEmpty() ? "" : " fst_search_params { " + oldSearch + " }")
        + " [vesko.FstDecoderParams.id] { decoder_fst_ref: \"graph\" hmm_list_ref: \"hmm_list\""
        + " search_params { } } } } }\n"
        + "connect { from: \"input\" to: \"costs\" }\n"
        + "connect { from: \"costs\" to: \"decoder\" }\n";
  }


  /** Hands out the scripted chunks, one per read. */
  static class CostRecognizer extends AbstractRecognizer {
    final List<byte[]> chunks = new ArrayList<>();
    int next = 0;
    final List<RecognitionEventWire.Event> events = new ArrayList<>();
    final List<byte[]> raw = new ArrayList<>();

    /** Frames of (yes, no) costs: "no" cheap first, then "yes"; a flush every 10 frames. */
    void script() {
      chunks.clear();
      next = 0;
      for (int k = 0; k < 60; ++k) {
        int yes = k < 30 ? 10 : 0;
        int no = k < 30 ? 0 : 10;
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (int cost : new int[] {yes, no}) {
          out.write(cost & 0xff);
          out.write((cost >> 8) & 0xff);
        }
        chunks.add(out.toByteArray());
        if (k % 10 == 9) chunks.add(new byte[2]);
      }
      synchronized (this) {
        events.clear();
        raw.clear();
      }
    }

    /** No audio at all. */
    void silence() {
      chunks.clear();
      next = 0;
      synchronized (this) {
        events.clear();
        raw.clear();
      }
    }

    @Override
    protected int read(byte[] buffer) {
      if (next >= chunks.size()) return 0;
      byte[] chunk = chunks.get(next++);
      System.arraycopy(chunk, 0, buffer, 0, chunk.length);
      return chunk.length;
    }

    @Override
    protected synchronized void handleRecognitionEvent(byte[] event) {
      events.add(RecognitionEventWire.parse(event));
      raw.add(event);
    }

    @Override
    protected void handleEndpointerEvent(byte[] event) {}

    @Override
    protected void handleAudioLevelEvent(byte[] event) {}

    @Override
    protected void handleHotwordEvent(byte[] event) {}
  }

  static void session(ResourceManager rm, Path dir, boolean ignoreFlush) throws Exception {
    String name = ignoreFlush ? "flushes ignored" : "flushes honoured";
    Path file = dir.resolve("pipeline_" + ignoreFlush + ".txt");
    Files.write(file, pipeline(ignoreFlush).getBytes(StandardCharsets.UTF_8));
    CostRecognizer r = new CostRecognizer();
    check(r.initFromFile(rm, file.toString()) == 0, name + ": recognizer");
    r.script();
    byte[] result = r.run(new byte[0]);
    check(result != null && (result.length < 2 || result[0] != 0x08 || result[1] == 0),
        name + ": session ends with status 0");
    List<RecognitionEventWire.Event> events;
    synchronized (r) {
      events = new ArrayList<>(r.events);
    }
    System.out.println(name + ": " + events);
    int partials = 0;
    for (RecognitionEventWire.Event e : events) {
      if (e.type == 0 && e.partial != null) partials++;
    }
    if (ignoreFlush) {
      check(partials == 0, name + ": no partial results (" + partials + ")");
    } else {
      // Six flushes; the partial text changes at two of them.
      check(partials == 2, name + ": a partial result at each flush that changes it ("
          + partials + ")");
    }
    RecognitionEventWire.Event last = events.isEmpty() ? null : events.get(events.size() - 1);
    check(last != null && last.type == 1 && last.status == 0,
        name + ": RECOGNITION_COMPLETED with status SUCCESS comes last");
    check(last != null && "no yes".equals(last.result),
        name + ": hypothesis \"no yes\" (got " + (last == null ? null : last.result) + ")");
    r.delete();
    file.toFile().delete();
  }

  /** The length-delimited fields `number` of a message. */
  static List<byte[]> messages(byte[] bytes, int number) {
    List<byte[]> out = new ArrayList<>();
    for (Object[] f : RecognitionEventWire.fields(bytes)) {
      if ((int) f[0] == number && f[1] instanceof byte[]) out.add((byte[]) f[1]);
    }
    return out;
  }

  /** The varint field `number` of a message, or null. */
  static Long varint(byte[] bytes, int number) {
    for (Object[] f : RecognitionEventWire.fields(bytes)) {
      if ((int) f[0] == number && f[1] instanceof Long) return (Long) f[1];
    }
    return null;
  }

  /** The events of a session with the given session parameters. */
  static List<byte[]> run(ResourceManager rm, Path dir, byte[] sessionParams, boolean audio,
      String name) throws Exception {
    Path file = dir.resolve("pipeline_fields.txt");
    Files.write(file, pipeline(false, "max_arcs: 5000 word_pen: 0")
        .getBytes(StandardCharsets.UTF_8));
    CostRecognizer r = new CostRecognizer();
    check(r.initFromFile(rm, file.toString()) == 0, name + ": recognizer");
    if (audio) {
      r.script();
    } else {
      r.silence();
    }
    byte[] result = r.run(sessionParams);
    check(result != null && (result.length < 2 || result[0] != 0x08 || result[1] == 0),
        name + ": session ends with status 0");
    // The session's log (field 2) carries the decoder's search values:
    // decoder_max_arcs is field 10.
    List<byte[]> logs = result == null ? new ArrayList<>() : messages(result, 2);
    Long maxArcs = logs.size() == 1 ? varint(logs.get(0), 10) : null;
    check(maxArcs != null && maxArcs == 5000,
        name + ": the recognizer log has decoder_max_arcs 5000 (" + maxArcs + ")");
    List<byte[]> events;
    synchronized (r) {
      events = new ArrayList<>(r.raw);
    }
    r.delete();
    file.toFile().delete();
    return events;
  }

  static void sessionFields(ResourceManager rm, Path dir) throws Exception {
    // Field 44 (tag 0xe0 0x02) and field 46 (tag 0xf0 0x02), each true.
    byte[] alignments = {(byte) 0xe0, 0x02, 0x01};
    byte[] nonspeech = {(byte) 0xf0, 0x02, 0x01};
    for (boolean set : new boolean[] {false, true}) {
      String name = "output_partial_alignments " + set;
      int partials = 0;
      int aligned = 0;
      for (byte[] e : run(rm, dir, set ? alignments : new byte[0], true, name)) {
        for (byte[] partial : messages(e, 4)) {
          partials++;
          if (!messages(partial, 4).isEmpty()) aligned++;
        }
      }
      check(partials > 0 && aligned == (set ? partials : 0),
          name + ": word alignments in " + aligned + " of " + partials + " partial results");
    }
    for (boolean set : new boolean[] {false, true}) {
      String name = "output_nonspeech_hypothesis_if_no_results " + set;
      List<byte[]> events = run(rm, dir, set ? nonspeech : new byte[0], false, name);
      byte[] last = events.isEmpty() ? new byte[0] : events.get(events.size() - 1);
      Long type = varint(last, 1);
      check(type != null && type == 1, name + ": RECOGNITION_COMPLETED comes last");
      List<byte[]> results = messages(last, 3);
      if (!set) {
        check(results.isEmpty(), name + ": no result");
        continue;
      }
      check(results.size() == 1, name + ": a result");
      if (results.size() != 1) continue;
      byte[] result = results.get(0);
      Long start = varint(result, 1);
      Long end = varint(result, 2);
      check(start != null && start == 0 && end != null && end == 0,
          name + ": from 0 to the last input time, 0 without input");
      List<byte[]> hyps = messages(result, 3);
      check(hyps.size() == 2, name + ": two hypotheses (" + hyps.size() + ")");
      if (hyps.size() != 2) continue;
      check(messages(hyps.get(0), 1).size() == 1 && messages(hyps.get(0), 1).get(0).length == 0
              && messages(hyps.get(0), 12).isEmpty(),
          name + ": the first has an empty text");
      check(messages(hyps.get(1), 12).size() == 1 && messages(hyps.get(1), 12).get(0).length == 0
              && messages(hyps.get(1), 1).isEmpty(),
          name + ": the second has an empty prenorm text");
    }
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    String dir = args[1];
    Path work = Files.createTempDirectory("phone_decoder_stream");
    Path resources = work.resolve("resources.txt");
    Files.write(resources, pipeline(false).getBytes(StandardCharsets.UTF_8));
    ResourceManager rm = new ResourceManager();
    check(rm.initFromFile(resources.toString(), new String[] {dir}), "resource manager");
    session(rm, work, false);
    session(rm, work, true);
    sessionFields(rm, work);
    rm.delete();
    resources.toFile().delete();
    work.toFile().delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
