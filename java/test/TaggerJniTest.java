import com.zorbel.speech.grammar.zumbrel.ActionFrame;
import com.zorbel.speech.grammar.zumbrel.ActionFrameManager;
import com.zorbel.speech.grammar.zumbrel.Tagger;
import com.zorbel.speech.grammar.zumbrel.UserValidators;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelConfigOuterClass.ActionConfig;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelConfigOuterClass.ActionSetConfig;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelConfigOuterClass.DecoderConfig;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelConfigOuterClass.ValidatorManagerConfig;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelConfigOuterClass.ZumbrelConfig;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelTaggerResultsOuterClass.ActionArgument;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelTaggerResultsOuterClass.HypothesisResult;
import com.zorbel.speech.proto.speech.zumbrel.ZumbrelTaggerResultsOuterClass.ZumbrelTaggerResults;
import java.io.File;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The tagger through its Java entry points and the real library, over the
 * action archives, frame file and date-library fixture that
 * tagger_jni_files_writer wrote. Arguments: the engine library, the
 * writer's directory, the stand-in date-annotation library.
 */
public class TaggerJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  /** Java validators that count their callbacks and answer by value. */
  static final class CountingValidators extends UserValidators {
    int posteriorCalls;
    int canonicalizeCalls;

    CountingValidators(byte[] config) {
      super(config);
    }

    @Override
    public float getPosterior(String type, String value) {
      posteriorCalls++;
      if (value.equals("boom")) throw new IllegalStateException("no posterior for boom");
      return 0.9f;
    }

    @Override
    public String canonicalize(String type, String value) {
      canonicalizeCalls++;
      if (value.equals("crash")) throw new IllegalStateException("no canonical form for crash");
      if (value.equals("silent")) return null;
      return type + ":" + value.toUpperCase();
    }
  }

  static ZumbrelConfig.Builder config() {
    return ZumbrelConfig.newBuilder()
        .setLanguage("en-US")
        .setValidatorManagerConfig(ValidatorManagerConfig.newBuilder()
                .setDotInEmails("dot")
                .setAtInEmails("at")
                .setDotInUrls("dot"))
        .setDecoderConfig(DecoderConfig.newBuilder());
  }

  /** Actions exported under their own names (the names a frame file's actions have). */
  static byte[] actions(String dir, String... names) {
    ActionSetConfig.Builder set = ActionSetConfig.newBuilder().setResourcePath(dir);
    for (String name : names) {
      set.addAction(ActionConfig.newBuilder().setActionName(name).setExportName(name));
    }
    return set.build().toByteArray();
  }

  /** The results as "action|name=value:TYPE;..." lines, best first. */
  static List<String> describe(byte[] bytes) throws Exception {
    List<String> lines = new ArrayList<>();
    if (bytes == null) {
      lines.add("null");
      return lines;
    }
    for (HypothesisResult h : ZumbrelTaggerResults.parseFrom(bytes).getHypothesisList()) {
      StringBuilder line = new StringBuilder(h.getActionName()).append('|');
      for (ActionArgument a : h.getActionArgumentList()) {
        line.append(a.getName()).append('=').append(a.getValue()).append(':')
            .append(a.getType()).append(';');
      }
      lines.add(line.toString());
    }
    return lines;
  }

  static void expect(Tagger t, ActionFrame f, UserValidators v, String text, String... expected)
      throws Exception {
    List<String> got = describe(t.tagAndGetNBest(f, v, text, 10));
    check(got.equals(Arrays.asList(expected)),
        "\"" + text + "\" tags as " + Arrays.asList(expected) + " (got " + got + ")");
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    String files = args[1];
    String actionDir = files + "/actions";
    String dateLibrary = new File(args[2]).getAbsolutePath();
    byte[] garbage = new byte[] {(byte) 0xff, (byte) 0xff, 0x01};
    byte[] plainConfig = config().build().toByteArray();

    // Configurations: wire-level garbage is refused, missing required
    // fields are not; a failing tagger or frame reaches Java as null.
    check(Tagger.create(garbage) == null, "a tagger from unparsable bytes is null");
    UserValidators refused = new CountingValidators(garbage);
    check(!refused.isValid(), "user validators from unparsable bytes have no native object");
    refused.delete();
    Tagger defaults = Tagger.create(new byte[0]);
    check(defaults != null, "a tagger from an empty configuration");
    if (defaults != null) defaults.delete();
    check(Tagger.create(config()
                  .setDecoderConfig(DecoderConfig.newBuilder().setNumOfActiveStates(0))
                  .build()
                  .toByteArray())
            == null,
        "a tagger whose Init fails is null");
    ActionFrameManager manager = new ActionFrameManager();
    check(manager.loadActionFrame(garbage) == null, "a frame from unparsable bytes is null");
    check(manager.loadActionFrame(actions(actionDir, "missing")) == null,
        "a frame with a missing archive is null");
    check(ActionFrameManager.createFromMMap(files + "/no_such_frames.bin") == null,
        "a memory-mapped manager over a missing file is null");

    Tagger tagger = Tagger.create(plainConfig);
    check(tagger != null, "a tagger from the configuration");
    ActionFrame frame =
        manager.loadActionFrame(actions(actionDir, "call", "play", "open", "turn", "wake", "remind"));
    check(frame != null, "a frame of six actions");
    CountingValidators users = new CountingValidators(plainConfig);
    check(users.isValid(), "user validators from the configuration");
    users.addJavaValidator("SONG");
    users.addJavaValidator("SONG");
    users.addMapBasedValidator("APP", new String[] {"maps", "maps"}, new String[] {"first", "last"});
    users.addMapBasedValidator("APP", new String[] {"maps", "mail"}, new String[] {"uneven"});
    users.addUserValidator("ROOM", new String[] {"kitchen", "hall"});
    users.setContacts(new String[] {"john smith", "john doe", "dr who"});
    users.addTrovelinValidator("TIME", dateLibrary, 0);
    users.addTrovelinValidator("DATE", dateLibrary, 0);

    // Results: nothing matched is an empty array; nativeTag is the 1-best.
    byte[] none = tagger.tagAndGetNBest(frame, users, "close the door", 5);
    check(none != null && none.length == 0, "no match returns an empty array, not null");
    byte[] best = tagger.tagAndGetNBest(frame, users, "open maps", 1);
    check(best.length > 0 && Arrays.equals(tagger.tag(frame, users, "open maps"), best),
        "nativeTag returns the bytes of nativeTagAndGetNBest with n = 1");
    check(tagger.tagAndGetNBest(frame, users, "open maps", 0).length == 0,
        "n = 0 returns an empty array");

    // Native validators: a repeated map key keeps its last value (the uneven
    // arrays added nothing); sets; a date library only for "TIME".
    expect(tagger, frame, users, "open maps", "open|app=last:USER_DEFINED;");
    expect(tagger, frame, users, "turn on kitchen", "turn|room=kitchen:USER_DEFINED;");
    expect(tagger, frame, users, "turn on garage");
    expect(tagger, frame, users, "wake me at five pm", "wake|when=17:00:00:TIME;");
    expect(tagger, frame, users, "remind me five pm", "remind|when=five pm:DATE;");
    // Contacts without the configuration's full-contact setting.
    expect(tagger, frame, users, "call john", "call|who=john:CONTACT;");
    expect(tagger, frame, users, "call dr", "call|who=dr:CONTACT;");

    // Java validators.
    expect(tagger, frame, users, "play yellow", "play|song=SONG:YELLOW:USER_DEFINED;");
    check(users.posteriorCalls == 1 && users.canonicalizeCalls == 1,
        "one getPosterior and one canonicalize call (" + users.posteriorCalls + ", "
            + users.canonicalizeCalls + ")");
    expect(tagger, frame, users, "play hey jude now");
    check(users.posteriorCalls == 1, "a value over the word limit is not sent to Java");
    expect(tagger, frame, users, "play boom");
    check(users.posteriorCalls == 2, "a throwing getPosterior was called once and drops the span");
    expect(tagger, frame, users, "play crash", "play|song=crash:USER_DEFINED;");
    expect(tagger, frame, users, "play silent", "play|song=silent:USER_DEFINED;");
    check(users.canonicalizeCalls == 3,
        "a throwing or null canonicalize falls back (" + users.canonicalizeCalls + " calls)");

    // The contact settings of the configuration take effect.
    CountingValidators full = new CountingValidators(config()
            .setCanonicalizeToFullContacts(true)
            .setValidatorManagerConfig(ValidatorManagerConfig.newBuilder()
                    .setDotInEmails("dot")
                    .setAtInEmails("at")
                    .setDotInUrls("dot")
                    .setContactKeyWords("dr mr"))
            .build()
            .toByteArray());
    full.setContacts(new String[] {"john smith", "john doe", "dr who"});
    expect(tagger, frame, full, "call john", "call|who=john doe##john smith:CONTACT;");
    expect(tagger, frame, full, "call dr");
    full.delete();

    // A frame from the memory-mapped file, and combined with an archive's.
    ActionFrameManager mapped = ActionFrameManager.createFromMMap(files + "/frames.bin");
    check(mapped != null, "a memory-mapped manager over frames.bin");
    if (mapped != null) {
      ActionFrame fromFile = mapped.loadActionFrame(actions("/nonexistent", "alarm"));
      ActionFrame fromFar = mapped.loadActionFrame(actions(actionDir, "open"));
      check(fromFile != null && fromFar != null, "frames from the file and from an archive");
      if (fromFile != null && fromFar != null) {
        expect(tagger, fromFile, users, "sound the alarm", "alarm|");
        ActionFrame both = mapped.combine(fromFile, fromFar);
        expect(tagger, both, users, "sound the alarm", "alarm|");
        expect(tagger, both, users, "open maps", "open|app=last:USER_DEFINED;");
        both.delete();
        fromFile.delete();
        fromFar.delete();
      }
      mapped.delete();
    }
    // A frame file whose rule's arcs are not sorted by input label tags as
    // its sorted twin, frames.bin.
    for (String file : new String[] {"frames.bin", "unsorted_frames.bin"}) {
      ActionFrameManager twin = ActionFrameManager.createFromMMap(files + "/" + file);
      check(twin != null, "a memory-mapped manager over " + file);
      if (twin == null) continue;
      ActionFrame fromFile = twin.loadActionFrame(actions("/nonexistent", "alarm"));
      check(fromFile != null, "a frame from " + file);
      if (fromFile != null) {
        expect(tagger, fromFile, users, "sound the alarm", "alarm|");
        expect(tagger, fromFile, users, "Ring the alarm", "alarm|");
        expect(tagger, fromFile, users, "ring the bell");
        fromFile.delete();
      }
      twin.delete();
    }

    // Every delete is safe twice (the second passes 0).
    frame.delete();
    frame.delete();
    users.delete();
    users.delete();
    tagger.delete();
    tagger.delete();
    manager.delete();
    manager.delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
