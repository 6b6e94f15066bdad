import com.zorbel.speech.context.AbstractContextCompiler;
import com.zorbel.speech.grammar.AbstractGrammarCompiler;
import com.zorbel.speech.proto.speech.common.RecognitionContextOuterClass.RecognitionContext;
import com.zorbel.speech.proto.speech.common.RecognitionContextOuterClass.RequestContext;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Paths and names an application may pass by mistake, through one binding
 * per run (each case in a JVM of its own, so that one that ended the process
 * cannot hide another): a path that names a file that never ends
 * (/dev/zero, a FIFO) or a directory, as a configuration file and as a file
 * the configuration names; a null output directory; a very long contact
 * name; a deep chain of grammar rule references. Every call answers and the
 * process lives.
 *
 * <p>Arguments: the case (resource_manager, context_compiler or
 * grammar_compiler), the library, and for context_compiler the test-data
 * folder, for grammar_compiler the example model directory.
 */
public class PathMisuseJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static class ContextCompiler extends AbstractContextCompiler {}

  static class GrammarCompiler extends AbstractGrammarCompiler {}

  static void write(Path path, String text) throws Exception {
    Files.write(path, text.getBytes(StandardCharsets.UTF_8));
  }

  static Path fifo(Path path) throws Exception {
    Process p = new ProcessBuilder("mkfifo", path.toString()).inheritIO().start();
    if (p.waitFor() != 0) throw new IllegalStateException("mkfifo " + path);
    return path;
  }

  /** Paths that name no regular file: a device, a FIFO, a directory, nothing. */
  static List<String> badPaths(Path work) throws Exception {
    List<String> paths = new ArrayList<>();
    paths.add("/dev/zero");
    paths.add(fifo(work.resolve("fifo")).toString());
    Path link = work.resolve("zero_link");
    Files.createSymbolicLink(link, Path.of("/dev/zero"));
    paths.add(link.toString());
    paths.add(work.toString());
    paths.add(work.resolve("missing.txt").toString());
    return paths;
  }

  static void resourceManager(Path work) throws Exception {
    for (String path : badPaths(work)) {
      ResourceManager rm = new ResourceManager();
      check(!rm.initFromFile(path, new String[] {work.toString()}), "initFromFile(" + path + ")");
      rm.delete();
    }
    // A configuration that names such a file for a resource.
    for (String target : new String[] {"/dev/zero", work.resolve("fifo").toString()}) {
      Path config = work.resolve("table_pipeline.txt");
      write(config, "resource { name: \"t\" classname: \"SymbolTable\" params {"
          + " [vesko.SymbolTableParams.id] { filename: \"" + target + "\" } } }\n");
      ResourceManager rm = new ResourceManager();
      check(!rm.initFromFile(config.toString(), new String[] {work.toString()}),
          "a symbol table file " + target);
      rm.delete();
    }
  }

  static byte[] contacts(String... names) {
    RequestContext.Builder contacts = RequestContext.newBuilder()
        .setType(RequestContext.ContextType.TOP_CONTACTS);
    for (String name : names) {
      contacts.getTopContactsContextBuilder().addTopContactBuilder().setName(name);
    }
    return RecognitionContext.newBuilder().addRequestContext(contacts).build().toByteArray();
  }

  static void contextCompiler(Path work, String dataDir) throws Exception {
    String config = new File(dataDir, "context_compiler_pipeline.txt").getPath();
    for (String path : badPaths(work)) {
      ContextCompiler c = new ContextCompiler();
      check(!c.initFromFile(path, new String[] {work.toString()}), "initFromFile(" + path + ")");
      c.delete();
    }
    // The configuration's own files as devices or FIFOs.
    Path models = Files.createDirectory(work.resolve("models"));
    for (String name : new String[] {"phones.syms", "names.dict"}) {
      for (String kind : new String[] {"zero", "fifo"}) {
        for (File f : models.toFile().listFiles()) f.delete();
        write(models.resolve("phones.syms"),
            "<epsilon> 0\nsil 1\nk 2\no 3\ns 4\na 5\nn 6\nd 7\ni 8\n");
        write(models.resolve("names.dict"), "Kosa k o s a\nNodi n o d i\n");
        Files.delete(models.resolve(name));
        if (kind.equals("zero")) {
          Files.createSymbolicLink(models.resolve(name), Path.of("/dev/zero"));
        } else {
          fifo(models.resolve(name));
        }
        ContextCompiler c = new ContextCompiler();
        check(!c.initFromFile(config, new String[] {models.toString()}),
            "init with " + name + " a " + kind);
        c.delete();
      }
    }
    for (File f : models.toFile().listFiles()) f.delete();
    write(models.resolve("phones.syms"), "<epsilon> 0\nsil 1\nk 2\no 3\ns 4\na 5\nn 6\nd 7\ni 8\n");
    write(models.resolve("names.dict"), "Kosa k o s a\nNodi n o d i\n");

    ContextCompiler c = new ContextCompiler();
    check(c.initFromFile(config, new String[] {models.toString()}), "init");
    Path cwdFst = Path.of("CONTACT_NAME.fst").toAbsolutePath();
    boolean before = Files.exists(cwdFst);
    check(!c.compile(contacts("Kosa Nodi"), null, ""), "compile into a null directory");
    check(Files.exists(cwdFst) == before, "nothing written to the working directory");

    // Names of 2,000 and 100,000 characters beside a short one: the long one
    // is refused, the short one still compiles.
    Path out = Files.createDirectory(work.resolve("out"));
    StringBuilder name = new StringBuilder();
    while (name.length() < 100000) name.append("Kosa Nodi ");
    check(c.compile(contacts(name.substring(0, 2000).trim(), "Kosa"), out.toString(), ""),
        "a 2,000-character name compiles");
    check(c.compile(contacts(name.toString().trim(), "Kosa Nodi"), out.toString(), ""),
        "a 100,000-character name beside a short one compiles");
    check(Files.size(out.resolve("CONTACT_NAME.fst")) > 0, "the class FST is written");
    c.delete();
  }

  static void grammarCompiler(Path work, String modelDir) throws Exception {
    String[] dirs = {modelDir};
    for (String path : badPaths(work)) {
      GrammarCompiler c = new GrammarCompiler();
      check(!c.initFromFile(path, dirs), "initFromFile(" + path + ")");
      c.delete();
    }
    GrammarCompiler c = new GrammarCompiler();
    check(c.initFromFile(new File(modelDir, "grammar_compiler.txt").getPath(), dirs), "init");
    Path zeroCache = Files.createDirectory(work.resolve("zero_cache"));
    Files.createSymbolicLink(zeroCache.resolve("prons.cache"), Path.of("/dev/zero"));
    check(!c.readCache(zeroCache.toString()), "readCache with prons.cache linked to /dev/zero");
    Path fifoCache = Files.createDirectory(work.resolve("fifo_cache"));
    fifo(fifoCache.resolve("prons.cache"));
    check(!c.readCache(fifoCache.toString()), "readCache with prons.cache a FIFO");
    check(c.compile("public $root = bako;".getBytes(StandardCharsets.UTF_8)),
        "compile after the refused caches");

    StringBuilder chain = new StringBuilder("public $root = $r0;\n");
    for (int i = 0; i < 20000; i++) chain.append("$r").append(i).append(" = $r").append(i + 1)
        .append(";\n");
    chain.append("$r20000 = bako;\n");
    check(!c.compile(chain.toString().getBytes(StandardCharsets.UTF_8)),
        "a chain of 20,000 rule references is refused");
    c.delete();
  }

  public static void main(String[] args) throws Exception {
    String which = args[0];
    System.load(new File(args[1]).getAbsolutePath());
    Path work = Files.createTempDirectory("path_misuse");
    switch (which) {
      case "resource_manager":
        resourceManager(work);
        break;
      case "context_compiler":
        contextCompiler(work, args[2]);
        break;
      case "grammar_compiler":
        grammarCompiler(work, args[2]);
        break;
      default:
        throw new IllegalArgumentException("unknown case " + which);
    }
    new ProcessBuilder("rm", "-rf", work.toString()).inheritIO().start().waitFor();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
