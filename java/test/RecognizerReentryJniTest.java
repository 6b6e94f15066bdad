import com.zorbel.speech.recognizer.AbstractRecognizer;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.ToIntFunction;

/**
 * A recognizer's own calls at awkward moments: run() or init from its own
 * read() or handler is refused at once (status 1, init 1) while the session
 * goes on; delete() from its read, its handler or another thread cancels the
 * session (status 4) and frees the recognizer when run() returns, after which
 * every call fails cleanly; a second thread's run() or init waits for the
 * session under way instead of running beside it. Arguments: the library and
 * the test-data folder.
 */
public class RecognizerReentryJniTest {
  static final int CHUNKS = 6;
  static final byte[] NO_PARAMS = new byte[0];
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static int status(byte[] result) {
    return RecognizerJniTest.status(result);
  }

  /**
   * CHUNKS chunks of 160 bytes a session, then the end. At the session's
   * second read (atRead) or first recognition event (atEvent) the hook runs
   * once and its answer is kept; a read may also wait at the gate.
   */
  static class ReentryRecognizer extends AbstractRecognizer {
    final AtomicInteger reads = new AtomicInteger();
    ToIntFunction<ReentryRecognizer> atRead;
    ToIntFunction<ReentryRecognizer> atEvent;
    volatile int hookAnswer = Integer.MIN_VALUE;
    volatile CountDownLatch inRead;  // counted down at the second read, when set
    volatile CountDownLatch gate;  // the second read waits for it, when set
    // When set, the second read holds until this thread's cancel or delete
    // waits for it, and then sets heldReadEnded.
    volatile Thread holdUntilWaiting;
    volatile boolean heldReadEnded = false;
    int sessionReads = 0;

    @Override
    protected int read(byte[] buffer) {
      reads.incrementAndGet();
      if (++sessionReads == 2) {
        CountDownLatch in = inRead;
        CountDownLatch wait = gate;
        if (atRead != null) hookAnswer = atRead.applyAsInt(this);
        if (in != null) in.countDown();
        if (wait != null) CancelMomentsJniTest.await(wait);
        Thread waiting = holdUntilWaiting;
        if (waiting != null) {
          while (!CancelMomentsJniTest.inNative(waiting, "nativeCancel")) Thread.onSpinWait();
          heldReadEnded = true;
        }
      }
      if (sessionReads > CHUNKS) {
        sessionReads = 0;
        return 0;
      }
      return Math.min(buffer.length, 160);
    }

    @Override
    protected void handleRecognitionEvent(byte[] event) {
      if (atEvent != null) {
        ToIntFunction<ReentryRecognizer> hook = atEvent;
        atEvent = null;
        hookAnswer = hook.applyAsInt(this);
      }
    }

    @Override
    protected void handleEndpointerEvent(byte[] event) {}

    @Override
    protected void handleAudioLevelEvent(byte[] event) {}

    @Override
    protected void handleHotwordEvent(byte[] event) {}
  }

  static String copy;
  static String events;
  static ResourceManager rm;

  static ReentryRecognizer recognizer(String pipeline) {
    ReentryRecognizer r = new ReentryRecognizer();
    if (r.initFromFile(rm, pipeline) != 0) throw new IllegalStateException("init " + pipeline);
    return r;
  }

