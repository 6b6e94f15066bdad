import com.google.protobuf.InvalidProtocolBufferException;
import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.Recognizer.RecognitionEvent;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * What an app does around cancel(): each session runs on a worker thread
 * and is cancelled at one moment: by the main thread before run(), during
 * the audio or after run() returned, or by the handler as the final result
 * comes. Each line gives the status, what counts (the final result the
 * handler got, whatever the status) and what recognizer_info holds. During
 * the audio, the engine's thread is held in read() until the main thread's
 * stop() has set its flag (cancel() then waits for that read to finish), so
 * the output is the same on every run.
 * Arguments: the engine library, the example model directory
 * (<build>/examples/words).
 */
public class CancelRecognition {
  /**
   * The app's recognizer. cancel() does nothing while no session runs, so
   * the app's own cancel, stop(), also sets a flag: read(), which is called
   * inside run(), answers it with cancel() and ends the audio. A session
   * stopped before its run() began thus ends with status 4 too.
   */
  static class AppRecognizer extends SampleRecognizer {
    // Cleared as a session starts; here each session has a new recognizer.
    private volatile boolean stopped = false;
    // The read that begins at this byte waits for the main thread's stop()
    // (-1: none); or the handler stops the session once the final result has
    // come.
    private final int holdAtByte;
    private final boolean stopAtFinal;
    final CountDownLatch held = new CountDownLatch(1);
    private final CountDownLatch stopping = new CountDownLatch(1);
    private int offset = 0;

    AppRecognizer(byte[] pcm, int holdAtByte, boolean stopAtFinal) {
      super(pcm);
      this.holdAtByte = holdAtByte;
      this.stopAtFinal = stopAtFinal;
    }

    /** The app's cancel, from any thread, at any time. */
    void stop() {
      stopped = true;
      stopping.countDown();
      cancel();
    }

    @Override
    protected int read(byte[] buffer) {
      if (stopped) {
        cancel();  // inside run() now: the session ends with status 4
        return 0;
      }
      if (offset == holdAtByte) {
        // As a read that waits for audio wakes when the app stops.
        held.countDown();
        await(stopping);
      }
      int n = super.read(buffer);
      offset += n;
      return n;
    }

    @Override
    protected void handleRecognitionEvent(byte[] bytes) {
      super.handleRecognitionEvent(bytes);
      if (stopAtFinal && !stopped && isFinal(bytes)) stop();
    }

    private static boolean isFinal(byte[] bytes) {
      try {
        return RecognitionEvent.parseFrom(bytes).getEventType()
            == RecognitionEvent.EventType.RECOGNITION_COMPLETED;
      } catch (InvalidProtocolBufferException e) {
        return false;
      }
    }
  }

  static void await(CountDownLatch latch) {
    try {
      if (!latch.await(60, TimeUnit.SECONDS)) throw new IllegalStateException("timed out");
    } catch (InterruptedException e) {
      throw new IllegalStateException(e);
    }
  }

  enum Moment {
    CANCEL_BEFORE_RUN("cancel() before run()"),
    STOP_BEFORE_RUN("stop() before run()"),
    STOP_DURING_AUDIO("stop() at 1.00 s of the audio"),
    STOP_AFTER_FINAL_RESULT("stop() after the final result"),
    STOP_AFTER_RUN("stop() after run() returned");

    final String label;

    Moment(String label) {
      this.label = label;
    }
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    String models = args[1];
    String pipeline = models + "/example_recognizer.txt";
    byte[] pcm = Sample.pcm(models + "/example_words.wav");
    byte[] params = Sample.at16kHz().build().toByteArray();
    ResourceManager rm = new ResourceManager();
    Sample.require(rm.initFromFile(pipeline, new String[] {models}), "resource manager init");

    for (Moment moment : Moment.values()) {
      // 1 s of 16-bit audio at 16 kHz is 32000 bytes.
      AppRecognizer app = new AppRecognizer(pcm, moment == Moment.STOP_DURING_AUDIO ? 32000 : -1,
          moment == Moment.STOP_AFTER_FINAL_RESULT);
      Sample.require(app.initFromFile(rm, pipeline) == 0, "recognizer init");
      byte[][] result = {null};
      Thread worker = new Thread(() -> result[0] = app.run(params));
      switch (moment) {
        case CANCEL_BEFORE_RUN:
          app.cancel();
          break;
        case STOP_BEFORE_RUN:
          app.stop();
          break;
        default:
          break;
      }
      worker.start();
      if (moment == Moment.STOP_DURING_AUDIO) {
        await(app.held);
        app.stop();
      }
      worker.join();
      if (moment == Moment.STOP_AFTER_RUN) app.stop();

      NativeRecognitionResult r = NativeRecognitionResult.parseFrom(result[0]);
      String counts = app.text().isEmpty() ? "nothing" : "\"" + app.text() + "\"";
      String info = r.getRecognizerInfo().getSerializedSize() == 0
          ? "empty" : r.getRecognizerInfo().getRecognizerStatus().name();
      System.out.println(moment.label + ": status " + r.getStatus().getNumber() + " ("
          + r.getStatus().name().replaceFirst("^STATUS_", "") + "); counts: " + counts
          + "; recognizer_info: " + info);
      app.delete();
    }
    rm.delete();
  }
}
