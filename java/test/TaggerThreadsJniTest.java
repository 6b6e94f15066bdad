import com.zorbel.speech.grammar.zumbrel.ActionFrame;
import com.zorbel.speech.grammar.zumbrel.ActionFrameManager;
import com.zorbel.speech.grammar.zumbrel.Tagger;
import com.zorbel.speech.grammar.zumbrel.UserValidators;
import java.io.File;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The tagger's objects shared between threads and deleted at awkward
 * moments: tags on several threads while another thread changes the
 * validators all answer as on one thread; a delete of the frame, the
 * validators, the tagger or the manager while tags use them (from another
 * thread, or from a Java validator inside a tag) never frees an object
 * under a tag: each tag answers in full or, once its object is gone, with
 * the empty array. Under the sanitizers of the test build a use after free
 * would stop the process. Arguments: the library and the tagger files'
 * folder.
 */
public class TaggerThreadsJniTest {
  static final int THREADS = 4;
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  /** Validators whose Java type SONG may run an action inside a tag, once. */
  static final class HookValidators extends UserValidators {
    volatile Runnable inside;

    HookValidators(byte[] config) {
      super(config);
    }

    @Override
    public String canonicalize(String type, String value) {
      Runnable hook = inside;
      inside = null;
      if (hook != null) hook.run();
      return value;
    }
  }

  static String actionDir;
  static byte[] config = TaggerJniTest.config().build().toByteArray();

  static HookValidators validators() {
    HookValidators v = new HookValidators(config);
    v.addJavaValidator("SONG");
    v.addUserValidator("ROOM", new String[] {"kitchen", "hall"});
    return v;
  }

  static final String[] TEXTS = {"turn on kitchen", "play yellow", "close the door"};

  /** Tags TEXTS in turn on THREADS threads, rounds times each; the results per text. */
  static List<List<byte[]>> tagOnThreads(Tagger t, ActionFrame f, UserValidators v, int rounds,
      Runnable meanwhile) throws InterruptedException {
    List<List<byte[]>> results = new ArrayList<>();
    for (int i = 0; i < TEXTS.length; i++) results.add(new ArrayList<>());
    AtomicInteger started = new AtomicInteger();
    Thread[] threads = new Thread[THREADS];
    for (int k = 0; k < THREADS; k++) {
      threads[k] = new Thread(() -> {
        started.incrementAndGet();
        for (int r = 0; r < rounds; r++) {
          for (int i = 0; i < TEXTS.length; i++) {
            byte[] got = t.tagAndGetNBest(f, v, TEXTS[i], 5);
            synchronized (results) {
              results.get(i).add(got);
            }
          }
        }
      });
      threads[k].start();
    }
    while (started.get() < THREADS) Thread.yield();
    meanwhile.run();
    for (Thread thread : threads) thread.join(120000);
    return results;
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    actionDir = args[1] + "/actions";
    byte[] actions = TaggerJniTest.actions(actionDir, "play", "turn");

    Tagger tagger = Tagger.create(config);
    ActionFrameManager manager = new ActionFrameManager();
    ActionFrame frame = manager.loadActionFrame(actions);
    HookValidators users = validators();
    byte[][] alone = new byte[TEXTS.length][];
    for (int i = 0; i < TEXTS.length; i++) alone[i] = tagger.tagAndGetNBest(frame, users, TEXTS[i], 5);
    check(alone[0].length > 0 && alone[1].length > 0 && alone[2].length == 0,
        "on one thread: two texts tag, one does not");

    // Tags on several threads while the validators change (their answers
    // for these texts stay the same): every tag answers as on one thread.
    List<List<byte[]>> shared = tagOnThreads(tagger, frame, users, 100, () -> {
      for (int k = 0; k < 200; k++) {
        users.addUserValidator("ROOM", new String[] {"kitchen", "hall", "room" + k});
        users.setContacts(new String[] {"contact " + k});
      }
    });
    for (int i = 0; i < TEXTS.length; i++) {
      boolean same = shared.get(i).size() == THREADS * 100;
      for (byte[] got : shared.get(i)) same &= Arrays.equals(got, alone[i]);
      check(same, "\"" + TEXTS[i] + "\" on " + THREADS + " threads while the validators change:"
          + " every tag as on one thread");
    }

    // Each object deleted by another thread while tags use it: a tag answers
    // in full or, after the delete, with the empty array.
    String[] kinds = {"frame", "validators", "tagger", "manager, then the frame"};
    for (String kind : kinds) {
      Tagger t = Tagger.create(config);
      ActionFrameManager m = new ActionFrameManager();
      ActionFrame f = m.loadActionFrame(actions);
      HookValidators v = validators();
      List<List<byte[]>> got = tagOnThreads(t, f, v, 60, () -> {
        try {
          Thread.sleep(5);
        } catch (InterruptedException e) {
          throw new IllegalStateException(e);
        }
        switch (kind) {
          case "frame": f.delete(); break;
          case "validators": v.delete(); break;
          case "tagger": t.delete(); break;
          default: m.delete(); f.delete(); break;
        }
      });
      boolean ok = true;
      for (int i = 0; i < TEXTS.length; i++) {
        for (byte[] r : got.get(i)) ok &= r != null && (r.length == 0 || Arrays.equals(r, alone[i]));
      }
      check(ok, "the " + kind + " deleted during tags: every tag answers in full or empty");
      check(t.tag(f, v, TEXTS[0]).length == 0, "the " + kind + " deleted: a later tag is empty");
      f.delete();
      m.delete();
      v.delete();
      t.delete();
    }

    // Deletes and a change from inside a tag, in the Java validator: the tag
    // under way answers in full; the change is refused; later tags are empty.
    {
      Tagger t = Tagger.create(config);
      ActionFrameManager m = new ActionFrameManager();
      ActionFrame f = m.loadActionFrame(actions);
      HookValidators v = validators();
      v.inside = () -> {
        v.addUserValidator("ROOM", new String[] {"garage"});  // refused inside the tag
        f.delete();
        v.delete();
        m.delete();
        t.delete();
      };
      check(Arrays.equals(t.tagAndGetNBest(f, v, "play yellow", 5), alone[1]),
          "deletes from inside a tag: that tag answers in full");
      check(t.tag(f, v, "play yellow").length == 0, "deletes from inside a tag: a later tag is empty");
    }
    {
      ActionFrameManager m = new ActionFrameManager();
      ActionFrame f = m.loadActionFrame(actions);
      HookValidators v = validators();
      v.inside = () -> v.addUserValidator("ROOM", new String[] {"garage"});
      tagger.tag(f, v, "play yellow");
      check(tagger.tag(f, v, "turn on garage").length == 0,
          "a change of the validators from inside a tag that uses them changes nothing");
      v.addUserValidator("ROOM", new String[] {"garage"});
      check(tagger.tag(f, v, "turn on garage").length > 0, "the same change outside a tag applies");
      v.delete();
      f.delete();
      m.delete();
    }

    users.delete();
    frame.delete();
    manager.delete();
    tagger.delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
