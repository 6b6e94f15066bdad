import com.zorbel.speech.context.AbstractContextCompiler;
import com.zorbel.speech.proto.speech.common.RecognitionContextOuterClass.RecognitionContext;
import com.zorbel.speech.proto.speech.common.RecognitionContextOuterClass.RequestContext;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * The context compiler through the real engine library: a contacts model
 * configuration, loaded from its text file and from PipelineDef bytes,
 * compiles a top-contacts context into a class FST file and its symbol file,
 * which a recognizer's resource manager then loads; and the calls that
 * answer false. Arguments: the library and the test-data folder.
 */
public class ContextCompilerJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static class ContextCompiler extends AbstractContextCompiler {}

  static void write(Path path, String text) throws Exception {
    Files.write(path, text.getBytes(StandardCharsets.UTF_8));
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    String dataDir = args[1];
    Path work = Files.createTempDirectory("context_compiler");
    write(work.resolve("phones.syms"),
        "<epsilon> 0\nsil 1\nk 2\no 3\ns 4\na 5\nn 6\nd 7\ni 8\nm 9\nu 10\n");
    write(work.resolve("names.dict"), "Kosa k o s a\nNodi n o d i\nMudi m u d i\n");
    String[] dirs = {work.toString()};
    String config = new File(dataDir, "context_compiler_pipeline.txt").getPath();
    byte[] configBytes =
        Files.readAllBytes(new File(dataDir, "context_compiler_pipeline.bin").toPath());

    RequestContext.Builder contacts = RequestContext.newBuilder()
        .setType(RequestContext.ContextType.TOP_CONTACTS);
    contacts.getTopContactsContextBuilder().addTopContactBuilder().setName("Kosa Nodi");
    contacts.getTopContactsContextBuilder().addTopContactBuilder().setName("Kosa Mudi");
    byte[] context = RecognitionContext.newBuilder().addRequestContext(contacts).build()
        .toByteArray();

    ContextCompiler compiler = new ContextCompiler();
    check(!compiler.compile(context, work.toString(), ""), "compile before init is false");
    check(compiler.initFromFile(config, dirs), "configuration from its file");
    Path out = Files.createDirectory(work.resolve("out"));
    check(compiler.compile(context, out.toString(), ""), "compile after init from file");
    check(compiler.initFromProto(configBytes, dirs), "configuration from PipelineDef bytes");
    check(!compiler.initFromProto(new byte[] {(byte) 0xff}, dirs), "bad PipelineDef bytes");
    check(!compiler.compile(new byte[] {(byte) 0xff, (byte) 0xff}, out.toString(), ""),
        "bad context bytes");
    // An empty contact list: no request context, or a TOP_CONTACTS entry
    // without its contacts ("No dynamic class context of type 6 was found.").
    Object[][] noContacts = {
        {"no request context", RecognitionContext.getDefaultInstance()},
        {"a TOP_CONTACTS entry without contacts", RecognitionContext.newBuilder()
            .addRequestContext(RequestContext.newBuilder()
                .setType(RequestContext.ContextType.TOP_CONTACTS)).build()},
    };
    for (Object[] c : noContacts) {
      check(!compiler.compile(((RecognitionContext) c[1]).toByteArray(), out.toString(), ""),
          "compile of " + c[0] + " is false");
    }
    Files.delete(out.resolve("CONTACT_NAME.fst"));
    check(compiler.compile(context, out.toString(), "unused"), "compile after init from bytes");
    Path fst = out.resolve("CONTACT_NAME.fst");
    Path syms = out.resolve("CONTACT_NAME.syms");
    check(Files.size(fst) > 0 && Files.size(syms) > 0, "class FST and symbol files written");

    Path loader = work.resolve("load.txt");
    write(loader, "resource { name: \"contacts_fst\" classname: \"StdMMapFst\" params {"
        + " [vesko.FstParams.id] { filename: \"" + fst + "\" } } }\n"
        + "resource { name: \"contacts_wordlist\" classname: \"SymbolTable\" params {"
        + " [vesko.SymbolTableParams.id] { filename: \"" + syms + "\" binary: true } } }\n");
    ResourceManager rm = new ResourceManager();
    check(rm.initFromFile(loader.toString(), dirs), "the files load as StdMMapFst and SymbolTable");
    rm.delete();

    check(compiler.delete(), "delete");
    check(!compiler.delete(), "second delete is false");
    check(!compiler.compile(context, out.toString(), ""), "compile after delete is false");
    check(!compiler.initFromFile(config, dirs), "init after delete is false");
    ContextCompiler unused = new ContextCompiler();
    check(unused.delete(), "delete of a never initialised compiler");

    for (File f : out.toFile().listFiles()) f.delete();
    out.toFile().delete();
    for (File f : work.toFile().listFiles()) f.delete();
    work.toFile().delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
