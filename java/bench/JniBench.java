import com.zorbel.speech.recognizer.AbstractRecognizer;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;

/**
 * Costs across the JNI boundary, measured with System.nanoTime over whole
 * sessions: the fixed cost of one nativeRun on empty audio, the cost per
 * Java read up-call, and the cost per delivered event.
 * Arguments: the test build of the engine library and the test-data folder.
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

  static double perItemNs(Bench b, int chunks, int sessions) {
    long best = Long.MAX_VALUE;
    for (int s = 0; s < sessions; s++) {
      b.chunks = chunks;
      long t0 = System.nanoTime();
      b.run(new byte[0]);
      best = Math.min(best, System.nanoTime() - t0);
    }
    return chunks == 0 ? best : (double) best / chunks;
  }

  public static void main(String[] args) {
    System.load(new File(args[0]).getAbsolutePath());
    String dir = args[1];
    ResourceManager rm = new ResourceManager();
    rm.initFromFile(new File(dir, "copy_pipeline.txt").getPath(), new String[] {dir});
    Bench reads = new Bench();
    reads.initFromFile(rm, new File(dir, "copy_pipeline.txt").getPath());
    Bench events = new Bench();
    events.initFromFile(rm, new File(dir, "event_pipeline.txt").getPath());
    perItemNs(reads, 20000, 3);  // warm-up
    System.out.printf("nativeRun on empty audio: %.0f ns%n", perItemNs(reads, 0, 50));
    System.out.printf("per 160-byte read up-call: %.0f ns%n", perItemNs(reads, 50000, 5));
    System.out.printf("per read + event delivery: %.0f ns%n", perItemNs(events, 50000, 5));
    reads.delete();
    events.delete();
    rm.delete();
  }
}
