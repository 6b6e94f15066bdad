import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.AbstractRecognizer;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.util.Arrays;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * cancel() and delete() never wait for the app's own code without a bound.
 * A read() that blocks until the app releases it, which it does only after
 * cancel() (or delete(), or two cancels) has returned: the call returns, the
 * session ends with status 4, and the next one completes. Two recognizers
 * that cancel (or delete) each other from a handler and a read() at once:
 * both calls return and both sessions end with 4. Then, through a test
 * build of the library, an engine thread that the VM cannot attach and a
 * read array it cannot allocate end the session with status 3 and leave the
 * recognizer usable. Arguments: the library, the recognizer definition and a
 * 16-bit PCM mono WAV file at 16 kHz.
 */
public class CancelBoundJniTest {
  static ResourceManager rm;
  static String definition;
  static byte[] params;
  static byte[] pcm;

  /** Streams pcm; at read `hookAt` or recognition event `hookAtEvent` runs `hook`. */
  static class HookedRecognizer extends AbstractRecognizer {
    int pos = 0;
    int reads = 0;
    int hookAt = 0;
    int events = 0;
    int hookAtEvent = 0;
    Runnable hook;
    volatile boolean returned = false;
    final AtomicInteger callsAfter = new AtomicInteger();
    final AtomicInteger finals = new AtomicInteger();

    void reset() {
      pos = reads = events = hookAt = hookAtEvent = 0;
      hook = null;
      returned = false;
      callsAfter.set(0);
      finals.set(0);
    }

    @Override
    protected int read(byte[] buffer) {
      if (returned) callsAfter.incrementAndGet();
      if (++reads == hookAt) hook.run();
      int n = Math.min(Math.min(buffer.length, 160), pcm.length - pos);
      System.arraycopy(pcm, pos, buffer, 0, n);
      pos += n;
      return n;
    }

    @Override
    protected void handleRecognitionEvent(byte[] event) {
      if (returned) callsAfter.incrementAndGet();
      if (RecognitionEventWire.parse(event).type == 1) finals.incrementAndGet();
      if (++events == hookAtEvent) hook.run();
    }

    @Override
    protected void handleEndpointerEvent(byte[] event) {}

    @Override
    protected void handleAudioLevelEvent(byte[] event) {}

    @Override
    protected void handleHotwordEvent(byte[] event) {}
  }

  static HookedRecognizer recognizer() {
    HookedRecognizer r = new HookedRecognizer();
    if (r.initFromFile(rm, definition) != 0) throw new IllegalStateException("recognizer init");
    return r;
  }

  /** Runs the session on a thread of its own; join() gives its status, or -1 if it hangs. */
  static class Session {
    final Thread thread;
    final byte[][] result = {null};

    Session(AbstractRecognizer r) {
      thread = new Thread(() -> result[0] = r.run(params));
      thread.start();
    }

    int join() throws InterruptedException {
      thread.join(60_000);
      return thread.isAlive() ? -1 : RecognizerJniTest.status(result[0]);
    }
  }

  static void await(CountDownLatch latch) {
    try {
      if (!latch.await(60, TimeUnit.SECONDS)) throw new IllegalStateException("latch timed out");
    } catch (InterruptedException e) {
      throw new IllegalStateException(e);
    }
  }

