import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * The kefo example of docs/formats.md through the phone library, whose
 * build of the network reader differs from the engine's (it runs version 3
 * and brings the example's version 2 up as it loads): the example network
 * and its definition load and run a session, a network cut short is
 * refused by the resource manager and one without an output layer by the
 * session. Arguments: the phone library and the document.
 */
public class FormatsPhoneDocJniTest {
  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    DocExamples doc = DocExamples.read(Path.of(args[1]));
    Path work = Files.createTempDirectory("formats_phone_doc");
    Path dir = doc.writeAll(work.resolve("examples"));
    String def = "tiny_lstm_pipeline.txt";

    String got = FormatsModelsDocJniTest.stage(dir.resolve(def), null, dir, true);
    FormatsModelsDocJniTest.check(got.equals("none"), def + " loads and runs a session (" + got
        + ")");
    Path cut = FormatsModelsDocJniTest.copyWith(doc, work, "tiny_network.kefo",
        FormatsModelsDocJniTest.truncate(1));
    got = FormatsModelsDocJniTest.stage(cut.resolve(def), null, cut, true);
    FormatsModelsDocJniTest.check(got.equals("load"),
        "a network cut short by one byte: refused at load (" + got + ")");
    Path open = FormatsModelsDocJniTest.copyWith(doc, work, "tiny_network.kefo",
        FormatsModelsDocJniTest.replace(FormatsModelsDocJniTest.LAYER_MODE_3,
            FormatsModelsDocJniTest.LAYER_MODE_1));
    got = FormatsModelsDocJniTest.stage(open.resolve(def), null, open, true);
    FormatsModelsDocJniTest.check(got.equals("run 2"),
        "a network without an output layer: refused at run 2 (" + got + ")");

    FormatsModelsDocJniTest.deleteTree(work.toFile());
    if (FormatsModelsDocJniTest.failures > 0) {
      System.out.println(FormatsModelsDocJniTest.failures + " check(s) failed");
      System.exit(1);
    }
    System.out.println("all checks passed");
  }
}
