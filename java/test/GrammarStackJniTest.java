import com.zorbel.speech.grammar.AbstractGrammarCompiler;
import java.io.File;
import java.nio.charset.StandardCharsets;

/**
 * The deepest grammars the grammar compiler accepts, compiled through its
 * Java entry points on a thread whose stack is as small as an app's worker
 * threads have (1 MB unless given): groups nested as deep as the parser
 * lets them, in plain parentheses and in every form of group, and a chain
 * of 1,000 rules that ends in such groups. Each compiles; one group or one
 * rule more is refused; the process lives.
 *
 * <p>Arguments: the engine library, the example model directory, and
 * optionally the thread's stack size in bytes.
 */
public class GrammarStackJniTest {
  static int failures = 0;

  static synchronized void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static final class GrammarCompiler extends AbstractGrammarCompiler {}

  /**
   * core inside groups nested depth deep: plain parentheses, or each form
   * of group in turn (alternatives under a loop, an optional group with a
   * tag, one or more, weighted alternatives that may be left out).
   */
  static String nested(String core, int depth, boolean everyForm) {
    String text = core;
    for (int i = 0; i < depth; i++) {
      if (!everyForm) {
        text = "(" + text + ")";
      } else if (i % 4 == 0) {
        text = "(" + text + " | bako)*";
      } else if (i % 4 == 1) {
        text = "[" + text + " {t}]";
      } else if (i % 4 == 2) {
        text = "(" + text + ")+";
      } else {
        text = "(/0.5/ " + text + " | /0.5/ bako)<0-1>";
      }
    }
    return text;
  }

  /** $r0 = $r1; ... $r(rules-2) = $r(rules-1); $r(rules-1) = last; */
  static String chain(int rules, String last) {
    StringBuilder text = new StringBuilder();
    for (int i = 0; i + 1 < rules; i++) {
      text.append("$r").append(i).append(" = $r").append(i + 1).append(";\n");
    }
    return text.append("$r").append(rules - 1).append(" = ").append(last).append(";\n")
        .toString();
  }

  static boolean compile(AbstractGrammarCompiler c, String grammar) {
    return c.compile(grammar.getBytes(StandardCharsets.UTF_8));
  }

  static void compileDeepest(String modelDir) {
    GrammarCompiler c = new GrammarCompiler();
    check(c.initFromFile(new File(modelDir, "grammar_compiler.txt").getPath(),
        new String[] {modelDir}), "init");
    // The scanner lets groups nest 256 deep; references nest 1,000 rules deep.
    check(compile(c, "public $root = " + nested("dimu", 256, false) + ";"),
        "256 nested parentheses compile");
    check(compile(c, "public $root = " + nested("dimu", 256, true) + ";"),
        "256 nested groups of every form compile");
    check(compile(c, chain(1000, nested("dimu", 256, true))),
        "a chain of 1,000 rules that ends in 256 nested groups compiles");
    check(!compile(c, "public $root = " + nested("dimu", 257, true) + ";"),
        "257 nested groups are refused");
    check(!compile(c, chain(1001, nested("dimu", 256, true))),
        "a chain of 1,001 rules is refused");
    check(compile(c, "public $root = dimu | bako;"), "a small grammar compiles after them");
    c.delete();
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    String modelDir = args[1];
    long stack = args.length > 2 ? Long.parseLong(args[2]) : 1L << 20;
    Runnable r = () -> {
      try {
        compileDeepest(modelDir);
      } catch (Throwable t) {
        t.printStackTrace();
        check(false, "no exception: " + t);
      }
    };
    Thread g = new Thread(null, r, "g", stack);
    g.start();
    g.join();
    System.out.println("stack " + stack + " bytes");
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
