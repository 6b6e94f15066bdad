import com.zorbel.speech.recognizer.AbstractRecognizer;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.IntBinaryOperator;

/**
 * Drives the real engine library the way an app does: resource manager,
 * recognizer, audio pulled through read(), events pushed to the handlers,
 * cancel from another thread. Arguments: the library and the test-data folder.
 */
public class RecognizerJniTest {
  static int failures = 0;
  static String dataDir;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  /** Field 1 (varint) of a serialized NativeRecognitionResult; 0 when absent. */
  static int status(byte[] result) {
    if (result == null) return -1;
    int i = 0;
    while (i < result.length) {
      int key = result[i++] & 0xff;
      int field = key >>> 3, type = key & 7;
      long value = 0;
      int shift = 0;
      if (type == 0) {
        int b;
        do {
          b = result[i++] & 0xff;
          value |= (long) (b & 0x7f) << shift;
          shift += 7;
        } while ((b & 0x80) != 0);
        if (field == 1) return (int) value;
      } else if (type == 2) {
        int len = 0;
        int b;
        do {
          b = result[i++] & 0xff;
          len |= (b & 0x7f) << shift;
          shift += 7;
        } while ((b & 0x80) != 0);
        i += len;
      } else {
        return -2;
      }
    }
    return 0;
  }

  /** A recognizer whose read() is a lambda (buffer length, call index) -> count. */
  static class TestRecognizer extends AbstractRecognizer {
    final IntBinaryOperator reader;
    final CountDownLatch firstRead = new CountDownLatch(1);
    volatile CountDownLatch gate;
    int calls = 0;
    final List<byte[]> events = new ArrayList<>();
    boolean throwInHandler = false;

    TestRecognizer(IntBinaryOperator reader) {
      this.reader = reader;
    }

    @Override
    protected int read(byte[] buffer) {
      firstRead.countDown();
      if (gate != null) {
        try {
          gate.await(10, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
          return -1;
        }
      }
      int n = reader.applyAsInt(buffer.length, calls++);
      if (n == -100) throw new IllegalStateException("reader failed");
      return n;
    }

    private synchronized void record(byte[] event) {
      events.add(event);
      if (throwInHandler) throw new RuntimeException("handler failed");
    }

    @Override
    protected void handleRecognitionEvent(byte[] event) {
      record(event);
    }

    @Override
    protected void handleEndpointerEvent(byte[] event) {
      record(event);
    }

    @Override
    protected void handleAudioLevelEvent(byte[] event) {
      record(event);
    }

    @Override
    protected void handleHotwordEvent(byte[] event) {
      record(event);
    }
  }

  /**
   * What the native log (the file that SPEECH_ANDROID_LOG_FILE names) gained
   * while action ran.
   */
  static String logDuring(Runnable action) throws IOException {
    String file = System.getenv("SPEECH_ANDROID_LOG_FILE");
    if (file == null || file.isEmpty()) {
      throw new IllegalStateException("SPEECH_ANDROID_LOG_FILE is not set");
    }
    Path log = Path.of(file);
    long before = Files.exists(log) ? Files.size(log) : 0;
    action.run();
    byte[] all = Files.exists(log) ? Files.readAllBytes(log) : new byte[0];
    int from = (int) Math.min(before, all.length);
    return new String(all, from, all.length - from, StandardCharsets.UTF_8);
  }

  static String path(String name) {
    return new File(dataDir, name).getPath();
  }

