import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.AbstractRecognizer;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.LockSupport;

/**
 * Once cancel() or delete() has returned, on any thread, no read() begins and
 * no handler is called for that session, which ends with status 4; a call
 * under way on another thread finishes before cancel() returns, when it
 * takes less than the cancel's 100 ms bound. First a
 * table of interleavings reached with latches: a cancel() or delete() from
 * another thread while a read() or a handler is under way (the call holds
 * until the cancel waits for it), at the read that ends the audio, and from
 * inside read() and a handler. Then a randomized loop of short sessions:
 * cancel() from one thread, cancel storms from one to three threads,
 * delete() from another thread, delete() from the recognition handler and
 * cancel() from read(), at random moments; it prints, per scenario, the
 * sessions, the failures and how long cancel() and delete() took from other
 * threads while run() was in its native part. Arguments: the library, the recognizer definition, a 16-bit PCM
 * mono WAV file at 16 kHz, and optionally the sessions per scenario of the
 * loop (default 50) and the seed.
 */
public class CancelReturnJniTest {
  /**
   * Streams its audio in 160-byte reads and counts the reads and handler
   * calls that begin once a cancel or delete has returned (cancelReturned).
   * Optionally holds one call, or cancels or deletes from inside one.
   */
  static class WatchedRecognizer extends AbstractRecognizer {
    final byte[] pcm;
    int pos = 0;
    volatile boolean cancelReturned = false;
    final AtomicInteger reads = new AtomicInteger();
    final AtomicInteger events = new AtomicInteger();
    final AtomicInteger readsAfter = new AtomicInteger();
    final AtomicInteger eventsAfter = new AtomicInteger();
    final AtomicInteger finals = new AtomicInteger();

    // The read (1-based; -1 the one that ends the audio) or recognition
    // event (1-based) at which the session holds until the cancel of thread
    // `canceller` waits for it, or at which `inside` runs on this thread.
    int holdAtRead = 0;
    int holdAtEvent = 0;
    Thread canceller;
    final CountDownLatch held = new CountDownLatch(1);
    volatile boolean heldCallEnded = false;
    volatile boolean waitedForHeldCall = false;
    volatile boolean insideRan = false;
    volatile boolean deletedEarly = false;
    volatile long lockedCancelMillis = -1;
    int insideAtRead = 0;
    int insideAtEvent = 0;
    Runnable inside;

    WatchedRecognizer(byte[] pcm) {
      this.pcm = pcm;
    }

    void reset() {
      pos = 0;
      cancelReturned = false;
      reads.set(0);
      events.set(0);
      readsAfter.set(0);
      eventsAfter.set(0);
      finals.set(0);
      holdAtRead = holdAtEvent = insideAtRead = insideAtEvent = 0;
      inside = null;
      insideRan = false;
      deletedEarly = false;
    }

    // When set, read() and the recognition handler run under this lock, as
    // an app's synchronized methods do, and read() takes 5 ms a chunk.
    Object lock;
    volatile Thread readThread;

    @Override
    protected int read(byte[] buffer) {
      if (lock == null) return readUnlocked(buffer);
      // Audio as fast as it is spoken, so that reads still come when the
      // first event does.
      LockSupport.parkNanos(5_000_000);
      synchronized (lock) {
        return readUnlocked(buffer);
      }
    }

    private int readUnlocked(byte[] buffer) {
      readThread = Thread.currentThread();
      if (cancelReturned) readsAfter.incrementAndGet();
      int call = reads.incrementAndGet();
      int n = Math.min(Math.min(buffer.length, 160), pcm.length - pos);
      if (call == holdAtRead || (holdAtRead == -1 && n == 0)) hold();
      if (call == insideAtRead) runInside();
      System.arraycopy(pcm, pos, buffer, 0, n);
      pos += n;
      return n;
    }

    @Override
    protected void handleRecognitionEvent(byte[] event) {
      if (lock == null) {
        recognitionEvent(event);
        return;
      }
      synchronized (lock) {
        recognitionEvent(event);
      }
    }

    private void recognitionEvent(byte[] event) {
      if (cancelReturned) eventsAfter.incrementAndGet();
      int call = events.incrementAndGet();
      if (RecognitionEventWire.parse(event).type == 1) finals.incrementAndGet();
      if (call == holdAtEvent) hold();
      if (call == insideAtEvent) runInside();
    }