  /**
   * The 10th read blocks until released; the test calls `action` from its
   * own thread and releases the read only after `action` has returned.
   */
  static void blockedRead(String name, boolean delete, int times) throws Exception {
    HookedRecognizer r = recognizer();
    CountDownLatch blocked = new CountDownLatch(1);
    CountDownLatch release = new CountDownLatch(1);
    r.hookAt = 10;
    r.hook = () -> {
      blocked.countDown();
      await(release);
    };
    Session session = new Session(r);
    await(blocked);
    // A call that never returned would keep the read blocked: a watchdog
    // releases it after a while, and the case then fails instead of hanging.
    Thread watchdog = new Thread(() -> {
      try {
        if (!release.await(20, TimeUnit.SECONDS)) release.countDown();
      } catch (InterruptedException e) {
        release.countDown();
      }
    });
    watchdog.start();
    for (int i = 0; i < times; i++) {
      if (delete) r.delete();
      else r.cancel();
    }
    boolean returnedFirst = release.getCount() == 1;
    r.returned = true;
    Thread.sleep(100);
    release.countDown();
    int status = session.join();
    watchdog.join();
    RecognizerJniTest.check(returnedFirst && status == 4 && r.callsAfter.get() == 0,
        name + ": it returned while read() still blocked (" + returnedFirst + "), status "
        + status + ", " + r.callsAfter + " calls began after it returned");
    if (!delete) {
      r.reset();
      int next = RecognizerJniTest.status(r.run(params));
      RecognizerJniTest.check(next == 0 && r.finals.get() == 1,
          name + ": the next session ends with 0 (" + next + ") and a final result");
    }
    r.delete();
  }

  /**
   * A's first recognition event and B's 10th read meet, then each cancels
   * (or deletes) the other from inside its call.
   */
  static void crossCancel(String name, boolean delete) throws Exception {
    HookedRecognizer a = recognizer();
    HookedRecognizer b = recognizer();
    CountDownLatch bothInside = new CountDownLatch(2);
    a.hookAtEvent = 1;
    a.hook = () -> {
      bothInside.countDown();
      await(bothInside);
      if (delete) b.delete();
      else b.cancel();
    };
    b.hookAt = 10;
    b.hook = () -> {
      bothInside.countDown();
      await(bothInside);
      if (delete) a.delete();
      else a.cancel();
    };
    Session sa = new Session(a);
    Session sb = new Session(b);
    int statusA = sa.join();
    int statusB = sb.join();
    RecognizerJniTest.check(statusA == 4 && statusB == 4,
        name + ": both sessions end with 4 (" + statusA + ", " + statusB + ")");
    if (!delete) {
      for (HookedRecognizer r : new HookedRecognizer[] {a, b}) {
        r.reset();
        int next = RecognizerJniTest.status(r.run(params));
        RecognizerJniTest.check(next == 0 && r.finals.get() == 1,
            name + ": the next session ends with 0 (" + next + ")");
      }
    }
    a.delete();
    b.delete();
  }

  /** The VM refuses a request of the JNI layer once: status 3, then a sound session. */
  static void refused(String name, int request) {
    HookedRecognizer r = recognizer();
    JniRefusals.refuse(request, 1);
    int status = RecognizerJniTest.status(r.run(params));
    r.reset();
    int next = RecognizerJniTest.status(r.run(params));
    RecognizerJniTest.check(status == 3 && next == 0 && r.finals.get() == 1,
        name + ": status " + status + ", then " + next);
    r.delete();
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    definition = args[1];
    // The first second: partial results, then the final one.
    byte[] wav = Sample.pcm(args[2]);
    pcm = Arrays.copyOf(wav, Math.min(wav.length, 32000));
    params = RecognizerSessionParams.newBuilder().setSampleRate(16000).build().toByteArray();
    rm = new ResourceManager();
    RecognizerJniTest.check(
        rm.initFromFile(definition, new String[] {new File(definition).getParent()}),
        "resource manager");

    blockedRead("cancel() while read() blocks", false, 1);
    blockedRead("cancel() twice while read() blocks", false, 2);
    blockedRead("delete() while read() blocks", true, 1);
    crossCancel("two recognizers cancel each other", false);
    crossCancel("two recognizers delete each other", true);
    boolean testBuild = true;
    try {
      JniRefusals.refuse(0, 0);
    } catch (UnsatisfiedLinkError e) {
      testBuild = false;
    }
    if (testBuild) {
      refused("an engine thread the VM cannot attach", 0);
      refused("a read array the VM cannot allocate", 1);
    }
    rm.delete();
    int failures = RecognizerJniTest.failures;
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
