import com.google.protobuf.TextFormat;
import com.zorbel.speech.context.AbstractContextCompiler;
import com.zorbel.speech.grammar.AbstractGrammarCompiler;
import com.zorbel.speech.grammar.zumbrel.ActionFrame;
import com.zorbel.speech.grammar.zumbrel.ActionFrameManager;
import com.zorbel.speech.grammar.zumbrel.Tagger;
import com.zorbel.speech.grammar.zumbrel.UserValidators;
import com.zorbel.speech.proto.speech.common.RecognitionContextOuterClass.RecognitionContext;
import com.zorbel.speech.proto.speech.common.RecognitionContextOuterClass.RequestContext;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelConfigOuterClass.ActionConfig;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelConfigOuterClass.ActionSetConfig;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelConfigOuterClass.ZumbrelConfig;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelTaggerResultsOuterClass.HypothesisResult;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelTaggerResultsOuterClass.ZumbrelTaggerResults;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.stream.Stream;

/**
 * The examples of the FST, symbol-table, dictionary, grammar compiler and
 * context compiler sections of docs/formats.md, loaded through the entry
 * points a user calls: the text FSTs compiled with OpenFst's tools, the
 * memory-mapped FST and the symbol tables as resources, the FST-set file as a
 * tagger frame file that tags a text, the dictionary, phone table and C
 * through a grammar compile, the contacts model through a context compile.
 * Broken copies of the examples show the rules the document states.
 * Arguments: the engine library, docs/formats.md; the document's commands
 * run with OpenFst's tools (libfst-tools) from the PATH.
 */