    @Override
    protected void handleEndpointerEvent(byte[] event) {
      if (cancelReturned) eventsAfter.incrementAndGet();
    }

    @Override
    protected void handleAudioLevelEvent(byte[] event) {
      if (cancelReturned) eventsAfter.incrementAndGet();
    }

    @Override
    protected void handleHotwordEvent(byte[] event) {
      if (cancelReturned) eventsAfter.incrementAndGet();
    }

    /**
     * Asks for the cancel and holds until it waits for this call (or has
     * returned, where cancel() does not wait), then a little longer.
     */
    private void hold() {
      held.countDown();
      while (!cancelReturned && !CancelMomentsJniTest.inNative(canceller, "nativeCancel")) {
        LockSupport.parkNanos(100_000);
      }
      LockSupport.parkNanos(5_000_000);
      heldCallEnded = true;
    }

    private void runInside() {
      inside.run();
      cancelReturned = true;
      insideRan = true;
    }
  }

  static void await(CountDownLatch latch) {
    try {
      if (!latch.await(60, TimeUnit.SECONDS)) throw new IllegalStateException("latch timed out");
    } catch (InterruptedException e) {
      throw new IllegalStateException(e);
    }
  }

  static ResourceManager rm;
  static String definition;
  static byte[] params;

  static WatchedRecognizer recognizer(byte[] pcm) {
    WatchedRecognizer r = new WatchedRecognizer(pcm);
    if (r.initFromFile(rm, definition) != 0) throw new IllegalStateException("recognizer init");
    return r;
  }

  enum Call { CANCEL, DELETE }

  enum Where { READ, EVENT, LAST_READ, INSIDE_READ, INSIDE_EVENT, INSIDE_LOCKED_EVENT }

  static void interleaving(String name, Call call, Where where, byte[] pcm) throws Exception {
    WatchedRecognizer r = recognizer(pcm);
    Runnable action = call == Call.CANCEL ? r::cancel : r::delete;
    final byte[][] result = {null};
    Thread runner = new Thread(() -> result[0] = r.run(params));
    Thread canceller = null;
    boolean fromOtherThread = where == Where.READ || where == Where.EVENT
        || where == Where.LAST_READ;
    if (fromOtherThread) {
      canceller = new Thread(() -> {
        await(r.held);
        action.run();
        r.waitedForHeldCall = r.heldCallEnded;
        r.cancelReturned = true;
      });
      r.canceller = canceller;
      if (where == Where.READ) r.holdAtRead = 10;
      if (where == Where.EVENT) r.holdAtEvent = 1;
      if (where == Where.LAST_READ) r.holdAtRead = -1;
    } else {
      r.inside = action;
      if (where == Where.INSIDE_READ) r.insideAtRead = 10;
      if (where == Where.INSIDE_EVENT || where == Where.INSIDE_LOCKED_EVENT) r.insideAtEvent = 1;
      // The read waits for the lock that the cancelling handler holds: the
      // cancel must not wait for it for ever.
      if (where == Where.INSIDE_LOCKED_EVENT) {
        r.lock = new Object();
        r.inside = () -> {
          long deadline = System.nanoTime() + 10_000_000_000L;
          while (r.readThread == null || r.readThread.getState() != Thread.State.BLOCKED) {
            if (System.nanoTime() > deadline) throw new IllegalStateException("read not blocked");
            Thread.onSpinWait();
          }
          long start = System.nanoTime();
          action.run();
          r.lockedCancelMillis = (System.nanoTime() - start) / 1000000;
        };
      }
    }
    runner.start();
    if (canceller != null) canceller.start();
    runner.join();
    if (canceller != null) canceller.join();
    int status = RecognizerJniTest.status(result[0]);
    // A read that was waiting for the app's lock goes on once it is free.
    boolean locked = where == Where.INSIDE_LOCKED_EVENT;
    int readsAfter = locked ? 0 : r.readsAfter.get();
    if (locked) {
      RecognizerJniTest.check(r.lockedCancelMillis >= 0 && r.lockedCancelMillis < 1000,
          name + ": it returns while the read waits for the lock (" + r.lockedCancelMillis
          + " ms)");
    }
    RecognizerJniTest.check(status == 4 && readsAfter == 0 && r.eventsAfter.get() == 0
        && r.finals.get() == 0 && (!fromOtherThread || r.waitedForHeldCall),
        name + ": status " + status + ", " + r.readsAfter + " reads and " + r.eventsAfter
        + " handler calls began after it returned, " + r.finals + " final results"
        + (fromOtherThread ? ", it returned " + (r.waitedForHeldCall ? "after" : "before")
            + " the call under way had finished" : ""));
    if (call == Call.CANCEL) {
      r.reset();
      int next = RecognizerJniTest.status(r.run(params));
      RecognizerJniTest.check(next == 0 && r.finals.get() == 1,
          name + ": the next session ends with 0 (" + next + ") and one final result ("
          + r.finals + ")");
    }
    r.delete();
  }

