import com.zorbel.speech.recognizer.AbstractRecognizer;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;

/**
 * Costs across the JNI boundary, measured with System.nanoTime over whole
 * sessions: the fixed cost of one nativeRun on empty audio, the cost per
 * Java read up-call, and the cost per delivered event.
 * Arguments: the test build of the engine library and the test-data folder.
 * The event pipeline needs a stream that only the test build registers
 * (TestChunkEventStream): each pipeline first runs one probe session of one
 * chunk, and the bench stops with an error naming the test build when that
 * session reads no audio or delivers no event, before it prints any time.
 */
public class JniBench {
  static class Bench extends AbstractRecognizer {
    int chunks;
    int events;

    @Override
    protected int read(byte[] buffer) {
      if (chunks == 0) return 0;
      chunks--;
      return buffer.length;
    }

    @Override
    protected void handleRecognitionEvent(byte[] event) {
      events++;
    }

    @Override
    protected void handleEndpointerEvent(byte[] event) {}

    @Override
    protected void handleAudioLevelEvent(byte[] event) {}

    @Override
    protected void handleHotwordEvent(byte[] event) {}
  }

  static double perItemNs(Bench b, int chunks, int sessions, boolean expectEvents) {
    long best = Long.MAX_VALUE;
    for (int s = 0; s < sessions; s++) {
      b.chunks = chunks;
      b.events = 0;
      long t0 = System.nanoTime();
      b.run(new byte[0]);
      best = Math.min(best, System.nanoTime() - t0);
      if (b.chunks != 0) throw new IllegalStateException("the session stopped reading audio early");
      if (expectEvents && b.events != chunks) {
        throw new IllegalStateException(
            "the session delivered " + b.events + " events for " + chunks + " chunks");
      }
    }
    return chunks == 0 ? best : (double) best / chunks;
  }

  static final String TEST_BUILD =
      " (the event pipeline's TestChunkEventStream is registered only in the test build of the"
          + " library, libspeech_engine_jni_test.so)";

  // A recognizer of the pipeline, after one probe session of one chunk: a
  // pipeline is built per session, so a stream the library lacks shows only
  // as a session that ends before it reads any audio.
  static Bench load(ResourceManager rm, File pipeline, boolean expectEvents) {
    Bench b = new Bench();
    if (b.initFromFile(rm, pipeline.getPath()) != 0) {
      throw new IllegalStateException(pipeline + " does not load" + TEST_BUILD);
    }
    b.chunks = 1;
    b.events = 0;
    b.run(new byte[0]);
    if (b.chunks != 0 || (expectEvents && b.events != 1)) {
      throw new IllegalStateException("the sessions of " + pipeline + " do not run on "
          + library + ": the probe session read " + (1 - b.chunks) + " of 1 chunk and delivered "
          + b.events + " events" + TEST_BUILD);
    }
    return b;
  }

  static String library;

  public static void main(String[] args) {
    library = new File(args[0]).getAbsolutePath();
    System.load(library);
    String dir = args[1];
    ResourceManager rm = new ResourceManager();
    if (!rm.initFromFile(new File(dir, "copy_pipeline.txt").getPath(), new String[] {dir})) {
      throw new IllegalStateException("the resources of copy_pipeline.txt do not load");
    }
    Bench reads = load(rm, new File(dir, "copy_pipeline.txt"), false);
    Bench events = load(rm, new File(dir, "event_pipeline.txt"), true);
    perItemNs(reads, 20000, 3, false);  // warm-up
    perItemNs(events, 20000, 3, true);
    System.out.printf("nativeRun on empty audio: %.0f ns%n", perItemNs(reads, 0, 50, false));
    System.out.printf("per 160-byte read up-call: %.0f ns%n", perItemNs(reads, 50000, 5, false));
    System.out.printf("per read + event delivery: %.0f ns%n", perItemNs(events, 50000, 5, true));
    reads.delete();
    events.delete();
    rm.delete();
  }
}
