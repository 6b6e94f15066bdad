import com.zorbel.speech.grammar.AbstractGrammarCompiler;
import java.io.File;
import java.nio.charset.StandardCharsets;

/**
 * Compiles an ABNF grammar over the example model set into the decoder
 * graph (CLG) and its word table, then recognizes the example words with a
 * recognizer over them. Arguments: the engine library, the example model
 * directory (<build>/examples/words), a directory for the compiled graph.
 */
public class CompileGrammar {
  static class GrammarCompiler extends AbstractGrammarCompiler {}

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    String models = args[1], out = args[2];
    new File(out).mkdirs();

    GrammarCompiler compiler = new GrammarCompiler();
    Sample.require(compiler.initFromFile(models + "/grammar_compiler.txt", new String[] {models}),
        "grammar compiler init");
    byte[] abnf = "public $root = (bako | dimu | lesa | runo)+;".getBytes(StandardCharsets.UTF_8);
    Sample.require(compiler.compile(abnf), "compile");
    Sample.require(compiler.writeClgFst(out + "/grammar_clg.fst", out + "/grammar_clg_words.syms"),
        "write the CLG");
    compiler.delete();

    // grammar_recognizer.txt loads those two files; `out` is searched first.
    System.out.println(Sample.recognize(models + "/grammar_recognizer.txt",
        new String[] {out, models}, Sample.pcm(models + "/example_words.wav"),
        Sample.at16kHz().build()));
  }
}