  /** Waits about `micros` microseconds. */
  static void pause(int micros) {
    if (micros > 0) LockSupport.parkNanos(micros * 1000L);
  }

  /** Sessions, failures and the durations of cancel() or delete() from other threads. */
  static class Tally {
    final String name;
    int sessions = 0;
    int readsAfter = 0;
    int eventsAfter = 0;
    int finalsAfter = 0;
    int badStatus = 0;
    final List<Long> waits = new ArrayList<>();

    Tally(String name) {
      this.name = name;
    }

    synchronized void took(long nanos) {
      waits.add(nanos);
    }

    int failed() {
      return readsAfter + eventsAfter + badStatus;
    }

    String waits() {
      if (waits.isEmpty()) return "no call from another thread";
      long[] w = waits.stream().mapToLong(Long::longValue).toArray();
      Arrays.sort(w);
      // A cancel waits for a call under way 100 ms at most.
      long full = Arrays.stream(w).filter(nanos -> nanos >= 100_000_000L).count();
      return String.format("%d calls from other threads during run() took median %.1f us,"
          + " worst %.1f us; %d waited the full 100 ms",
          w.length, w[w.length / 2] / 1000.0, w[w.length - 1] / 1000.0, full);
    }
  }

  /** One session of a scenario of the randomized loop. */
  static void randomSession(int scenario, Random random, byte[] pcm, int sessionMicros, Tally t,
      WatchedRecognizer reused) throws Exception {
    // The cancel scenarios run every session on one recognizer.
    boolean deletes = scenario == 2 || scenario == 3;
    WatchedRecognizer r = deletes ? recognizer(pcm) : reused;
    r.reset();
    List<Thread> others = new ArrayList<>();
    final boolean[] deleted = {false};
    final byte[][] result = {null};
    final Thread[] runner = {new Thread(() -> result[0] = r.run(params))};
    switch (scenario) {
      case 0:  // one cancel() from another thread
      case 1:  // storms: one to three threads, each cancelling one to three times
      case 2: {  // one delete() from another thread
        int threads = scenario == 1 ? 1 + random.nextInt(3) : 1;
        for (int i = 0; i < threads; i++) {
          int times = scenario == 1 ? 1 + random.nextInt(3) : 1;
          int[] delays = new int[times];
          // Up to a little after the session's usual end.
          for (int k = 0; k < times; k++) delays[k] = random.nextInt(sessionMicros * 6 / 5);
          Arrays.sort(delays);
          others.add(new Thread(() -> {
            long begun = System.nanoTime();
            for (int delay : delays) {
              pause(delay - (int) ((System.nanoTime() - begun) / 1000));
              // A cancel before run() has begun its session does nothing (and
              // a delete then frees the recognizer): only one that comes while
              // run() is in its native part is sure to reach the session.
              boolean underWay = CancelMomentsJniTest.inNative(runner[0], "nativeRun");
              long start = System.nanoTime();
              if (scenario == 2) r.delete();
              else r.cancel();
              long took = System.nanoTime() - start;
              if (underWay) {
                t.took(took);
                r.cancelReturned = true;
              }
              else if (scenario == 2) r.deletedEarly = true;
            }
          }));
        }
        if (scenario == 2) deleted[0] = true;
        break;
      }
      case 3:  // delete() from the recognition handler
        r.inside = r::delete;
        r.insideAtEvent = 1 + random.nextInt(3);
        deleted[0] = true;
        break;
      default:  // cancel() from read()
        r.inside = r::cancel;
        r.insideAtRead = 1 + random.nextInt(Math.max(1, pcm.length / 160));
        break;
    }
    runner[0].start();
    for (Thread other : others) other.start();
    runner[0].join();
    for (Thread other : others) other.join();
    int status = RecognizerJniTest.status(result[0]);
    t.sessions++;
    if (r.readsAfter.get() > 0) t.readsAfter++;
    if (r.eventsAfter.get() > 0) t.eventsAfter++;
    if (r.eventsAfter.get() > 0 && r.finals.get() > 0) t.finalsAfter++;
    // Without a final result the session was cancelled: it ends with 4. A
    // recognizer deleted before its session began has none (status 1).
    boolean expected = status == 4 || (status == 0 && r.finals.get() > 0)
        || (status == 1 && r.deletedEarly);
    if (!expected) t.badStatus++;
    if (deletes && (!deleted[0] || (scenario == 3 && !r.insideRan))) r.delete();
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    definition = args[1];
    byte[] pcm = Sample.pcm(args[2]);
    int perScenario = args.length > 3 ? Integer.parseInt(args[3]) : 50;
    long seed = args.length > 4 ? Long.parseLong(args[4]) : 20261219L;
    params = RecognizerSessionParams.newBuilder().setSampleRate(16000).build().toByteArray();
    rm = new ResourceManager();
    RecognizerJniTest.check(rm.initFromFile(definition, new String[] {new File(definition).getParent()}),
        "resource manager");

    Object[][] cases = {
        {"cancel() from another thread during a read", Call.CANCEL, Where.READ},
        {"cancel() from another thread during a handler", Call.CANCEL, Where.EVENT},
        {"cancel() from another thread during the read that ends the audio", Call.CANCEL,
            Where.LAST_READ},
        {"delete() from another thread during a read", Call.DELETE, Where.READ},
        {"delete() from another thread during a handler", Call.DELETE, Where.EVENT},
        {"delete() from another thread during the read that ends the audio", Call.DELETE,
            Where.LAST_READ},
        {"cancel() inside read()", Call.CANCEL, Where.INSIDE_READ},
        {"cancel() inside a handler", Call.CANCEL, Where.INSIDE_EVENT},
        {"delete() inside read()", Call.DELETE, Where.INSIDE_READ},
        {"delete() inside a handler", Call.DELETE, Where.INSIDE_EVENT},
        {"cancel() inside a handler that holds the lock read() waits for", Call.CANCEL,
            Where.INSIDE_LOCKED_EVENT},
    };
    // The first second of the audio: partial results, then the final one.
    byte[] secondPcm = Arrays.copyOf(pcm, Math.min(pcm.length, 32000));
    long begun = System.nanoTime();
    for (Object[] c : cases) {
      interleaving((String) c[0], (Call) c[1], (Where) c[2], secondPcm);
    }
    System.out.println("interleavings: " + (System.nanoTime() - begun) / 1000000 + " ms");

    // The loop's sessions stream the first 0.3 s, whose length in time
    // is measured first: the random moments fall within it.
    byte[] shortPcm = Arrays.copyOf(pcm, Math.min(pcm.length, 9600));
    WatchedRecognizer timing = recognizer(shortPcm);
    long start = System.nanoTime();
    for (int i = 0; i < 3; i++) {
      timing.reset();
      timing.run(params);
    }
    int sessionMicros = (int) Math.max(1000, (System.nanoTime() - start) / 3000);
    begun = System.nanoTime();
    timing.delete();
    String[] scenarios = {"one cancel() from another thread", "cancel storms from 1-3 threads",
        "delete() from another thread", "delete() from the recognition handler",
        "cancel() from read()"};
    Random random = new Random(seed);
    for (int s = 0; s < scenarios.length; s++) {
      Tally t = new Tally(scenarios[s]);
      WatchedRecognizer reused = recognizer(shortPcm);
      for (int i = 0; i < perScenario; i++) {
        randomSession(s, random, shortPcm, sessionMicros, t, reused);
      }
      reused.delete();
      System.out.println(t.name + ": " + t.sessions + " sessions; " + t.readsAfter
          + " with a read and " + t.eventsAfter + " with a handler call (" + t.finalsAfter
          + " of them a final result) after a return; " + t.badStatus
          + " with a wrong status; " + t.waits());
      RecognizerJniTest.check(t.failed() == 0, t.name + ": no read or handler call after a return, status 4"
          + " without a final result");
    }
    System.out.println("randomized loop: " + (System.nanoTime() - begun) / 1000000 + " ms");
    rm.delete();
    int failures = RecognizerJniTest.failures;
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