  static TestRecognizer recognizer(ResourceManager rm, String pipeline, IntBinaryOperator reader) {
    TestRecognizer r = new TestRecognizer(reader);
    check(r.initFromFile(rm, path(pipeline)) == 0, "init recognizer from " + pipeline);
    return r;
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    dataDir = args[1];
    String[] dirs = {dataDir};
    byte[] noParams = new byte[0];

    ResourceManager rm = new ResourceManager();
    check(rm.initFromFile(path("copy_pipeline.txt"), dirs), "resource manager from text file");
    ResourceManager fromBytes = new ResourceManager();
    byte[] def = Files.readAllBytes(new File(path("copy_pipeline.bin")).toPath());
    check(fromBytes.initFromProto(def, dirs), "resource manager from bytes");
    check(fromBytes.initFromProto(def, dirs), "a second init from bytes replaces the manager");
    ResourceManager bad = new ResourceManager();
    check(!bad.initFromProto(new byte[] {(byte) 0xff, 1}, dirs), "unparsable definition");

    // Run before init.
    TestRecognizer uninit = new TestRecognizer((len, i) -> 0);
    check(status(uninit.run(noParams)) == 1, "run before init gives 1");
    uninit.delete();

    // 10 chunks of audio, then the end; twice on one recognizer.
    TestRecognizer ok = recognizer(rm, "copy_pipeline.txt", (len, i) -> i < 10 ? Math.min(len, 160) : 0);
    check(status(ok.run(noParams)) == 0, "a session ends with 0");
    check(ok.calls == 11, "read called until it returned 0 (" + ok.calls + ")");
    ok.calls = 0;
    check(status(ok.run(noParams)) == 0, "a second session on the same recognizer");
    check(status(ok.run(new byte[] {(byte) 0xff, (byte) 0xff})) == 1, "malformed session parameters give 1");

    // Broken streams: each gives 3, and the native log says why.
    TestRecognizer broken = recognizer(rm, "copy_pipeline.txt", (len, i) -> i < 3 ? len : -1);
    TestRecognizer throwing = recognizer(rm, "copy_pipeline.txt", (len, i) -> -100);
    TestRecognizer greedy = recognizer(rm, "copy_pipeline.txt", (len, i) -> len + 1);
    Object[][] brokenReads = {
        {"a negative read", broken,
         "ZorbelRecognizer.read() returned -1: the audio stream is broken"},
        {"a throwing read", throwing, "Exception thrown from ZorbelRecognizer.read()"},
        {"a read claiming more than asked", greedy,
         "ZorbelRecognizer.read() returned 161 bytes for a buffer of 160"},
    };
    for (Object[] c : brokenReads) {
      final int[] brokenStatus = {-1};
      TestRecognizer r = (TestRecognizer) c[1];
      String logged = logDuring(() -> brokenStatus[0] = status(r.run(noParams)));
      check(brokenStatus[0] == 3, c[0] + " gives 3 (" + brokenStatus[0] + ")");
      check(logged.contains((String) c[2]), c[0] + " is logged: " + c[2]);
    }

    // No "input" stream.
    TestRecognizer noInput = recognizer(rm, "no_input_pipeline.txt", (len, i) -> 0);
    check(status(noInput.run(noParams)) == 2, "a pipeline without input gives 2");

    // Cancel from another thread while the session reads.
    TestRecognizer slow = recognizer(rm, "copy_pipeline.txt", (len, i) -> len);
    slow.gate = new CountDownLatch(1);
    final int[] cancelStatus = {-1};
    Thread runner = new Thread(() -> cancelStatus[0] = status(slow.run(noParams)));
    runner.start();
    slow.firstRead.await(10, TimeUnit.SECONDS);
    // cancel() waits for the read under way: it is let go once it does.
    Thread canceller = Thread.currentThread();
    Thread opener = new Thread(() -> {
      while (!CancelMomentsJniTest.inNative(canceller, "nativeCancel")) Thread.onSpinWait();
      slow.gate.countDown();
    });
    opener.start();
    slow.cancel();
    opener.join(20000);
    runner.join(20000);
    check(cancelStatus[0] == 4, "cancel gives 4 (" + cancelStatus[0] + ")");
    slow.cancel();  // no session: nothing happens

    // Events reach the Java handler; a handler that throws does not stop the run.
    TestRecognizer events = recognizer(rm, "event_pipeline.txt", (len, i) -> i < 3 ? (i == 2 ? 80 : len) : 0);
    check(status(events.run(noParams)) == 0, "an event session ends with 0");
    check(events.events.size() == 3, "three events delivered (" + events.events.size() + ")");
    check(events.events.size() == 3 && events.events.get(2).length == 2
        && events.events.get(2)[0] == 0x08 && events.events.get(2)[1] == 1,
        "the last event is the serialized short-chunk event");
    events.events.clear();
    events.calls = 0;
    events.throwInHandler = true;
    check(status(events.run(noParams)) == 0, "a throwing handler does not stop the run");
    check(events.events.size() == 3, "every event still arrives (" + events.events.size() + ")");
    events.delete();

    // A stream whose allocation fails ends its session with 2, the log names
    // it, and the next session on the same recognizer runs.
    final boolean[] failing = {true};
    TestRecognizer oom = recognizer(rm, "out_of_memory_pipeline.txt",
        (len, i) -> i >= 3 ? 0 : (failing[0] && i == 1 ? 99 : len));
    final int[] oomStatus = {-1};
    String oomLog = logDuring(() -> oomStatus[0] = status(oom.run(noParams)));
    check(oomStatus[0] == 2, "out of memory in a stream gives 2 (" + oomStatus[0] + ")");
    check(oomLog.contains("out of memory in stream 'oom'"), "the log names the stream");
    failing[0] = false;
    oom.calls = 0;
    oom.events.clear();
    check(status(oom.run(noParams)) == 0, "the next session on that recognizer ends with 0");
    check(oom.events.size() == 3, "and delivers its events (" + oom.events.size() + ")");
    oom.delete();

    // Null handles fail the way each export fails.
    check(status(nullRecognizerRun()) == 1, "run on a null handle gives 1");

    for (TestRecognizer r : new TestRecognizer[] {ok, broken, throwing, greedy, noInput, slow}) {
      r.delete();
    }
    rm.delete();
    fromBytes.delete();
    bad.delete();

    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }

  /** A recognizer whose native handle is 0. */
  static byte[] nullRecognizerRun() throws Exception {
    TestRecognizer r = new TestRecognizer((len, i) -> 0);
    java.lang.reflect.Field f = AbstractRecognizer.class.getDeclaredField("nativeObj");
    f.setAccessible(true);
    long handle = f.getLong(r);
    f.setLong(r, 0L);
    byte[] result = r.run(new byte[0]);
    f.setLong(r, handle);
    r.delete();
    return result;
  }
}
