import com.zorbel.speech.grammar.AbstractGrammarCompiler;
import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.Recognizer.RecognitionEvent;
import com.zorbel.speech.proto.vesko.Recognizer.StatusCode;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.List;
import java.util.stream.Stream;

/**
 * The grammar compiler through its Java entry points and the real library:
 * compiles grammars over the example model set, writes the products, and
 * recognizes the example words through a recognizer over the written CLG.
 * Arguments: the engine library, the example model directory, a scratch
 * directory (emptied first).
 */
public class GrammarCompilerJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  /** The empty subclass an app writes; the natives stay private to the base. */
  static final class GrammarCompiler extends AbstractGrammarCompiler {}

  static byte[] bytes(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  static Path fresh(Path dir) throws Exception {
    if (Files.exists(dir)) {
      try (Stream<Path> walk = Files.walk(dir)) {
        walk.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
      }
    }
    Files.createDirectories(dir);
    return dir;
  }

  static boolean nonEmpty(Path file) throws Exception {
    return Files.isRegularFile(file) && Files.size(file) > 0;
  }

  /** Writes the CLG as grammar_recognizer.txt expects it, into dir. */
  static boolean writeClg(AbstractGrammarCompiler c, Path dir) {
    return c.writeClgFst(dir.resolve("grammar_clg.fst").toString(),
        dir.resolve("grammar_clg_words.syms").toString());
  }

  /**
   * Recognizes example_words.wav with grammar_recognizer.txt over the CLG in
   * clgDir; returns the final hypothesis text, or null after a failed check.
   */
  static String recognize(Path models, Path clgDir, String what) throws Exception {
    String pipeline = models.resolve("grammar_recognizer.txt").toString();
    ResourceManager rm = new ResourceManager();
    String text = null;
    PcmRecognizer r = new PcmRecognizer();
    if (!rm.initFromFile(pipeline, new String[] {clgDir.toString(), models.toString()})) {
      check(false, what + ": resource manager over the compiled grammar");
    } else if (r.initFromFile(rm, pipeline) != 0) {
      check(false, what + ": recognizer over the compiled grammar");
    } else {
      text = session(r, models, what);
    }
    r.delete();
    rm.delete();
    return text;
  }

  /**
   * One session of r over example_words.wav; the final hypothesis text, or
   * null after a failed check.
   */
  static String session(PcmRecognizer r, Path models, String what) throws Exception {
    r.reset(RecognizeWav.pcmOf(Files.readAllBytes(models.resolve("example_words.wav"))));
    byte[] params = RecognizerSessionParams.newBuilder().setSampleRate(16000).build().toByteArray();
    NativeRecognitionResult result = NativeRecognitionResult.parseFrom(r.run(params));
    check(result.getStatus() == StatusCode.STATUS_SUCCESS,
        what + ": run status " + result.getStatus());
    List<RecognitionEvent> events = r.copyEvents();
    check(r.copyParseErrors().isEmpty(), what + ": every recognition event parses");
    long completed = events.stream()
        .filter(e -> e.getEventType() == RecognitionEvent.EventType.RECOGNITION_COMPLETED)
        .count();
    check(completed == 1, what + ": one RECOGNITION_COMPLETED event (" + completed + ")");
    RecognitionEvent last = events.isEmpty() ? null : events.get(events.size() - 1);
    check(last != null && last.getEventType() == RecognitionEvent.EventType.RECOGNITION_COMPLETED
            && last.getStatus() == StatusCode.STATUS_SUCCESS,
        what + ": the last event is RECOGNITION_COMPLETED with STATUS_SUCCESS");
    if (last != null && last.hasResult() && last.getResult().getHypothesisCount() > 0) {
      return last.getResult().getHypothesis(0).getText();
    }
    check(false, what + ": the final event has a hypothesis");
    return null;
  }

  /**
   * Writes, as a binary vector FST over the standard arc, a one-state C that
   * reads label + offset and writes label for every phone of the phone table
   * but epsilon: a graph compiled over it names HMMs past the example list.
   */
  static void writeShiftedContext(Path phonesText, int offset, Path out) throws Exception {
    List<Integer> labels = new java.util.ArrayList<>();
    for (String line : Files.readAllLines(phonesText, StandardCharsets.UTF_8)) {
      String[] fields = line.trim().split("\\s+");
      if (fields.length == 2 && !fields[1].equals("0")) labels.add(Integer.parseInt(fields[1]));
    }
    java.nio.ByteBuffer b = java.nio.ByteBuffer.allocate(256 + 16 * labels.size())
        .order(java.nio.ByteOrder.LITTLE_ENDIAN);
    b.putInt(2125659606);  // the FST file magic
    for (String text : new String[] {"vector", "standard"}) {
      b.putInt(text.length());
      b.put(text.getBytes(StandardCharsets.US_ASCII));
    }
    b.putInt(2);  // version
    b.putInt(0);  // flags: no symbol tables
    b.putLong(0x3L);  // properties: expanded, mutable
    b.putLong(0);  // start
    b.putLong(1);  // states
    b.putLong(labels.size());  // arcs
    b.putFloat(0.0f);  // state 0 is final
    b.putLong(labels.size());
    for (int label : labels) {
      b.putInt(label + offset);
      b.putInt(label);
      b.putFloat(0.0f);
      b.putInt(0);
    }
    Files.write(out, java.util.Arrays.copyOf(b.array(), b.position()));
  }

  /**
   * A recognizer over the CLG in clgDir must refuse it without stopping the
   * JVM: at init, or with an error status from the run.
   */
  static void expectRefused(Path models, Path clgDir, String what) throws Exception {
    String pipeline = models.resolve("grammar_recognizer.txt").toString();
    ResourceManager rm = new ResourceManager();
    PcmRecognizer r = new PcmRecognizer();
    if (!rm.initFromFile(pipeline, new String[] {clgDir.toString(), models.toString()})) {
      check(false, what + ": resource manager over the graph");
    } else if (r.initFromFile(rm, pipeline) != 0) {
      check(true, what + ": the recognizer's init refuses the graph");
    } else {
      r.reset(RecognizeWav.pcmOf(Files.readAllBytes(models.resolve("example_words.wav"))));
      byte[] params = RecognizerSessionParams.newBuilder().setSampleRate(16000).build().toByteArray();
      NativeRecognitionResult result = NativeRecognitionResult.parseFrom(r.run(params));
      check(result.getStatus() != StatusCode.STATUS_SUCCESS,
          what + ": the session fails (" + result.getStatus() + ")");
    }
    r.delete();
    rm.delete();
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    Path models = Path.of(args[1]);
    Path work = fresh(Path.of(args[2]));
    String config = models.resolve("grammar_compiler.txt").toString();
    String[] dirs = new String[] {models.toString()};

    // A never-initialized compiler is deleted quietly, and a second delete
    // (of handle 0) is harmless.
    GrammarCompiler unused = new GrammarCompiler();
    unused.delete();
    unused.delete();
    check(!unused.compile(bytes("public $root = bako;")), "compile after delete fails");

    // Init from the text file and from the same definition as bytes; a
    // second init and bytes that are no pipeline definition are refused.
    GrammarCompiler c = new GrammarCompiler();
    check(c.initFromFile(config, dirs), "init from " + config);
    check(!c.initFromFile(config, dirs), "a second init is refused");
    GrammarCompiler fromBytes = new GrammarCompiler();
    check(fromBytes.initFromProto(Files.readAllBytes(models.resolve("grammar_compiler.bin")), dirs),
        "init from the serialized definition");
    GrammarCompiler garbage = new GrammarCompiler();
    check(!garbage.initFromProto(new byte[] {(byte) 0xff, (byte) 0xff, 0x01}, dirs),
        "init from bytes that are no pipeline definition fails");
    garbage.delete();

    // Nothing to write before a compile; no file is made.
    Path early = work.resolve("early.fst");
    check(!fromBytes.writeClgFst(early.toString(), work.resolve("early.syms").toString())
            && !Files.exists(early),
        "write before any compile fails and makes no file");
    check(!fromBytes.writeOutputSymbolsToFile(work.resolve("early.txt").toString()),
        "text symbols before any compile fail");
    check(!c.compile(bytes("public $root = (bako | dimu")), "a malformed grammar fails");

    // A grammar none of whose words has a pronunciation compiles to nothing:
    // a failure, not an empty graph.
    check(!c.compile(bytes("public $root = zorbelfoo;")),
        "a grammar without a pronounceable word fails");
    Path nothing = work.resolve("nothing.fst");
    check(!c.writeClgFst(nothing.toString(), work.resolve("nothing.syms").toString())
            && !Files.exists(nothing),
        "after it nothing is written");

    // A graph whose input labels lie past the recognizer's HMM list (C reads
    // every unit 500 labels up) is refused by the recognizer; the recognizer
    // over the right graph below runs in the same JVM.
    Path shifted = fresh(work.resolve("shifted_models"));
    writeShiftedContext(models.resolve("example_phones.txt"), 500, shifted.resolve("shifted_c.fst"));
    String shiftedConfig = new String(Files.readAllBytes(Path.of(config)), StandardCharsets.UTF_8)
        .replace("\"example_c.fst\"", "\"shifted_c.fst\"");
    Path shiftedConfigPath = shifted.resolve("grammar_compiler.txt");
    Files.write(shiftedConfigPath, bytes(shiftedConfig));
    GrammarCompiler wide = new GrammarCompiler();
    check(wide.initFromFile(shiftedConfigPath.toString(),
              new String[] {shifted.toString(), models.toString()}),
        "init a compiler over the shifted C");
    Path mismatched = fresh(work.resolve("mismatched"));
    check(wide.compile(bytes("public $root = (bako | dimu | lesa | runo)+;"))
            && writeClg(wide, mismatched),
        "compile and write a graph over the shifted C");
    wide.delete();
    expectRefused(models, mismatched, "graph past the HMM list");

    // Compile, write every product.
    Path all = fresh(work.resolve("all"));
    check(c.compile(bytes("public $root = (bako | dimu | lesa | runo)+;")), "compile all words");
    check(writeClg(c, all), "write the CLG and its symbols");
    check(c.writeSemanticFst(all.resolve("semantic.fst").toString(),
              all.resolve("semantic.syms").toString()),
        "write the semantic FST and its symbols");
    check(c.writeOutputSymbolsToFile(all.resolve("words.txt").toString()), "write the text words");
    check(c.writeSemanticSymbolsToFile(all.resolve("semantic.txt").toString()),
        "write the text semantic symbols");
    for (String f : new String[] {"grammar_clg.fst", "grammar_clg_words.syms", "semantic.fst",
             "semantic.syms", "words.txt", "semantic.txt"}) {
      check(nonEmpty(all.resolve(f)), f + " written");
    }
    // The text tables go to a file only: an empty path (the table writer's
    // standard output) and a full device fail.
    List<String> badPaths = new java.util.ArrayList<>(
        List.of("", all.resolve("missing/words.txt").toString()));
    if (Files.exists(Path.of("/dev/full"))) badPaths.add("/dev/full");
    for (String bad : badPaths) {
      check(!c.writeOutputSymbolsToFile(bad), "text words to '" + bad + "' fail");
      check(!c.writeSemanticSymbolsToFile(bad), "text semantic symbols to '" + bad + "' fail");
    }
    List<String> words = Files.readAllLines(all.resolve("words.txt"), StandardCharsets.UTF_8);
    check(words.stream().anyMatch(l -> l.startsWith("dimu\t")), "the text words list dimu");

    String text = recognize(models, all, "all words");
    check("bako lesa dimu runo bako".equals(text),
        "recognized \"" + text + "\" is \"bako lesa dimu runo bako\"");

    // The grammar constrains the result.
    Path noDimu = fresh(work.resolve("no_dimu"));
    check(c.compile(bytes("public $root = (bako | lesa | runo)+;")), "compile without dimu");
    check(writeClg(c, noDimu), "write the CLG without dimu");
    String constrained = recognize(models, noDimu, "without dimu");
    check(constrained != null && !constrained.contains("dimu"),
        "the result \"" + constrained + "\" has no dimu");

    // A grammar written again to the files a live recognizer has mapped. The
    // writes replace the files, so that recognizer's next session still
    // searches the graph it loaded (a rewrite in place would put the shorter
    // new bytes, and zeros past their end, under its mapping); a manager made
    // after the write loads the new graph.
    Path live = fresh(work.resolve("live"));
    check(c.compile(bytes("public $root = (bako | dimu | lesa | runo)+;")) && writeClg(c, live),
        "compile and write the CLG a recognizer will map");
    long firstSize = Files.size(live.resolve("grammar_clg.fst"));
    String livePipeline = models.resolve("grammar_recognizer.txt").toString();
    ResourceManager liveRm = new ResourceManager();
    PcmRecognizer liveRecognizer = new PcmRecognizer();
    check(liveRm.initFromFile(livePipeline, new String[] {live.toString(), models.toString()})
            && liveRecognizer.initFromFile(liveRm, livePipeline) == 0,
        "a recognizer over the written CLG");
    check("bako lesa dimu runo bako".equals(session(liveRecognizer, models, "live, before")),
        "the live recognizer's first session");
    check(c.compile(bytes("public $root = bako;")) && writeClg(c, live),
        "compile and write a one-word CLG to the same paths");
    check(Files.size(live.resolve("grammar_clg.fst")) < firstSize,
        "the one-word CLG is shorter than the first");
    check("bako lesa dimu runo bako".equals(session(liveRecognizer, models, "live, after")),
        "the live recognizer's next session searches the graph it loaded");
    liveRecognizer.delete();
    liveRm.delete();
    String rewritten = recognize(models, live, "the rewritten CLG");
    check(rewritten != null && !rewritten.contains("dimu"),
        "a new manager loads the rewritten CLG (\"" + rewritten + "\")");
    try (Stream<Path> left = Files.list(live)) {
      check(left.count() == 2, "no temporary file is left beside the products");
    }

    // The cache: none read, nothing to save, and no success either.
    Path noCache = fresh(work.resolve("no_cache"));
    check(!c.writeCache(noCache.toString(), false)
            && !Files.exists(noCache.resolve("prons.cache")),
        "without a read cache writeCache writes nothing and returns false");
    GrammarCompiler uninitialized = new GrammarCompiler();
    check(!uninitialized.writeCache(noCache.toString(), false)
            && !Files.exists(noCache.resolve("prons.cache")),
        "writeCache before init returns false");
    uninitialized.delete();
    check(fromBytes.readCache(""), "readCache of an empty directory string");

    // An empty cache from a directory without prons.cache, filled by a compile.
    Path cacheDir = fresh(work.resolve("cache"));
    check(fromBytes.readCache(cacheDir.toString()), "readCache of a directory without prons.cache");
    check(fromBytes.compile(bytes("public $root = (bako | dimu | lesa | runo)+;")),
        "compile through the cache");
    check(fromBytes.writeCache(cacheDir.toString(), false)
            && nonEmpty(cacheDir.resolve("prons.cache")),
        "writeCache writes prons.cache");

    // A second compiler reads it; only the words it looks up go to a
    // used-only cache.
    GrammarCompiler second = new GrammarCompiler();
    check(second.initFromFile(config, dirs), "init the second compiler");
    check(second.readCache(cacheDir.toString()), "the second compiler reads prons.cache");
    check(second.compile(bytes("public $root = bako lesa;")), "the second compiler compiles");
    Path usedDir = fresh(work.resolve("used"));
    Path fullDir = fresh(work.resolve("full"));
    check(second.writeCache(usedDir.toString(), true), "writeCache with only the used words");
    check(second.writeCache(fullDir.toString(), false), "writeCache with every word");
    String used = new String(Files.readAllBytes(usedDir.resolve("prons.cache")),
        StandardCharsets.ISO_8859_1);
    String full = new String(Files.readAllBytes(fullDir.resolve("prons.cache")),
        StandardCharsets.ISO_8859_1);
    check(used.contains("bako") && used.contains("lesa") && !used.contains("dimu")
            && !used.contains("runo"),
        "the used-only cache holds bako and lesa alone");
    check(full.contains("bako") && full.contains("dimu") && full.contains("runo"),
        "the full cache holds every word");

    // One compiler on several threads, deleted by another while they
    // compile: each call waits for the one under way, so on every thread the
    // compiles succeed until the delete and fail after it.
    GrammarCompiler sharedCompiler = new GrammarCompiler();
    check(sharedCompiler.initFromFile(config, dirs), "init the shared compiler");
    int[] bad = {0};
    Thread[] compilers = new Thread[4];
    for (int k = 0; k < compilers.length; k++) {
      final String fst = work.resolve("shared" + k + ".fst").toString();
      final String syms = work.resolve("shared" + k + ".syms").toString();
      compilers[k] = new Thread(() -> {
        boolean failed = false;
        for (int i = 0; i < 30; i++) {
          boolean ok = sharedCompiler.compile(bytes("public $root = (bako | dimu) lesa;"))
              && sharedCompiler.writeClgFst(fst, syms);
          if (ok && failed) {
            synchronized (bad) {
              bad[0]++;
            }
          }
          failed |= !ok;
        }
      });
      compilers[k].start();
    }
    Thread.sleep(20);
    sharedCompiler.delete();
    for (Thread t : compilers) t.join(120000);
    check(bad[0] == 0, "compiles on four threads, deleted meanwhile: none succeeds after one failed ("
        + bad[0] + " did)");
    check(!sharedCompiler.compile(bytes("public $root = bako;")), "a compile after the delete fails");

    second.delete();
    fromBytes.delete();
    c.delete();
    c.delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
