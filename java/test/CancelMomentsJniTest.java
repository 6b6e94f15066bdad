import com.zorbel.speech.recognizer.AbstractRecognizer;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * cancel() from a second thread at each moment of a session: just after
 * run() was entered (on its way to the native session), at the first read,
 * mid-stream and at the end of the audio. Each such session ends with 4, an
 * empty recognizer_info, and no read() begins after cancel() has returned; a
 * cancel before run() or after it returned has no effect on a session. Then
 * cancel() from inside read(), on the engine's thread: what an app does with
 * a cancel that came before run(). The moments are reached with latches.
 * Arguments: the library and the test-data folder.
 */
public class CancelMomentsJniTest {
  static final int CHUNKS = 8;
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static void await(CountDownLatch latch) {
    try {
      if (!latch.await(60, TimeUnit.SECONDS)) throw new IllegalStateException("latch timed out");
    } catch (InterruptedException e) {
      throw new IllegalStateException(e);
    }
  }

  /**
   * CHUNKS chunks of 160 bytes, then the end. At call waitAt (1-based) it
   * first asks for the cancel (when trigger is set) and holds until the
   * cancel of thread canceller waits for this read to finish. At call
   * cancelInside it calls cancel() itself and ends the audio.
   */
  static class CancelingRecognizer extends AbstractRecognizer {
    final CountDownLatch cancelNow = new CountDownLatch(1);
    volatile Thread canceller;
    volatile boolean cancelReturned = false;
    int waitAt = 0;
    boolean trigger = false;
    int cancelInside = 0;
    int calls = 0;
    int readsAfterCancel = 0;

    @Override
    protected int read(byte[] buffer) {
      int call = ++calls;
      if (cancelReturned) readsAfterCancel++;
      if (call == waitAt) {
        if (trigger) cancelNow.countDown();
        while (!cancelReturned && !inNative(canceller, "nativeCancel")) Thread.onSpinWait();
      }
      if (call == cancelInside) {
        cancel();
        cancelReturned = true;
        return 0;
      }
      return call > CHUNKS ? 0 : Math.min(buffer.length, 160);
    }

    @Override
    protected void handleRecognitionEvent(byte[] event) {}

    @Override
    protected void handleEndpointerEvent(byte[] event) {}

    @Override
    protected void handleAudioLevelEvent(byte[] event) {}

    @Override
    protected void handleHotwordEvent(byte[] event) {}
  }

  /** The size of a serialized result's recognizer_info (field 2); -1 when absent. */
  static int infoBytes(byte[] result) {
    for (Object[] field : RecognitionEventWire.fields(result)) {
      if ((Integer) field[0] == 2) return ((byte[]) field[1]).length;
    }
    return -1;
  }

  /** True while the thread is inside the native method `method`. */
  static boolean inNative(Thread thread, String method) {
    for (StackTraceElement frame : thread.getStackTrace()) {
      if (frame.getMethodName().equals(method)) return true;
    }
    return false;
  }

