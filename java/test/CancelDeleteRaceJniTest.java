import com.zorbel.speech.recognizer.AbstractRecognizer;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Many recognizers on one resource manager, each session cancelled by a
 * scheduled task at a random moment while the session's thread deletes the
 * recognizer as soon as the session ends, often with one more cancel sent
 * just before: every session ends with 0 or 4, calls on a deleted recognizer
 * fail cleanly, and the process survives. Then resource managers deleted
 * while in use. Arguments: the library and the test-data folder.
 */
public class CancelDeleteRaceJniTest {
  static final int THREADS = 8;
  static final int SESSIONS_PER_THREAD = 250;

  /** Hands out a fixed number of audio chunks, then the end. */
  static class ChunkRecognizer extends AbstractRecognizer {
    final int chunks;
    int calls = 0;

    ChunkRecognizer(int chunks) {
      this.chunks = chunks;
    }

    @Override
    protected int read(byte[] buffer) {
      return calls++ < chunks ? Math.min(buffer.length, 160) : 0;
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

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    String[] dirs = {args[1]};
    String pipeline = new File(args[1], "copy_pipeline.txt").getPath();
    byte[] noParams = new byte[0];

    ResourceManager rm = new ResourceManager();
    RecognizerJniTest.check(rm.initFromFile(pipeline, dirs), "resource manager");

    ScheduledThreadPoolExecutor scheduler =
        (ScheduledThreadPoolExecutor) Executors.newScheduledThreadPool(3);
    AtomicInteger completed = new AtomicInteger();
    AtomicInteger canceled = new AtomicInteger();
    AtomicInteger other = new AtomicInteger();
    AtomicInteger afterDelete = new AtomicInteger();
    List<Thread> workers = new ArrayList<>();
    long start = System.nanoTime();
    for (int t = 0; t < THREADS; t++) {
      final Random random = new Random(1000 + t);
      Thread worker = new Thread(() -> {
        for (int i = 0; i < SESSIONS_PER_THREAD; i++) {
          ChunkRecognizer r = new ChunkRecognizer(random.nextInt(30));
          if (r.initFromFile(rm, pipeline) != 0) {
            other.incrementAndGet();
            r.delete();
            continue;
          }
          // Before, during or after the session, or after the delete.
          scheduler.schedule(r::cancel, random.nextInt(1500), TimeUnit.MICROSECONDS);
          int status = RecognizerJniTest.status(r.run(noParams));
          if (status == 0) {
            completed.incrementAndGet();
          } else if (status == 4) {
            canceled.incrementAndGet();
          } else {
            other.incrementAndGet();
          }
          if (random.nextBoolean()) {
            scheduler.execute(r::cancel);
          }
          r.delete();
          r.delete();
          r.cancel();
          if (i % 50 == 0) {
            if (r.initFromFile(rm, pipeline) == 1
                && RecognizerJniTest.status(r.run(noParams)) == 1) {
              afterDelete.incrementAndGet();
            }
          }
        }
      });
      workers.add(worker);
      worker.start();
    }
    for (Thread worker : workers) {
      worker.join();
    }
    // Cancels still scheduled run on deleted recognizers.
    scheduler.shutdown();
    RecognizerJniTest.check(scheduler.awaitTermination(30, TimeUnit.SECONDS),
        "every scheduled cancel ran");
    long millis = (System.nanoTime() - start) / 1000000;

    int sessions = THREADS * SESSIONS_PER_THREAD;
    System.out.println(sessions + " sessions in " + millis + " ms: " + completed.get()
        + " completed, " + canceled.get() + " canceled, " + other.get() + " other");
    RecognizerJniTest.check(other.get() == 0 && completed.get() + canceled.get() == sessions,
        "every session ends with 0 or 4");
    RecognizerJniTest.check(canceled.get() > 0, "some sessions were canceled");
    RecognizerJniTest.check(afterDelete.get() == THREADS * ((SESSIONS_PER_THREAD + 49) / 50),
        "init and run on a deleted recognizer give 1");

    // A resource manager deleted while other threads ask for its handle.
    ResourceManager doomed = new ResourceManager();
    RecognizerJniTest.check(doomed.initFromFile(pipeline, dirs), "second resource manager");
    AtomicBoolean stop = new AtomicBoolean(false);
    AtomicInteger zeroHandles = new AtomicInteger();
    List<Thread> askers = new ArrayList<>();
    for (int t = 0; t < 4; t++) {
      Thread asker = new Thread(() -> {
        while (!stop.get()) {
          if (doomed.getNativeHandle() == 0) {
            zeroHandles.incrementAndGet();
          }
        }
      });
      askers.add(asker);
      asker.start();
    }
    Thread.sleep(20);
    doomed.delete();
    Thread.sleep(20);
    stop.set(true);
    for (Thread asker : askers) {
      asker.join();
    }
    doomed.delete();
    RecognizerJniTest.check(doomed.getNativeHandle() == 0 && zeroHandles.get() > 0,
        "a deleted resource manager has handle 0");
    ChunkRecognizer late = new ChunkRecognizer(1);
    RecognizerJniTest.check(late.initFromFile(doomed, pipeline) == 1,
        "init with a deleted resource manager gives 1");
    RecognizerJniTest.check(!doomed.initFromFile(pipeline, dirs),
        "a deleted resource manager cannot be initialised");
    late.delete();

    // A resource manager deleted before its recognizers stays loaded for them
    // until the last one is deleted.
    ResourceManager early = new ResourceManager();
    RecognizerJniTest.check(early.initFromFile(pipeline, dirs), "third resource manager");
    ChunkRecognizer first = new ChunkRecognizer(5);
    ChunkRecognizer second = new ChunkRecognizer(5);
    RecognizerJniTest.check(first.initFromFile(early, pipeline) == 0
        && second.initFromFile(early, pipeline) == 0, "two recognizers on it");
    early.delete();
    RecognizerJniTest.check(early.getNativeHandle() == 0, "deleted: handle 0");
    RecognizerJniTest.check(RecognizerJniTest.status(first.run(noParams)) == 0,
        "the first recognizer still runs");
    first.delete();
    RecognizerJniTest.check(RecognizerJniTest.status(second.run(noParams)) == 0,
        "the second recognizer still runs");
    // Moving to another manager ends the use of the deleted one.
    RecognizerJniTest.check(second.initFromFile(rm, pipeline) == 0
        && RecognizerJniTest.status(second.run(noParams)) == 0,
        "re-initialised with another manager");
    second.delete();
    rm.delete();

    int failures = RecognizerJniTest.failures;
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
