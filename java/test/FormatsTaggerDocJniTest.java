import com.google.protobuf.Descriptors.Descriptor;
import com.google.protobuf.Descriptors.FieldDescriptor;
import com.google.protobuf.Message;
import com.google.protobuf.TextFormat;
import com.google.protobuf.UninitializedMessageException;
import com.zorbel.speech.context.AbstractContextCompiler;
import com.zorbel.speech.grammar.zumbrel.ActionFrame;
import com.zorbel.speech.grammar.zumbrel.ActionFrameManager;
import com.zorbel.speech.grammar.zumbrel.Tagger;
import com.zorbel.speech.grammar.zumbrel.UserValidators;
import com.zorbel.speech.proto.speech.common.RecognitionContextOuterClass.RecognitionContext;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelConfigOuterClass.ActionSetConfig;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelConfigOuterClass.ZumbrelConfig;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelTaggerResultsOuterClass.ActionArgument;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelTaggerResultsOuterClass.ArgumentType;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelTaggerResultsOuterClass.HypothesisResult;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelTaggerResultsOuterClass.ZumbrelTaggerResults;
import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.Recognizer.StatusCode;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.stream.Stream;

/**
 * The examples of the file-format document's messages and tagger sections,
 * through the entry points an app uses: each message parsed from its text
 * form (every required field named by the section, and refused by build()
 * when dropped), the session parameters in a session, the context through
 * the context compiler, the tagger configuration in Tagger.create, and the
 * action archive that fstcompile and farcreate build from the rule's text,
 * loaded with loadActionFrame and tagging "launch maps"; the same rule
 * without its final space arc still loads, tags nothing and is named in a
 * warning of the native log; and the date-annotation library example,
 * compiled, in a validator of "TIME". Arguments: the engine library, the
 * document, the tree's examples/pipeline.txt, the context compiler's test
 * definition, a C compiler; SPEECH_ANDROID_LOG_FILE names the native log.
 */
