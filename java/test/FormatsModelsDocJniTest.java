import com.zorbel.speech.recognizer.ResourceManager;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.function.UnaryOperator;

/**
 * The model files of docs/formats.md as a user would load them, through the
 * engine library: the example definitions of the sections on definitions,
 * message files, the chunk container, GMM models, HMM lists, linear
 * transforms, DNN models and kefo networks, each through
 * ResourceManager.initFromFile and a recognizer's init, and a session of
 * each definition that has streams. Broken copies of the examples are
 * refused where the document's "When errors are found" says: by the
 * resource manager, or only by the session (status 2). Arguments: the
 * engine library and the document.
 */
public class FormatsModelsDocJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  /** The resource-only definitions, and those with streams that also run. */
  static final String[] RESOURCES = {"tiny_hmm_list_resources.txt", "tiny_am_resources.txt",
      "tiny_lintrans_resources.txt", "tiny_dnn_resources.txt"};
  static final String[] PIPELINES = {"tiny_pipeline.txt", "tiny_lstm_pipeline.txt"};

  static final float RATE = 16000;

  /** Half a second of a 440 Hz tone, 16-bit little-endian PCM at RATE. */
  static byte[] tone() {
    ByteBuffer pcm = ByteBuffer.allocate((int) RATE).order(ByteOrder.LITTLE_ENDIAN);
    for (int i = 0; i < RATE / 2; ++i) {
      pcm.putShort((short) (8000 * Math.sin(2 * Math.PI * 440 * i / RATE)));
    }
    return pcm.array();
  }

  /**
   * Where a definition is first refused: "load" (initFromFile or
   * initFromProto of the resource manager), "init" (the recognizer's),
   * "run N" (a session that ends with status N), or "none". A definition
   * without streams is not run.
   */
  static String stage(Path def, byte[] proto, Path dir, boolean run) {
    ResourceManager rm = new ResourceManager();
    PcmRecognizer r = new PcmRecognizer();
    try {
      String[] dirs = {dir.toString()};
      if (!(def != null ? rm.initFromFile(def.toString(), dirs) : rm.initFromProto(proto, dirs))) {
        return "load";
      }
      if ((def != null ? r.initFromFile(rm, def.toString()) : r.initFromProto(rm, proto)) != 0) {
        return "init";
      }
      if (!run) return "none";
      r.reset(tone());
      // RecognizerSessionParams with sample_rate (field 2, float).
      ByteBuffer params = ByteBuffer.allocate(5).order(ByteOrder.LITTLE_ENDIAN);
      params.put((byte) 0x15).putFloat(RATE);
      byte[] result = r.run(params.array());
      // NativeRecognitionResult: status is field 1, absent when 0.
      int status = result.length >= 2 && result[0] == 0x08 ? result[1] : 0;
      return status == 0 ? "none" : "run " + status;
    } finally {
      r.delete();
      rm.delete();
    }
  }

  /** The examples in a fresh directory, the one named file changed by edit. */
  static Path copyWith(DocExamples doc, Path work, String name, UnaryOperator<byte[]> edit)
      throws Exception {
    Path dir = doc.writeAll(Files.createTempDirectory(work, "broken"));
    Files.write(dir.resolve(name), edit.apply(doc.get(name)));
    return dir;
  }

  // Chunk containers, walked as the document describes them: per chunk its
  // name and a NUL, padding to 4, the int32 size, padding to 16, the data,
  // padding to 16. Returns the data offset of the chunk `path` names
  // ("outer/inner" for a nested one), or throws.
  static int chunk(byte[] b, String path) {
    int start = 0;
    int end = b.length;
    for (String name : path.split("/")) {
      int p = start;
      int found = -1;
      while (p < end && found < 0) {
        int nul = p;
        while (b[nul] != 0) nul++;
        String here = new String(b, p, nul - p, StandardCharsets.US_ASCII);
        int sizeAt = align(nul + 1 - start, 4) + start;
        int size = ByteBuffer.wrap(b, sizeAt, 4).order(ByteOrder.LITTLE_ENDIAN).getInt();
        int data = align(sizeAt + 4 - start, 16) + start;
        if (here.equals(name)) {
          found = data;
          end = data + size;
        }
        p = align(data + size - start, 16) + start;
      }
      if (found < 0) throw new IllegalArgumentException("no chunk " + path);
      start = found;
    }
    return start;
  }

  static int align(int n, int to) {
    return (n + to - 1) / to * to;
  }

  static UnaryOperator<byte[]> putInt(String path, int skip, int value) {
    return b -> {
      byte[] c = b.clone();
      ByteBuffer.wrap(c).order(ByteOrder.LITTLE_ENDIAN).putInt(chunk(c, path) + skip, value);
      return c;
    };
  }

  static UnaryOperator<byte[]> truncate(int bytes) {
    return b -> Arrays.copyOf(b, b.length - bytes);
  }

  /** The first occurrence of `from` replaced by `to` (of the same length). */
  static UnaryOperator<byte[]> replace(byte[] from, byte[] to) {
    return b -> {
      byte[] c = b.clone();
      for (int i = 0; i + from.length <= c.length; ++i) {
        if (Arrays.equals(c, i, i + from.length, from, 0, from.length)) {
          System.arraycopy(to, 0, c, i, to.length);
          return c;
        }
      }
      throw new IllegalArgumentException("pattern not found");
    };
  }

  static UnaryOperator<byte[]> replace(String from, String to) {
    return b -> {
      String text = new String(b, StandardCharsets.UTF_8);
      if (!text.contains(from)) throw new IllegalArgumentException("no \"" + from + "\"");
      return text.replaceFirst(java.util.regex.Pattern.quote(from), to)
          .getBytes(StandardCharsets.UTF_8);
    };
  }

  static byte[] bytes(int... values) {
    byte[] b = new byte[values.length];
    for (int i = 0; i < values.length; ++i) b[i] = (byte) values[i];
    return b;
  }

  // The kefo example's one layer: layer_mode (id 6) = 3, input and output.
  static final byte[] LAYER_MODE_3 = bytes(0x06, 3, 0, 0, 0);
  static final byte[] LAYER_MODE_1 = bytes(0x06, 1, 0, 0, 0);

  /** A broken copy of one example, the definition loaded over it, where it fails. */
  static final class Broken {
    final String what;
    final String file;
    final UnaryOperator<byte[]> edit;
    final String definition;
    final String expected;

    Broken(String what, String file, UnaryOperator<byte[]> edit, String definition,
        String expected) {
      this.what = what;
      this.file = file;
      this.edit = edit;
      this.definition = definition;
      this.expected = expected;
    }
  }

  // Protocol buffer wire format, for a binary definition that text format
  // cannot hold.
  static void varint(ByteArrayOutputStream out, long v) {
    while ((v & ~0x7FL) != 0) {
      out.write((int) ((v & 0x7F) | 0x80));
      v >>>= 7;
    }
    out.write((int) v);
  }

  static byte[] field(int number, byte[]... parts) {
    ByteArrayOutputStream body = new ByteArrayOutputStream();
    for (byte[] p : parts) body.writeBytes(p);
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    varint(out, ((long) number << 3) | 2);
    varint(out, body.size());
    out.writeBytes(body.toByteArray());
    return out.toByteArray();
  }

  static byte[] field(int number, String text) {
    return field(number, text.getBytes(StandardCharsets.UTF_8));
  }

  static byte[] varintField(int number, long value) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    varint(out, (long) number << 3);
    varint(out, value);
    return out.toByteArray();
  }

  /**
   * The binary tiny_pipeline.txt with the window type that no window has:
   * PipelineDef { stream (1) { name (1), classname (2), params (3) {
   * [WindowParams.id] (18905515) { window_type (3): 14 } } } ... }.
   */
  static byte[] windowType14Definition() {
    ByteArrayOutputStream def = new ByteArrayOutputStream();
    def.writeBytes(field(1, field(1, "input"), field(2, "AudioDecoderStream")));
    def.writeBytes(field(1, field(1, "mfcc"), field(2, "Mfcc"),
        field(3, field(18905515, varintField(3, 14)))));
    def.writeBytes(field(2, field(1, "input"), field(2, "mfcc")));
    def.writeBytes(field(4, field(1, "mfcc")));
    return def.toByteArray();
  }

  /**
   * A decoder over the document's GMM, memory-mapped graph and word table
   * whose HMM list comes from acoustic_model_ref, written where the
   * parameters table puts it: in DecoderParams, beside the FstDecoderParams
   * extension. The GMM example holds no HMM list.
   */
  static String decoderDefinition(DocExamples doc, boolean inFstDecoderParams) {
    String ref = "acoustic_model_ref: \"acoustic_model\" ";
    return new String(doc.get("tiny_am_resources.txt"), StandardCharsets.UTF_8)
        + new String(doc.get("hi_graph_mmap_resources.txt"), StandardCharsets.UTF_8)
        + "resource { name: \"words\" classname: \"SymbolTable\"\n"
        + "  params { [vesko.SymbolTableParams.id] { filename: \"hi_words.txt\" } } }\n"
        + "session_resource { name: \"scores\" classname: \"GmmScoreCache\"\n"
        + "  params { [vesko.GmmScoreCacheResourceParams.id] { gauss_model_ref: "
        + "\"acoustic_model\" } } }\n"
        + "stream { name: \"input\" classname: \"AudioDecoderStream\" }\n"
        + "stream { name: \"mfcc\" classname: \"Mfcc\"\n"
        + "  params { [vesko.CepstrumParams.id] { coeff_count: 1 } } }\n"
        + "stream { name: \"dec\" classname: \"Decoder\" params { [vesko.DecoderParams.id] {\n"
        + "  " + (inFstDecoderParams ? "" : ref)
        + "score_cache_ref: \"scores\" symbol_table_ref: \"words\"\n"
        + "  [vesko.FstDecoderParams.id] { " + (inFstDecoderParams ? ref : "")
        + "decoder_fst_ref: \"graph\" } } } }\n"
        + "connect { from: \"input\" to: \"mfcc\" }\n"
        + "connect { from: \"mfcc\" to: \"dec\" }\n"
        + "thread { stream: \"dec\" }\n";
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    DocExamples doc = DocExamples.read(Path.of(args[1]));
    Path work = Files.createTempDirectory("formats_models_doc");
    Path dir = doc.writeAll(work.resolve("examples"));

    for (String def : RESOURCES) {
      check(stage(dir.resolve(def), null, dir, false).equals("none"),
          def + " loads in a resource manager and a recognizer");
    }
    for (String def : PIPELINES) {
      String got = stage(dir.resolve(def), null, dir, true);
      check(got.equals("none"), def + " loads and runs a session (" + got + ")");
    }

    Broken[] cases = {
        new Broken("an HMM list whose sizes do not sum to its labels", "tiny_hmm_list.bin",
            putInt("sizes_", 16 + 4, 2), "tiny_hmm_list_resources.txt", "load"),
        new Broken("a GMM whose vecdim_ outgrows its means", "tiny_am.bin",
            putInt("gauss_model_/vecdim_", 0, 2), "tiny_am_resources.txt", "load"),
        new Broken("a GMM without precisions (model_status_ 0)", "tiny_am.bin",
            putInt("gauss_model_/model_status_", 0, 0), "tiny_am_resources.txt", "load"),
        new Broken("a transform without log_determinants_", "tiny_lintrans.bin",
            replace("log_determinants_".getBytes(StandardCharsets.US_ASCII),
                "xog_determinants_".getBytes(StandardCharsets.US_ASCII)),
            "tiny_lintrans_resources.txt", "load"),
        new Broken("a DNN whose weight area is 16 bytes short", "tiny_dnn.bin", truncate(16),
            "tiny_dnn_resources.txt", "load"),
        new Broken("a DNN without mmap_data", "tiny_dnn_resources.txt",
            replace("mmap_data: true", ""), "tiny_dnn_resources.txt", "load"),
        new Broken("a network cut short by one byte", "tiny_network.kefo", truncate(1),
            "tiny_lstm_pipeline.txt", "load"),
        new Broken("a network without an output layer", "tiny_network.kefo",
            replace(LAYER_MODE_3, LAYER_MODE_1), "tiny_lstm_pipeline.txt", "run 2"),
        new Broken("a normalisation that does not parse", "tiny_meanstd.txt",
            replace("mean:", "meen:"), "tiny_lstm_pipeline.txt", "load"),
        new Broken("a normalisation with a standard deviation of 0", "tiny_meanstd.txt",
            replace("std_dev: 1", "std_dev: 0"), "tiny_lstm_pipeline.txt", "run 2"),
        new Broken("priors naming a label that the table lacks", "tiny_prior.txt",
            replace("\"up\"", "\"upp\""), "tiny_lstm_pipeline.txt", "run 2"),
        new Broken("a resource without its file name", "tiny_am_resources.txt",
            replace("filename: \"tiny_am.bin\"", ""), "tiny_am_resources.txt", "load"),
        new Broken("a resource of an unknown class", "tiny_am_resources.txt",
            replace("\"FloatAcousticModel\"", "\"FloatAcousticModle\""),
            "tiny_am_resources.txt", "load"),
        new Broken("a stream of an unknown class", "tiny_pipeline.txt",
            replace("\"Mfcc\"", "\"Mfcx\""), "tiny_pipeline.txt", "run 2"),
        new Broken("a definition that does not parse", "tiny_pipeline.txt",
            replace("stream {", "stream }"), "tiny_pipeline.txt", "load"),
        // Nothing pulls "mfcc" then; the session computes nothing and ends.
        new Broken("a definition without its thread", "tiny_pipeline.txt",
            replace("thread { stream: \"mfcc\" }", ""), "tiny_pipeline.txt", "none"),
    };
    for (Broken c : cases) {
      Path broken = copyWith(doc, work, c.file, c.edit);
      boolean streams = Arrays.asList(PIPELINES).contains(c.definition);
      String got = stage(broken.resolve(c.definition), null, broken, streams);
      String want = c.expected.equals("none") ? "not refused" : "refused at " + c.expected;
      check(got.equals(c.expected), c.what + ": " + want + " (" + got + ")");
    }
    String got = stage(null, windowType14Definition(), dir, true);
    check(got.equals("run 2"), "a binary definition of window type 14: refused at run 2 (" + got
        + ")");

    // acoustic_model_ref belongs to DecoderParams: there the definition
    // loads and the decoder looks the model's HMM list up (and finds none);
    // in FstDecoderParams the definition does not parse.
    for (boolean misplaced : new boolean[] {false, true}) {
      Path def = dir.resolve(misplaced ? "misplaced_decoder.txt" : "decoder.txt");
      Files.write(def, decoderDefinition(doc, misplaced).getBytes(StandardCharsets.UTF_8));
      String want = misplaced ? "load" : "run 2";
      got = stage(def, null, dir, true);
      check(got.equals(want), "acoustic_model_ref in "
          + (misplaced ? "FstDecoderParams" : "DecoderParams") + ": " + want + " (" + got + ")");
    }

    deleteTree(work.toFile());
    if (failures > 0) {
      System.out.println(failures + " check(s) failed");
      System.exit(1);
    }
    System.out.println("all checks passed");
  }

  static void deleteTree(File f) {
    File[] children = f.listFiles();
    if (children != null) {
      for (File c : children) deleteTree(c);
    }
    f.delete();
  }
}
