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
 * are none, and the recognized words are the same. Arguments: the test build
 * of the phone library and the directory of the files.
 */
public class PhoneDecoderStreamJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static String pipeline(boolean ignoreFlush) {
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
    rm.delete();
    resources.toFile().delete();
    work.toFile().delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