public class FormatsFstDocJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static byte[] bytes(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  /** A definition of one resource reading file through the given parameter extension. */
  static String resource(String classname, String extension, String file) {
    return "resource { name: \"r\" classname: \"" + classname + "\" params { [vesko." + extension
        + ".id] { filename: \"" + file + "\" } } }\n";
  }

  /** True when a resource manager builds from the definition, files looked up in dir. */
  static boolean loads(Path dir, String definition) throws Exception {
    Path file = Files.createTempFile(dir, "definition", ".txt");
    Files.write(file, bytes(definition));
    ResourceManager rm = new ResourceManager();
    boolean ok = rm.initFromFile(file.toString(), new String[] {dir.toString()});
    rm.delete();
    return ok;
  }

  /** Runs a command line of the document in dir; true when it exits with 0. */
  static boolean run(Path dir, String command) throws Exception {
    Process p = new ProcessBuilder("sh", "-c", command).directory(dir.toFile()).inheritIO().start();
    return p.waitFor() == 0;
  }

  static int intAt(byte[] b, int at) {
    return ByteBuffer.wrap(b, at, 4).order(ByteOrder.LITTLE_ENDIAN).getInt();
  }

  static float floatAt(byte[] b, int at) {
    return ByteBuffer.wrap(b, at, 4).order(ByteOrder.LITTLE_ENDIAN).getFloat();
  }

  static long longAt(byte[] b, int at) {
    return ByteBuffer.wrap(b, at, 8).order(ByteOrder.LITTLE_ENDIAN).getLong();
  }

  static byte[] int32(int v) {
    return ByteBuffer.allocate(4).order(ByteOrder.LITTLE_ENDIAN).putInt(v).array();
  }

  static byte[] int64(long v) {
    return ByteBuffer.allocate(8).order(ByteOrder.LITTLE_ENDIAN).putLong(v).array();
  }

  /**
   * A chunk container as its named chunks, in order, so that a test changes
   * one value or drops a chunk of an example and writes the container again.
   */
  static final class Chunks {
    final List<String> names = new ArrayList<>();
    final List<byte[]> data = new ArrayList<>();

    static int align(int offset, int to) {
      return (offset + to - 1) / to * to;
    }

    static Chunks parse(byte[] b) {
      Chunks c = new Chunks();
      int at = 0;
      while (at < b.length) {
        int nul = at;
        while (b[nul] != 0) nul++;
        c.names.add(new String(b, at, nul - at, StandardCharsets.UTF_8));
        at = align(nul + 1, 4);
        int size = intAt(b, at);
        at = align(at + 4, 16);
        c.data.add(Arrays.copyOfRange(b, at, at + size));
        at = align(at + size, 16);
      }
      return c;
    }

    byte[] bytes() {
      ByteArrayOutputStream out = new ByteArrayOutputStream();
      for (int i = 0; i < names.size(); ++i) {
        out.writeBytes(FormatsFstDocJniTest.bytes(names.get(i)));
        out.write(0);
        while (out.size() % 4 != 0) out.write(0);
        out.writeBytes(int32(data.get(i).length));
        while (out.size() % 16 != 0) out.write(0);
        out.writeBytes(data.get(i));
        while (out.size() % 16 != 0) out.write(0);
      }
      return out.toByteArray();
    }

    byte[] get(String name) {
      return data.get(names.indexOf(name));
    }

    Chunks set(String name, byte[] value) {
      data.set(names.indexOf(name), value);
      return this;
    }

    Chunks drop(String name) {
      int i = names.indexOf(name);
      names.remove(i);
      data.remove(i);
      return this;
    }
  }

  static byte[] with(byte[] container, String chunk, byte[] value) {
    return Chunks.parse(container).set(chunk, value).bytes();
  }

  /** The FST-set file with its first image replaced. */
  static byte[] withImage(byte[] set, byte[] image) {
    return with(set, "f_0", image);
  }

  static byte[] firstImage(byte[] set) {
    return Chunks.parse(set).get("f_0");
  }

  /**
   * The image with its elements in another layout (element size 16: the
   * identity compactor's, 12: the 8-bit one's, 8: the weightless 8-bit one's),
   * labels -1 and byte 255 standing for each other.
   */
  static byte[] relayout(byte[] image, int from, int to) {
    byte[] c = Chunks.parse(image).get("c_");
    int n = intAt(c, 0);
    ByteBuffer out = ByteBuffer.allocate(16 + n * to).order(ByteOrder.LITTLE_ENDIAN);
    out.putInt(n).put(new byte[12]);
    for (int e = 0; e < n; ++e) {
      int at = 16 + e * from;
      int il = from == 16 ? intAt(c, at) : (c[at] & 255) == 255 ? -1 : c[at] & 255;
      int ol = from == 16 ? intAt(c, at + 4) : (c[at + 1] & 255) == 255 ? -1 : c[at + 1] & 255;
      float w = from == 16 ? floatAt(c, at + 8) : from == 12 ? floatAt(c, at + 4) : 0f;
      int next = intAt(c, at + from - 4);
      if (to == 16) {
        out.putInt(il).putInt(ol).putFloat(w).putInt(next);
      } else {
        out.put((byte) il).put((byte) ol).put(new byte[2]);
        if (to == 12) out.putFloat(w);
        out.putInt(next);
      }
    }
    return with(image, "c_", out.array());
  }

  static final long I_LABEL_SORTED = 0x10000000L;
  static final long WEIGHTED = 0x100000000L;
  static final long UNWEIGHTED = 0x200000000L;

  static byte[] withProperties(byte[] image, long properties) {
    return with(image, "p_", int64(properties));
  }

  static long properties(byte[] image) {
    return longAt(Chunks.parse(image).get("p_"), 0);
  }

  static byte[] frameConfig() {
    return TaggerJniTest.config().build().toByteArray();
  }

  /** The action names the frame file at path tags the text as, best first; null when it is refused. */
  static List<String> tagFromFrames(Path path, String action, String text) throws Exception {
    ActionFrameManager manager = ActionFrameManager.createFromMMap(path.toString());
    if (manager == null) return null;
    List<String> actions = new ArrayList<>();
    byte[] set = ActionSetConfig.newBuilder().setResourcePath("/nonexistent")
        .addAction(ActionConfig.newBuilder().setActionName(action).setExportName(action))
        .build().toByteArray();
    ActionFrame frame = manager.loadActionFrame(set);
    Tagger tagger = Tagger.create(frameConfig());
    UserValidators validators = new UserValidators(frameConfig());
    if (frame != null && tagger != null) {
      byte[] results = tagger.tagAndGetNBest(frame, validators, text, 5);
      for (HypothesisResult h : ZumbrelTaggerResults.parseFrom(results).getHypothesisList()) {
        actions.add(h.getActionName());
      }
    }
    validators.delete();
    if (tagger != null) tagger.delete();
    if (frame != null) frame.delete();
    manager.delete();
    return actions;
  }

  static final class GrammarCompiler extends AbstractGrammarCompiler {}

  static final class ContextCompiler extends AbstractContextCompiler {}

  /** True when the grammar compiles over the definition, files looked up in dir. */
  static boolean compiles(Path dir, String definition, byte[] grammar, Path out) throws Exception {
    Path file = Files.createTempFile(dir, "grammar_compiler", ".txt");
    Files.write(file, bytes(definition));
    GrammarCompiler c = new GrammarCompiler();
    boolean ok = c.initFromFile(file.toString(), new String[] {dir.toString()}) && c.compile(grammar)
        && (out == null || c.writeClgFst(out.resolve("hi_clg.fst").toString(),
            out.resolve("hi_clg_words.syms").toString()));
    c.delete();
    return ok;
  }

  static boolean contains(byte[] b, String s) {
    return new String(b, StandardCharsets.ISO_8859_1).contains(s);
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    DocExamples doc = DocExamples.read(Path.of(args[1]));
    Path dir = doc.writeAll(Files.createTempDirectory("formats_fst_doc"));

    // FSTs in OpenFst's text form, compiled as the document shows.
    check(run(dir, "fstcompile hi_graph.txt hi_graph.fst"
            + " && fstconvert --fst_type=const hi_graph.fst hi_graph_const.fst"),
        "fstcompile and fstconvert take hi_graph.txt");
    check(loads(dir, new String(doc.get("hi_graph_resources.txt"), StandardCharsets.UTF_8)),
        "the compiled graph loads as StdFst and StdConstFst");
    check(!loads(dir, resource("StdConstFst", "FstParams", "hi_graph.fst")),
        "StdConstFst refuses the vector FST that fstcompile writes");

    // The memory-mapped FST, and copies that break one rule each.
    byte[] mmap = doc.get("hi_graph_mmap.fst");
    check(loads(dir, new String(doc.get("hi_graph_mmap_resources.txt"), StandardCharsets.UTF_8)),
        "the memory-mapped FST loads as StdMMapFst");
    byte[] offsets = Chunks.parse(mmap).get("s_").clone();
    System.arraycopy(int32(3), 0, offsets, 16 + 2 * 4, 4);
    Object[][] brokenMmap = {
        {"format version 2", with(mmap, "mfv_", int32(2))},
        {"no i_ chunk", Chunks.parse(mmap).drop("i_").bytes()},
        {"a start state past the states", with(mmap, "0_", int32(2))},
        {"offsets that end past the elements", with(mmap, "s_", offsets)},
        {"12-byte elements", relayout(mmap, 16, 12)},
    };
    for (Object[] c : brokenMmap) {
      Files.write(dir.resolve("broken.fst"), (byte[]) c[1]);
      check(!loads(dir, resource("StdMMapFst", "FstParams", "broken.fst")),
          "StdMMapFst refuses the FST with " + c[0]);
    }

    // The FST-set file as the tagger's frame file: its rule tags the text.
    Path frames = dir.resolve("launch_frames.bin");
    check(List.of("launch").equals(tagFromFrames(frames, "launch", "launch maps")),
        "the frame file's rule tags \"launch maps\" as launch");
    byte[] set = doc.get("launch_frames.bin");
    byte[] rule = firstImage(set);
    byte[] wide = relayout(rule, 8, 12);
    byte[] toNoState = Chunks.parse(rule).get("c_").clone();
    System.arraycopy(int32(99), 0, toNoState, 16 + 4, 4);
    Object[][] frameCases = {
        {"claims nothing (properties 0)", withImage(set, withProperties(rule, 0)), true},
        {"version 1", with(set, "v_", int32(1)), false},
        {"claims weighted arcs",
            withImage(set, withProperties(rule, properties(rule) & ~UNWEIGHTED | WEIGHTED)), false},
        {"an arc to no state", withImage(set, with(rule, "c_", toNoState)), false},
        {"12-byte elements", withImage(set, wide), false},
    };
    for (Object[] c : frameCases) {
      Path broken = dir.resolve("broken_frames.bin");
      Files.write(broken, (byte[]) c[1]);
      List<String> tagged = tagFromFrames(broken, "launch", "launch maps");
      boolean ok = (Boolean) c[2];
      check(ok ? List.of("launch").equals(tagged) : tagged == null,
          "a frame file whose rule " + c[0] + (ok ? " tags" : " is refused") + " (got " + tagged + ")");
    }
    // The FST normalizers read the same sets in the 12-byte layout, each rule
    // claiming input-label-sorted arcs.
    Object[][] normalizerCases = {
        {"12-byte elements", withImage(set, wide), true},
        {"the frame file's 8-byte elements", set, false},
        {"12-byte elements without the sorted claim",
            withImage(set, withProperties(wide, properties(wide) & ~I_LABEL_SORTED)), false},
    };
    for (Object[] c : normalizerCases) {
      Files.write(dir.resolve("rules.bin"), (byte[]) c[1]);
      boolean ok = (Boolean) c[2];
      check(loads(dir, resource("FstNormalizer", "FstNormalizerParams", "rules.bin")) == ok,
          "FstNormalizer " + (ok ? "reads" : "refuses") + " a set of " + c[0]);
    }

    // Symbol tables: the examples, and tables that break a rule.
    check(loads(dir, new String(doc.get("hi_symbol_tables.txt"), StandardCharsets.UTF_8)),
        "the text and memory-mapped tables load");
    byte[] msyms = doc.get("hi_words_mmap.syms");
    byte[] symbolOffsets = Chunks.parse(msyms).get("i_").clone();
    int lastOffset = 16 + 4 * (intAt(symbolOffsets, 0) - 1);
    System.arraycopy(int32(intAt(symbolOffsets, lastOffset) + 1), 0, symbolOffsets, lastOffset, 4);
    Object[][] brokenTables = {
        {"SymbolTable", "a negative key", bytes("<epsilon> 0\nhi -1\n")},
        {"SymbolTable", "a line of three fields", bytes("<epsilon> 0\nhi 1 2\n")},
        {"SymbolTable", "a key that is no number", bytes("<epsilon> 0\nhi one\n")},
        {"MMapSymbolTable", "offsets past the symbols", with(msyms, "i_", symbolOffsets)},
        {"MMapSymbolTable", "no version chunk", Chunks.parse(msyms).drop("mstv_").bytes()},
    };
    for (Object[] c : brokenTables) {
      Files.write(dir.resolve("broken.syms"), (byte[]) c[2]);
      check(!loads(dir, resource((String) c[0], "SymbolTableParams", "broken.syms")),
          c[0] + " refuses a table with " + c[1]);
    }

    // The grammar compiler over the dictionary, phone table and C.
    check(run(dir, "fstcompile --isymbols=hi_hmms.txt --osymbols=hi_phones.txt hi_c.txt hi_c.fst"),
        "fstcompile takes hi_c.txt with the two tables");
    String compiler = new String(doc.get("hi_grammar_compiler.txt"), StandardCharsets.UTF_8);
    byte[] grammar = doc.get("hi.abnf");
    Path out = Files.createDirectory(dir.resolve("out"));
    check(compiles(dir, compiler, grammar, out), "hi.abnf compiles and its CLG is written");
    check(loads(out, resource("StdMMapFst", "FstParams", "hi_clg.fst"))
            && loads(out, resource("MarisaSymbolTable", "SymbolTableParams", "hi_clg_words.syms")),
        "the CLG loads as StdMMapFst, its word table as MarisaSymbolTable");
    Path startOut = Files.createDirectory(dir.resolve("start"));
    check(compiles(dir, compiler, doc.get("hi_start.abnf"), startOut),
        "hi_start.abnf compiles and its CLG is written");
    Files.write(dir.resolve("bad_dict.txt"), bytes("hi h x\n"));
    String phones = new String(doc.get("hi_phones.txt"), StandardCharsets.UTF_8);
    Files.write(dir.resolve("no_sil_phones.txt"), bytes(phones.replaceAll("(?m)^sil .*\n", "")));
    Files.write(dir.resolve("bad_entry_dict.txt"), bytes("hi h i\nKosa\n"));
    Object[][] brokenCompiles = {
        {"a dictionary phone the phone table lacks", "hi_dict.txt", "bad_dict.txt", grammar},
        {"a phone table without sil", "hi_phones.txt", "no_sil_phones.txt", grammar},
        {"a dictionary line without phones", "hi_dict.txt", "bad_entry_dict.txt", grammar},
        {"a grammar word the dictionary lacks", "", "", bytes("public $root = hello;")},
        {"the W3C header", "", "", bytes("#ABNF 1.0 UTF-8;\n" + new String(doc.get("hi_start.abnf"),
            StandardCharsets.UTF_8))},
        {"a root declaration", "", "", bytes("root $greeting;\n" + new String(doc.get("hi_start.abnf"),
            StandardCharsets.UTF_8))},
    };
    for (Object[] c : brokenCompiles) {
      String definition = ((String) c[1]).isEmpty() ? compiler
          : compiler.replace("\"" + c[1] + "\"", "\"" + c[2] + "\"");
      check(!compiles(dir, definition, (byte[]) c[3], null), "no compile with " + c[0]);
    }

    // The contacts model compiles the document's context into the class FST
    // and its table.
    RecognitionContext.Builder context = RecognitionContext.newBuilder();
    TextFormat.merge(new String(doc.get("contacts_context.txt"), StandardCharsets.UTF_8), context);
    ContextCompiler contacts = new ContextCompiler();
    Path compiled = Files.createDirectory(dir.resolve("contacts"));
    check(contacts.initFromFile(dir.resolve("hi_contacts_model.txt").toString(),
              new String[] {dir.toString()})
            && contacts.compile(context.build().toByteArray(), compiled.toString(), ""),
        "the contacts model compiles contacts_context.txt");
    RequestContext.Builder zed = RequestContext.newBuilder().setType(RequestContext.ContextType.TOP_CONTACTS);
    zed.getTopContactsContextBuilder().addTopContactBuilder().setName("Zed");
    byte[] unknown = RecognitionContext.newBuilder().addRequestContext(zed).build().toByteArray();
    Path unknownOut = Files.createDirectory(dir.resolve("unknown"));
    check(contacts.compile(unknown, unknownOut.toString(), ""),
        "a contact the dictionary lacks is left out, and the compile succeeds");
    contacts.delete();
    Path classFst = compiled.resolve("CONTACT_NAME.fst");
    Path classSyms = compiled.resolve("CONTACT_NAME.syms");
    check(Files.exists(classFst) && Files.exists(classSyms)
            && loads(compiled, resource("StdMMapFst", "FstParams", "CONTACT_NAME.fst")
                + "resource { name: \"w\" classname: \"SymbolTable\""
                + " params { [vesko.SymbolTableParams.id] { filename: \"CONTACT_NAME.syms\""
                + " binary: true } } }\n"),
        "CONTACT_NAME.fst loads as StdMMapFst, CONTACT_NAME.syms as a binary SymbolTable");
    byte[] symbols = Files.exists(classSyms) ? Files.readAllBytes(classSyms) : new byte[0];
    check(contains(symbols, "Kosa") && contains(symbols, "Nodi") && contains(symbols, "k.monophone")
            && contains(symbols, "d.monophone"),
        "the class table holds the written name and the monophone symbols it is read from");

    try (Stream<Path> walk = Files.walk(dir)) {
      walk.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
    }
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
