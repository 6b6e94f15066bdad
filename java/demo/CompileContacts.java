import com.zorbel.speech.context.AbstractContextCompiler;
import com.zorbel.speech.proto.speech.common.RecognitionContextOuterClass.RecognitionContext;
import com.zorbel.speech.proto.speech.common.RecognitionContextOuterClass.RequestContext;
import java.io.File;

/**
 * A contact list in the contacts example: spliced into the graph at
 * "$CONTACT" per session, from the session's recognition context; then
 * compiled beforehand by the context compiler and loaded from its files.
 * Arguments: the engine library, the contacts example directory
 * (<build>/examples/contacts), a directory for the compiled list.
 */
public class CompileContacts {
  static class ContextCompiler extends AbstractContextCompiler {}

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    String models = args[1], out = args[2];
    new File(out).mkdirs();
    String[] dirs = {models};
    byte[] pcm = Sample.pcm(models + "/bako_kosa_nodi.wav");

    RequestContext.Builder contacts =
        RequestContext.newBuilder().setType(RequestContext.ContextType.TOP_CONTACTS);
    for (String name : new String[] {"Kosa Nodi", "Kosa Mudi", "Lesa Runo"}) {
      contacts.getTopContactsContextBuilder().addTopContactBuilder().setName(name);
    }
    RecognitionContext context =
        RecognitionContext.newBuilder().addRequestContext(contacts).build();

    // Per session: the "Context" resource compiles the list when the session starts.
    String pipeline = models + "/example_contacts_recognizer.txt";
    System.out.println("in the session: " + Sample.recognize(pipeline, dirs, pcm,
        Sample.at16kHz().setRecognitionContext(context).build()));

    // Beforehand: CONTACT_NAME.fst and .syms in `out`, which the offline definition loads.
    ContextCompiler compiler = new ContextCompiler();
    Sample.require(compiler.initFromFile(pipeline, dirs), "context compiler init");
    Sample.require(compiler.compile(context.toByteArray(), out, ""), "compile the contacts");
    compiler.delete();
    String offline = models + "/example_contacts_offline.txt";
    System.out.println("compiled before: " + Sample.recognize(offline, new String[] {out, models},
        pcm, Sample.at16kHz().build()));
  }
}