public class FormatsTaggerDocJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static <B extends Message.Builder> B parse(DocExamples doc, String name, B builder)
      throws Exception {
    TextFormat.merge(new String(doc.get(name), StandardCharsets.UTF_8), builder);
    return builder;
  }

  /** The required fields of the message type and of every message type it holds. */
  static void requiredFields(Descriptor type, Set<Descriptor> seen, List<String> out) {
    if (!seen.add(type)) return;
    for (FieldDescriptor f : type.getFields()) {
      if (f.isRequired()) out.add(type.getName() + "." + f.getName());
      if (f.getJavaType() == FieldDescriptor.JavaType.MESSAGE) {
        requiredFields(f.getMessageType(), seen, out);
      }
    }
  }

  /**
   * Every required field set in the example, wherever it is nested: the
   * copy without it must not build, and the exception must name it.
   */
  static void dropsRefused(String example, Message.Builder root, Message.Builder at, String path) {
    for (FieldDescriptor f : at.getDescriptorForType().getFields()) {
      String here = path.isEmpty() ? f.getName() : path + "." + f.getName();
      if (f.isRequired() && at.hasField(f)) {
        Object kept = at.getField(f);
        at.clearField(f);
        String refusal = "";
        try {
          root.build();
        } catch (UninitializedMessageException e) {
          refusal = e.getMessage();
        }
        check(refusal.contains(here), example + " without " + here + " does not build");
        at.setField(f, kept);
      }
      if (f.getJavaType() != FieldDescriptor.JavaType.MESSAGE) continue;
      if (f.isRepeated()) {
        for (int i = 0; i < at.getRepeatedFieldCount(f); ++i) {
          dropsRefused(example, root, at.getRepeatedFieldBuilder(f, i), here + "[" + i + "]");
        }
      } else if (at.hasField(f)) {
        dropsRefused(example, root, at.getFieldBuilder(f), here);
      }
    }
  }

  /** The text of the document from the heading to the next heading of its level. */
  static String section(Path doc, String heading) throws Exception {
    String text = new String(Files.readAllBytes(doc), StandardCharsets.UTF_8);
    int start = text.indexOf("\n" + heading + "\n");
    if (start < 0) return "";
    int end = text.indexOf("\n## ", start + heading.length() + 2);
    return text.substring(start, end < 0 ? text.length() : end);
  }

  /** Runs the shell command in dir, without the sanitizer runtime this JVM preloads. */
  static void run(Path dir, String command) throws Exception {
    ProcessBuilder b = new ProcessBuilder("sh", "-c", command).directory(dir.toFile()).inheritIO();
    b.environment().remove("LD_PRELOAD");
    check(b.start().waitFor() == 0, "in " + dir.getFileName() + ": " + command);
  }

  /**
   * A rule in OpenFst's text form: the pieces alternately read (and
   * written) and written only, one byte per arc.
   */
  static String rule(String... pieces) {
    StringBuilder s = new StringBuilder();
    int state = 0;
    for (int i = 0; i < pieces.length; ++i) {
      for (byte b : pieces[i].getBytes(StandardCharsets.UTF_8)) {
        s.append(state).append(' ').append(state + 1).append(' ').append(i % 2 == 0 ? b : 0)
            .append(' ').append(b).append('\n');
        ++state;
      }
    }
    return s.append(state).append('\n').toString();
  }

  /** The best hypothesis as "export|name=value:TYPE|tagged", or "no action". */
  static String best(byte[] results) throws Exception {
    ZumbrelTaggerResults r = ZumbrelTaggerResults.parseFrom(results);
    if (r.getHypothesisCount() == 0) return "no action";
    HypothesisResult h = r.getHypothesis(0);
    StringBuilder s = new StringBuilder(h.getActionExportName());
    for (ActionArgument a : h.getActionArgumentList()) {
      s.append('|').append(a.getName()).append('=').append(a.getValue()).append(':')
          .append(a.getType() == ArgumentType.USER_DEFINED ? "USER_DEFINED" : a.getType().name());
    }
    return s.append('|').append(h.getTaggedHypothesis()).toString();
  }

  static String logSince(Path log, long start) throws Exception {
    if (!Files.exists(log)) return "";
    byte[] all = Files.readAllBytes(log);
    int from = (int) Math.min(start, all.length);
    return new String(all, from, all.length - from, StandardCharsets.UTF_8);
  }

  static class ContextCompiler extends AbstractContextCompiler {}

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    Path docPath = Path.of(args[1]);
    DocExamples doc = DocExamples.read(docPath);
    Path work = doc.writeAll(Files.createTempDirectory("formats_tagger_doc"));
    String logFile = System.getenv("SPEECH_ANDROID_LOG_FILE");
    check(logFile != null, "SPEECH_ANDROID_LOG_FILE is set");
    Path log = Path.of(logFile == null ? work.resolve("unset.log").toString() : logFile);

    // The messages: the section names every required field, the examples
    // have them all and lose their build without any of them.
    String messages = section(docPath, "## Messages the entry points take");
    List<String> required = new ArrayList<>();
    Set<Descriptor> seen = new HashSet<>();
    for (Descriptor type : new Descriptor[] {RecognizerSessionParams.getDescriptor(),
             RecognitionContext.getDescriptor(), ZumbrelConfig.getDescriptor(),
             ActionSetConfig.getDescriptor()}) {
      requiredFields(type, seen, required);
    }
    for (String field : required) {
      String name = field.substring(field.indexOf('.') + 1);
      check(messages.contains("`" + name + "`"), "the messages section names " + field);
    }
    ZumbrelConfig.Builder config = parse(doc, "tagger_config.txt", ZumbrelConfig.newBuilder());
    ActionSetConfig.Builder actions =
        parse(doc, "launch_actions.txt", ActionSetConfig.newBuilder());
    RecognizerSessionParams.Builder session =
        parse(doc, "session_params.txt", RecognizerSessionParams.newBuilder());
    RecognitionContext.Builder context =
        parse(doc, "contacts_context.txt", RecognitionContext.newBuilder());
    check(config.isInitialized() && actions.isInitialized() && session.isInitialized()
            && context.isInitialized(), "the message examples build");
    dropsRefused("tagger_config.txt", config, config, "");
    dropsRefused("launch_actions.txt", actions, actions, "");

    // The session parameters in a session of the tree's endpointer pipeline.
    ResourceManager rm = new ResourceManager();
    check(rm.initFromFile(args[2], new String[] {}), "resource manager of " + args[2]);
    PcmRecognizer recognizer = new PcmRecognizer();
    check(recognizer.initFromFile(rm, args[2]) == 0, "recognizer of " + args[2]);
    recognizer.reset(new byte[(int) session.getSampleRate() / 5 * 2]);  // 0.2 s
    StatusCode status =
        NativeRecognitionResult.parseFrom(recognizer.run(session.build().toByteArray())).getStatus();
    check(status == StatusCode.STATUS_SUCCESS, "a session with session_params.txt: " + status);
    recognizer.delete();
    rm.delete();

    // The context through the context compiler, over a two-word dictionary.
    Files.write(work.resolve("phones.syms"),
        "<epsilon> 0\nsil 1\nk 2\no 3\ns 4\na 5\nn 6\nd 7\ni 8\n".getBytes(StandardCharsets.UTF_8));
    Files.write(work.resolve("names.dict"),
        "Kosa k o s a\nNodi n o d i\n".getBytes(StandardCharsets.UTF_8));
    ContextCompiler compiler = new ContextCompiler();
    Path compiled = Files.createDirectory(work.resolve("compiled"));
    check(compiler.initFromFile(args[3], new String[] {work.toString()})
            && compiler.compile(context.build().toByteArray(), compiled.toString(), "")
            && Files.size(compiled.resolve("CONTACT_NAME.fst")) > 0,
        "contacts_context.txt compiles");
    compiler.delete();

    // The archive from the rule's text, as the section's commands build it.
    run(work, "fstcompile launch.fst.txt ZUMBREL_launch && mkdir -p actions"
        + " && farcreate ZUMBREL_launch actions/launch.far");
    // The same rule without its last arc, the final space.
    List<String> lines = Files.readAllLines(work.resolve("launch.fst.txt"));
    String last = lines.get(lines.size() - 2);
    check(last.endsWith(" 32 32"), "the rule's last arc reads and writes a space");
    List<String> cut = new ArrayList<>(lines.subList(0, lines.size() - 2));
    cut.add(last.substring(0, last.indexOf(' ')));
    Path unspaced = Files.createDirectory(work.resolve("unspaced"));
    Files.write(unspaced.resolve("launch.fst.txt"), cut);
    run(unspaced, "fstcompile launch.fst.txt ZUMBREL_launch && mkdir -p actions"
        + " && farcreate ZUMBREL_launch actions/launch.far");

    Tagger tagger = Tagger.create(config.build().toByteArray());
    check(tagger != null, "Tagger.create takes tagger_config.txt");
    UserValidators validators = new UserValidators(config.build().toByteArray());
    String resourcePath = actions.getResourcePath();
    String[][] cases = {
        // text, tagged by the rule with its final space, by the one without
        {"launch maps", "Launch|app=maps:USER_DEFINED|launch <APP:app>maps</APP> ", "no action"},
        {"  Launch   Maps ", "Launch|app=maps:USER_DEFINED|launch <APP:app>maps</APP> ",
            "no action"},
        {"launch maps now", "no action", "no action"},
    };
    for (Path dir : new Path[] {work, unspaced}) {
      boolean spaced = dir == work;
      long logStart = Files.exists(log) ? Files.size(log) : 0;
      ActionFrameManager manager = new ActionFrameManager();
      actions.setResourcePath(dir.resolve(resourcePath).toString());
      ActionFrame frame = manager.loadActionFrame(actions.build().toByteArray());
      String which = spaced ? "the rule" : "the rule without its final space";
      check(frame != null, "loadActionFrame loads " + which);
      String warning = "Rule ZUMBREL_launch in " + dir.resolve(resourcePath).resolve("launch.far")
          + " can never match a text: none of the inputs it accepts ends with a space";
      String logged = logSince(log, logStart);
      check(logged.contains(warning) == !spaced,
          which + (spaced ? ": no warning" : ": the warning") + " (log: " + logged.trim() + ")");
      for (String[] c : cases) {
        String got = frame == null || tagger == null ? "null"
            : best(tagger.tag(frame, validators, c[0]));
        String want = spaced ? c[1] : c[2];
        check(got.equals(want), which + ": \"" + c[0] + "\" gives " + got);
      }
      if (frame != null) frame.delete();
      manager.delete();
    }
    validators.delete();

    // The date-annotation library, compiled: it refuses the "TIME" spans
    // that pass unchecked without it; at version 8,083,999 it is not taken.
    Path dates = Files.createDirectory(work.resolve("dates"));
    String source = new String(doc.get("dates.c"), StandardCharsets.UTF_8);
    check(source.contains("(char)0xa0"), "dates.c holds the varint's first byte");
    Files.writeString(dates.resolve("dates.c"), source);
    Files.writeString(dates.resolve("old_dates.c"), source.replace("(char)0xa0", "(char)0x9f"));
    run(dates, args[4] + " -shared -fPIC -o libdates.so dates.c && " + args[4]
        + " -shared -fPIC -o libold_dates.so old_dates.c");
    Files.writeString(dates.resolve("wake.fst.txt"),
        rule("wake me at ", "<TIME:when>", "five pm", "</TIME>", " "));
    run(dates, "fstcompile wake.fst.txt ZUMBREL_wake && mkdir -p actions"
        + " && farcreate ZUMBREL_wake actions/wake.far");
    ActionFrameManager manager = new ActionFrameManager();
    actions.setResourcePath(dates.resolve("actions").toString());
    actions.getActionBuilder(0).setActionName("wake").setExportName("Wake");
    ActionFrame frame = manager.loadActionFrame(actions.build().toByteArray());
    check(frame != null, "loadActionFrame loads the TIME rule");
    String unchecked = "Wake|when=five pm:TIME|wake me at <TIME:when>five pm</TIME> ";
    String[][] libraries = {
        {"no library", null, unchecked},
        {"dates.c", dates.resolve("libdates.so").toString(), "no action"},
        {"dates.c at version 8,083,999", dates.resolve("libold_dates.so").toString(), unchecked},
    };
    for (String[] l : libraries) {
      UserValidators v = new UserValidators(config.build().toByteArray());
      if (l[1] != null) v.addTrovelinValidator("TIME", l[1], 0);
      String got = frame == null || tagger == null ? "null"
          : best(tagger.tag(frame, v, "wake me at five pm"));
      check(got.equals(l[2]), l[0] + ": \"wake me at five pm\" gives " + got);
      v.delete();
    }
    if (frame != null) frame.delete();
    manager.delete();
    if (tagger != null) tagger.delete();
    try (Stream<Path> files = Files.walk(work)) {
      files.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
    }

    if (failures > 0) {
      System.out.println(failures + " check(s) failed");
      System.exit(1);
    }
    System.out.println("all checks passed");
  }
}
