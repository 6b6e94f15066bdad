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
 * Runs the "Decoder" stream over scripted acoustic costs: each audio chunk
 * becomes one frame (the test library's TestCostFrameStream) whose two
 * values are the costs of "yes" and "no" in a word loop written by
 * yes_no_files_writer, and checks the recognition events that reach Java
 * through the recognizer's "decoder" output. Two sessions on one
 * recognizer. Arguments: the test library and the directory of the files.
 */
public class DecoderEventsJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static final String PIPELINE =
      "resource { name: \"graph\" classname: \"StdFst\""
      + " params { [vesko.FstParams.id] { filename: \"yes_no_graph.fst\" } } }\n"
      + "resource { name: \"words\" classname: \"SymbolTable\""
      + " params { [vesko.SymbolTableParams.id] { filename: \"yes_no_words.txt\" } } }\n"
      + "resource { name: \"hmm_list\" classname: \"HmmList\""
      + " params { [vesko.HmmListParams.id] { binary_filename: \"yes_no_hmm_list.bin\" } } }\n"
      + "session_resource { name: \"score_cache\" classname: \"PassThroughScoreCache\""
      + " params { [vesko.PassThroughScoreCacheParams.id] { } } }\n"
      + "stream { name: \"input\" classname: \"CopyStream\" }\n"
      + "stream { name: \"costs\" classname: \"TestCostFrameStream\" }\n"
      + "stream { name: \"decoder\" classname: \"Decoder\" params { [vesko.DecoderParams.id] {"
      + " score_cache_ref: \"score_cache\" symbol_table_ref: \"words\""
      + " [vesko.FstDecoderParams.id] { decoder_fst_ref: \"graph\" hmm_list_ref: \"hmm_list\""
      + " search_params { } } } } }\n"
      + "connect { from: \"input\" to: \"costs\" }\n"
      + "connect { from: \"costs\" to: \"decoder\" }\n";


  /** Hands out one 4-byte chunk (the costs of "yes" and "no") per read. */
  static class CostRecognizer extends AbstractRecognizer {
    byte[] costs = new byte[0];
    int pos = 0;
    final List<RecognitionEventWire.Event> events = new ArrayList<>();

    void script(int[][] frames) {
      ByteArrayOutputStream out = new ByteArrayOutputStream();
      for (int[] frame : frames) {
        for (int cost : frame) {
          out.write(cost & 0xff);
          out.write((cost >> 8) & 0xff);
        }
      }
      costs = out.toByteArray();
      pos = 0;
      synchronized (this) {
        events.clear();
      }
    }

    @Override
    protected int read(byte[] buffer) {
      int n = Math.min(4, costs.length - pos);
      System.arraycopy(costs, pos, buffer, 0, n);
      pos += n;
      return n;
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

  /** 30 frames where the first word is cheap, then 30 where the second is. */
  static int[][] costs(int firstYes, int firstNo) {
    int[][] frames = new int[60][];
    for (int k = 0; k < 60; ++k) {
      frames[k] = k < 30 ? new int[] {firstYes, firstNo} : new int[] {firstNo, firstYes};
    }
    return frames;
  }

  static void session(CostRecognizer r, String name, int[][] frames, String expected) {
    r.script(frames);
    byte[] result = r.run(new byte[0]);
    check(result != null && (result.length < 2 || result[0] != 0x08 || result[1] == 0),
        name + ": session ends with status 0");
    List<RecognitionEventWire.Event> events;
    synchronized (r) {
      events = new ArrayList<>(r.events);
    }
    System.out.println(name + ": " + events);
    int partials = 0;
    int completed = 0;
    for (RecognitionEventWire.Event e : events) {
      if (e.type == 0 && e.partial != null) partials++;
      if (e.type == 1) completed++;
    }
    check(partials > 0, name + ": partial results arrive (" + partials + ")");
    check(completed == 1, name + ": exactly one RECOGNITION_COMPLETED (" + completed + ")");
    RecognitionEventWire.Event last = events.isEmpty() ? null : events.get(events.size() - 1);
    check(last != null && last.type == 1, name + ": RECOGNITION_COMPLETED comes last");
    check(last != null && last.status == 0, name + ": with status SUCCESS");
    check(last != null && expected.equals(last.result),
        name + ": hypothesis \"" + expected + "\" (got " + (last == null ? null : last.result) + ")");
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    String dir = args[1];
    Path work = Files.createTempDirectory("decoder_events");
    Path file = work.resolve("pipeline.txt");
    Files.write(file, PIPELINE.getBytes(StandardCharsets.UTF_8));

    ResourceManager rm = new ResourceManager();
    check(rm.initFromFile(file.toString(), new String[] {dir}), "resource manager");
    CostRecognizer r = new CostRecognizer();
    check(r.initFromFile(rm, file.toString()) == 0, "recognizer");
    // Costs are (yes, no): "no" cheap first, then "yes"; then the opposite.
    session(r, "first session", costs(10, 0), "no yes");
    session(r, "second session", costs(0, 10), "yes no");
    r.delete();
    rm.delete();

    file.toFile().delete();
    work.toFile().delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