  /** After a delete: every call fails as on a deleted recognizer. */
  static void checkDeleted(ReentryRecognizer r, String what) {
    check(r.initFromFile(rm, copy) == 1, what + ": init afterwards gives 1");
    check(status(r.run(NO_PARAMS)) == 1, what + ": run afterwards gives status 1");
    r.cancel();
    r.delete();
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    String[] dirs = {args[1]};
    copy = new File(args[1], "copy_pipeline.txt").getPath();
    events = new File(args[1], "event_pipeline.txt").getPath();
    rm = new ResourceManager();
    check(rm.initFromFile(copy, dirs), "resource manager");

    // Calls from the recognizer's own session: refused, the session goes on.
    Object[][] refused = {
      {"run from read", copy, true, (ToIntFunction<ReentryRecognizer>) r -> status(r.run(NO_PARAMS))},
      {"init from read", copy, true, (ToIntFunction<ReentryRecognizer>) r -> r.initFromFile(rm, copy)},
      {"run from a handler", events, false, (ToIntFunction<ReentryRecognizer>) r -> status(r.run(NO_PARAMS))},
      {"init from a handler", events, false,
          (ToIntFunction<ReentryRecognizer>) r -> r.initFromProto(rm, new byte[0])},
    };
    for (Object[] c : refused) {
      String what = (String) c[0];
      @SuppressWarnings("unchecked")
      ToIntFunction<ReentryRecognizer> hook = (ToIntFunction<ReentryRecognizer>) c[3];
      ReentryRecognizer r = recognizer((String) c[1]);
      if ((Boolean) c[2]) r.atRead = hook; else r.atEvent = hook;
      int outer = status(r.run(NO_PARAMS));
      check(r.hookAnswer == 1, what + ": refused with 1 (" + r.hookAnswer + ")");
      check(outer == 0, what + ": the session still ends with 0 (" + outer + ")");
      r.atRead = null;
      check(status(r.run(NO_PARAMS)) == 0, what + ": the next session runs");
      r.delete();
    }

    // delete() inside the session: cancelled, freed when run returns.
    Object[][] deletes = {{"delete from read", copy, true}, {"delete from a handler", events, false}};
    for (Object[] c : deletes) {
      String what = (String) c[0];
      ReentryRecognizer r = recognizer((String) c[1]);
      ToIntFunction<ReentryRecognizer> hook = x -> {
        x.delete();
        return 0;
      };
      if ((Boolean) c[2]) r.atRead = hook; else r.atEvent = hook;
      int outer = status(r.run(NO_PARAMS));
      check(outer == 4, what + ": the session ends with 4 (" + outer + ")");
      checkDeleted(r, what);
    }

    // delete() from another thread while the session waits in read.
    {
      ReentryRecognizer r = recognizer(copy);
      r.inRead = new CountDownLatch(1);
      r.holdUntilWaiting = Thread.currentThread();
      int[] outer = {-1};
      Thread session = new Thread(() -> outer[0] = status(r.run(NO_PARAMS)));
      session.start();
      CancelMomentsJniTest.await(r.inRead);
      r.delete();  // returns once the read under way has finished
      check(r.heldReadEnded, "delete from another thread returns after the read under way");
      session.join(60000);
      check(outer[0] == 4, "delete from another thread: the session ends with 4 (" + outer[0] + ")");
      checkDeleted(r, "delete from another thread");
    }

    // A second thread's run() and init wait for the session under way.
    {
      ReentryRecognizer r = recognizer(copy);
      r.inRead = new CountDownLatch(1);
      r.gate = new CountDownLatch(1);
      int[] answers = {-1, -1, -1};
      Thread first = new Thread(() -> answers[0] = status(r.run(NO_PARAMS)));
      first.start();
      CancelMomentsJniTest.await(r.inRead);
      r.inRead = null;
      CountDownLatch gate = r.gate;
      r.gate = null;
      int readsHeld = r.reads.get();
      Thread second = new Thread(() -> answers[1] = status(r.run(NO_PARAMS)));
      Thread init = new Thread(() -> answers[2] = r.initFromFile(rm, copy));
      second.start();
      init.start();
      Thread.sleep(300);
      check(r.reads.get() == readsHeld, "a second run() reads nothing while the first session runs");
      check(init.isAlive(), "an init waits while a session runs");
      gate.countDown();
      first.join(60000);
      second.join(60000);
      init.join(60000);
      check(answers[0] == 0 && answers[1] == 0 && answers[2] == 0,
          "both sessions end with 0 and the init with 0 (" + answers[0] + ", " + answers[1] + ", "
              + answers[2] + ")");
      check(r.reads.get() == 2 * (CHUNKS + 1), "each session read its audio whole (" + r.reads.get() + ")");
      r.delete();
    }

    rm.delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
