import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Loads FST resources through the real engine library: one "StdFst"
 * resource per FST type that OpenFst's generic reader must find in the
 * library, over files written by fst_test_files_writer. Arguments: the
 * library and the directory of those files.
 */
public class FstResourcesJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  /** Builds a resource manager over one resource; true when it builds. */
  static boolean load(Path work, String fstDir, String classname, String file) throws Exception {
    String params = file == null ? ""
        : " params { [vesko.FstParams.id] { filename: \"" + file + "\" } }";
    String def = "resource { name: \"graph\" classname: \"" + classname + "\"" + params + " }\n";
    Path pipeline = Files.createTempFile(work, "pipeline", ".txt");
    Files.write(pipeline, def.getBytes(StandardCharsets.UTF_8));
    ResourceManager rm = new ResourceManager();
    boolean ok = rm.initFromFile(pipeline.toString(), new String[] {fstDir});
    rm.delete();
    return ok;
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    String fstDir = args[1];
    Path work = Files.createTempDirectory("fst_resources");

    String[] types = {"vector", "const", "const8", "compact_acceptor", "olabel_lookahead", "ngram",
        "compact_low_order_1102", "compact_low_order_1124", "compact_relabeled_acceptor",
        "compact_quantized_8bit_packed_to_ilabel", "unweighted_8bit_ilabel_24bit_olabel_lookahead",
        "prewalk_compose_const"};
    for (String type : types) {
      check(load(work, fstDir, "StdFst", type + ".fst"), "StdFst reads a \"" + type + "\" file");
    }
    check(load(work, fstDir, "StdMMapFst", "small.mmap"), "StdMMapFst reads an mmap file");
    check(!load(work, fstDir, "StdFst", "small.mmap"), "StdFst refuses an mmap file");
    check(!load(work, fstDir, "StdFst", "empty.fst"), "StdFst refuses an FST without states");
    check(load(work, fstDir, "StdEmptyFst", null), "StdEmptyFst needs no file");

    for (File f : work.toFile().listFiles()) f.delete();
    work.toFile().delete();
    if (failures > 0) {
      System.out.println(failures + " check(s) failed");
      System.exit(1);
    }
    System.out.println("all checks passed");
  }
}