  /**
   * Session parameters that take the native side a while to parse (many
   * fields it does not know, which it keeps): they widen the way from run()
   * to the native session, where a cancel used to be lost.
   */
  static byte[] slowParams() {
    int fields = 200000;
    byte[] bytes = new byte[fields * 3];
    for (int i = 0; i < fields; i++) {
      bytes[3 * i] = (byte) 0xc0;  // field 1000, varint
      bytes[3 * i + 1] = 0x3e;
      bytes[3 * i + 2] = 0x01;
    }
    return bytes;
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    String[] dirs = {args[1]};
    String pipeline = new File(args[1], "copy_pipeline.txt").getPath();
    ResourceManager rm = new ResourceManager();
    check(rm.initFromFile(pipeline, dirs), "resource manager");
    byte[] noParams = new byte[0];
    byte[] slowParams = slowParams();

    // moment, call of read() that waits for the cancel (0: none), whether
    // that call asks for it, the reads the session makes (-1: not fixed).
    Object[][] cases = {
        {"just after run() was entered", 1, false, -1},
        {"at the first read", 1, true, 1},
        {"mid-stream", 5, true, 5},
        {"at the end of the audio", CHUNKS + 1, true, CHUNKS + 1},
    };
    for (Object[] c : cases) {
      String moment = (String) c[0];
      boolean justEntered = !(Boolean) c[2];
      // The way into the native session is short: try it several times.
      int repeats = justEntered ? 10 : 1;
      int canceled = 0;
      int readsAfterCancel = 0;
      int logged = 0;
      int[] reads = new int[repeats];
      for (int i = 0; i < repeats; i++) {
        CancelingRecognizer r = new CancelingRecognizer();
        check(r.initFromFile(rm, pipeline) == 0, moment + ": init");
        r.waitAt = (Integer) c[1];
        r.trigger = (Boolean) c[2];
        final byte[][] result = {null};
        byte[] params = justEntered ? slowParams : noParams;
        Thread runner = new Thread(() -> result[0] = r.run(params));
        Thread canceller = new Thread(() -> {
          if (justEntered) {
            while (!inNative(runner, "nativeRun")) Thread.onSpinWait();
          } else {
            await(r.cancelNow);
          }
          r.cancel();
          r.cancelReturned = true;
        });
        r.canceller = canceller;
        runner.start();
        canceller.start();
        runner.join();
        canceller.join();
        if (RecognizerJniTest.status(result[0]) == 4) canceled++;
        if (infoBytes(result[0]) != 0) logged++;
        readsAfterCancel += r.readsAfterCancel;
        reads[i] = r.calls;

        // The next session of the same recognizer is not affected, and logs.
        r.calls = 0;
        r.waitAt = 0;
        byte[] nextResult = r.run(noParams);
        int next = RecognizerJniTest.status(nextResult);
        check(next == 0 && r.calls == CHUNKS + 1 && infoBytes(nextResult) > 0,
            moment + ": the next session runs to the end (" + next + ", " + r.calls
            + " reads, recognizer_info of " + infoBytes(nextResult) + " bytes)");
        r.delete();
      }
      check(canceled == repeats, moment + ": the session ends with 4 (" + canceled + " of "
          + repeats + ")");
      check(logged == 0, moment + ": recognizer_info is empty (" + logged + " were not)");
      check(readsAfterCancel == 0, moment + ": no read begins after cancel() returned ("
          + readsAfterCancel + ")");
      int expected = (Integer) c[3];
      if (expected >= 0) {
        check(reads[0] == expected, moment + ": " + expected + " reads (" + reads[0] + ")");
      }
    }

    // An app's own cancel that may come before run(): it sets a flag, which
    // its read() finds and answers with cancel(), now inside run(), on the
    // engine's thread, ending the audio. Neither blocks, and the session ends
    // with 4 every time; at the first read and mid-stream, several times.
    for (int at : new int[] {1, 5}) {
      String moment = "cancel() inside read() " + at;
      int canceled = 0;
      int readsAfterCancel = 0;
      int logged = 0;
      int wrongReads = 0;
      int repeats = 10;
      for (int i = 0; i < repeats; i++) {
        CancelingRecognizer r = new CancelingRecognizer();
        check(r.initFromFile(rm, pipeline) == 0, moment + ": init");
        r.cancelInside = at;
        byte[] result = r.run(noParams);
        if (RecognizerJniTest.status(result) == 4) canceled++;
        if (infoBytes(result) != 0) logged++;
        if (r.calls != at) wrongReads++;
        readsAfterCancel += r.readsAfterCancel;
        r.cancelInside = 0;
        r.calls = 0;
        int next = RecognizerJniTest.status(r.run(noParams));
        check(next == 0 && r.calls == CHUNKS + 1,
            moment + ": the next session runs to the end (" + next + ", " + r.calls + " reads)");
        r.delete();
      }
      check(canceled == repeats, moment + ": the session ends with 4 (" + canceled + " of "
          + repeats + ")");
      check(logged == 0, moment + ": recognizer_info is empty (" + logged + " were not)");
      check(wrongReads == 0 && readsAfterCancel == 0, moment + ": the session reads " + at
          + " times (" + wrongReads + " did not), none after cancel() returned ("
          + readsAfterCancel + ")");
    }

    // A cancel with no session running: before a run, or after it returned.
    CancelingRecognizer idle = new CancelingRecognizer();
    check(idle.initFromFile(rm, pipeline) == 0, "idle: init");
    idle.cancel();
    int before = RecognizerJniTest.status(idle.run(noParams));
    check(before == 0 && idle.calls == CHUNKS + 1, "a cancel before run() has no effect ("
        + before + ", " + idle.calls + " reads)");
    idle.cancel();
    idle.calls = 0;
    int after = RecognizerJniTest.status(idle.run(noParams));
    check(after == 0 && idle.calls == CHUNKS + 1, "a cancel after run() returned has no effect ("
        + after + ", " + idle.calls + " reads)");
    idle.delete();
    rm.delete();

    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
