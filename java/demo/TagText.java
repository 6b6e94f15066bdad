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

/**
 * Reads texts as actions with arguments: the semantic tagger over a frame
 * of two action grammars ("call" with a CONTACT argument, "open" with an APP
 * argument), with the app's contacts and app names as validators.
 * Arguments: the engine library, a directory whose actions/ holds call.far
 * and open.far (as tagger_jni_files_writer writes them).
 */
public class TagText {
  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    byte[] config = ZumbrelConfig.newBuilder().setLanguage("en-US")
        .setValidatorManagerConfig(ValidatorManagerConfig.newBuilder()
            .setDotInEmails("dot").setAtInEmails("at").setDotInUrls("dot"))
        .setDecoderConfig(DecoderConfig.newBuilder())
        .setCanonicalizeToFullContacts(true).build().toByteArray();
    Tagger tagger = Tagger.create(config);
    Sample.require(tagger != null, "tagger create");
    ActionFrameManager manager = new ActionFrameManager();
    ActionFrame frame = manager.loadActionFrame(ActionSetConfig.newBuilder()
        .setResourcePath(args[1] + "/actions")
        .addAction(ActionConfig.newBuilder().setActionName("call").setExportName("Call"))
        .addAction(ActionConfig.newBuilder().setActionName("open").setExportName("OpenApp"))
        .build().toByteArray());
    Sample.require(frame != null, "load the action frame");
    UserValidators validators = new UserValidators(config);
    validators.setContacts(new String[] {"john smith", "dr who"});
    validators.addMapBasedValidator("APP", new String[] {"maps"},
        new String[] {"org.example.maps"});

    for (String text : new String[] {"call john", "open maps", "close the door"}) {
      byte[] results = tagger.tag(frame, validators, text);
      System.out.println("\"" + text + "\": " + describe(ZumbrelTaggerResults.parseFrom(results)));
    }
    validators.delete();
    frame.delete();
    manager.delete();
    tagger.delete();
  }

  /** The hypotheses as "Action name=value (TYPE) ...". */
  static String describe(ZumbrelTaggerResults results) {
    if (results.getHypothesisCount() == 0) return "no action";
    StringBuilder line = new StringBuilder();
    for (HypothesisResult h : results.getHypothesisList()) {
      line.append(h.getActionExportName());
      for (ActionArgument a : h.getActionArgumentList()) {
        line.append(' ').append(a.getName()).append('=').append(a.getValue())
            .append(" (").append(a.getType()).append(')');
      }
    }
    return line.toString();
  }
}
