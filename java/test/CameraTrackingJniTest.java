import com.zorbel.android.libraries.vurn.common.behaviors.BoxTrackingNativeImpl;
import com.zorbel.android.libraries.vurn.common.behaviors.StabilityDetectionNativeImpl;
import com.zorbel.android.libraries.vurn.common.components.CameraProcessorNativeImpl;
import java.nio.ByteBuffer;
import java.util.Random;

/**
 * Drives the camera library through its Java entry points: the peers'
 * handles, refused calls and frames, then stability and box tracking on
 * still rendered 640 x 480 frames. Argument: libcamtrack_jni.
 */
public class CameraTrackingJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  /** A point with the float fields the mapping calls use. */
  static class Point {
    float x;
    float y;

    Point(float x, float y) {
      this.x = x;
      this.y = y;
    }
  }

  /** A class with "x" and "y" of the wrong type. */
  static class IntPoint {
    int x;
    int y;
  }

  static final int W = 640;
  static final int H = 480;

  /** A still scene of grey rectangles on a gradient: corners for the tracker. */
  static ByteBuffer scene(int width, int height) {
    byte[] pixels = new byte[width * height];
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) pixels[y * width + x] = (byte) (40 + (x + y) / 16);
    }
    Random rng = new Random(7);
    for (int r = 0; r < 120; ++r) {
      int rw = 8 + rng.nextInt(40), rh = 8 + rng.nextInt(40);
      int x0 = rng.nextInt(width - rw), y0 = rng.nextInt(height - rh);
      byte v = (byte) (rng.nextInt(200) + 30);
      for (int y = y0; y < y0 + rh; ++y) {
        for (int x = x0; x < x0 + rw; ++x) pixels[y * width + x] = v;
      }
    }
    ByteBuffer buffer = ByteBuffer.allocateDirect(pixels.length);
    buffer.put(pixels);
    buffer.rewind();
    return buffer;
  }

  /** Offers the frame until the processor accepts it. */
  static boolean feed(CameraProcessorNativeImpl p, ByteBuffer frame) throws InterruptedException {
    for (int i = 0; i < 2000; ++i) {
      if (p.process(W, H, 1, 1, W, frame)) return true;
      Thread.sleep(5);
    }
    return false;
  }

  interface Condition {
    boolean holds();
  }

  static boolean within(long millis, Condition c) throws InterruptedException {
    long end = System.currentTimeMillis() + millis;
    while (!c.holds()) {
      if (System.currentTimeMillis() > end) return false;
      Thread.sleep(5);
    }
    return true;
  }

  static void handles() {
    CameraProcessorNativeImpl p = new CameraProcessorNativeImpl();
    check(p.newInstance() != 0 && p.getNativeInstance() != 0, "processor handle");
    check(!p.addBehavior(new Object()), "no getNativeInstance: false");
    check(!p.addBehavior(null), "null behaviour: false");
    StabilityDetectionNativeImpl zero = new StabilityDetectionNativeImpl();
    check(!p.addBehavior(zero), "handle-0 behaviour: false");
    CameraProcessorNativeImpl other = new CameraProcessorNativeImpl();
    other.newInstance();
    check(!p.addBehavior(other), "a processor is no behaviour");
    StabilityDetectionNativeImpl s = new StabilityDetectionNativeImpl();
    s.newInstance();
    check(p.addBehavior(s), "add once: true");
    check(!p.addBehavior(s), "add twice: false");
    check(s.getUpdate() == -1 && !s.stable() && s.getLastFeatureCount() == -1,
        "unattached behaviour: -1, false");
    BoxTrackingNativeImpl unattached = new BoxTrackingNativeImpl();
    unattached.newInstance();
    check(unattached.register(1, 1, 1, 1) == -1, "unattached box behaviour: -1");
    StabilityDetectionNativeImpl refused = new StabilityDetectionNativeImpl();
    check(refused.newInstance(1.5, 1.0, 5) == 0 && refused.getNativeInstance() == 0
        && !p.addBehavior(refused), "box fraction above 1: no behaviour");
    check(refused.newInstance(0.5, Double.NaN, 5) == 0, "motion threshold NaN: no behaviour");
    StabilityDetectionNativeImpl onRequest = new StabilityDetectionNativeImpl();
    check(onRequest.newInstance(0.5, 0.0, 2) != 0 && onRequest.getNativeInstance() != 0,
        "motion threshold 0 (stable only on anchorNext): a behaviour");
    onRequest.release();

    ByteBuffer frame = scene(W, H);
    check(!p.process(W, H, 1, 1, W, frame), "process before start: false");
    p.start();
    p.start();
    check(s.getUpdate() == 0, "getUpdate after attach: 0");
    check(s.getUpdate() == 0, "getUpdate twice: 0");
    check(s.getLastFeatureCount() == -1, "feature count before a frame: -1");
    Point out = new Point(-1, -2);
    check(!s.mapFromAnchor(new Point(0.5f, 0.5f), out) && out.x == -1 && out.y == -2,
        "mapping while unstable: false, out untouched");
    check(!s.mapToAnchor(new IntPoint(), out), "int fields: false");
    check(!p.process(W, H, 1, 1, W, ByteBuffer.allocate(W * H)), "heap buffer: false");
    check(!p.process(W, H, 1, 1, W, null), "null buffer: false");
    int[][] bad = {
      {W, H, 1, 1, W - 1}, // row stride below width x pixel stride
      {W, H, 2, 2, 2 * W}, // two channels
      {W, H, 4, 3, 4 * W}, // more channels than the pixel stride
      {0, H, 1, 1, W},
      {W, -4, 1, 1, W},
      {W, H, 4, 4, 4 * W}, // longer than the buffer
      {W, H + 1, 1, 1, W}, // one row more than the buffer
    };
    for (int[] b : bad) {
      check(!p.process(b[0], b[1], b[2], b[3], b[4], frame),
          "refused layout " + b[0] + "x" + b[1] + " " + b[2] + "/" + b[3] + " " + b[4]);
    }
    ByteBuffer smaller = scene(W / 2, H / 2);
    check(p.process(W, H, 1, 1, W, frame), "first frame accepted");
    boolean refusedSize = true;
    for (int i = 0; i < 50; ++i) refusedSize &= !p.process(W / 2, H / 2, 1, 1, W / 2, smaller);
    check(refusedSize, "another size: false");
    p.stop();
    check(!p.process(W, H, 1, 1, W, frame), "process after stop: false");
    // Stopped, the run's answers stay as they were: nothing changes.
    int countWhileStopped = s.getLastFeatureCount();
    check(s.getUpdate() == 0 && !s.stable() && countWhileStopped >= -1
        && s.getLastFeatureCount() == countWhileStopped,
        "behaviour while its processor is stopped: the stopped run's answers");
    p.release();
    check(p.getNativeInstance() == 0, "processor handle 0 after release");
    p.release();
    check(!p.process(W, H, 1, 1, W, frame) && !p.addBehavior(s), "processor calls after release");
    p.start();
    p.stop();
    check(!s.stable() && s.getUpdate() == -1 && !s.mapFromAnchor(out, out)
        && s.getLastFeatureCount() == -1, "behaviour after its processor's release");
    s.anchorNext();
    s.release();
    check(s.getNativeInstance() == 0, "behaviour handle 0 after release");
    s.release();
    check(!s.stable() && s.getUpdate() == -1, "behaviour calls after release");
    unattached.release();
    unattached.unregisterAll();
    check(unattached.getCenterX(0) == 0 && !unattached.getTracked(0), "box calls after release");
    other.release();
  }

  static void stillFrames() throws InterruptedException {
    CameraProcessorNativeImpl p = new CameraProcessorNativeImpl();
    p.newInstance();
    StabilityDetectionNativeImpl s = new StabilityDetectionNativeImpl();
    s.newInstance();
    BoxTrackingNativeImpl boxes = new BoxTrackingNativeImpl();
    boxes.newInstance();
    // Released first: it leaves the processor's set, and another behaviour
    // of its kind takes its place.
    StabilityDetectionNativeImpl gone = new StabilityDetectionNativeImpl();
    gone.newInstance(0.5, 1.0, 5);
    check(p.addBehavior(gone), "a behaviour released before start");
    gone.release();
    check(p.addBehavior(s) && p.addBehavior(boxes), "two behaviours, one in the released one's place");
    p.start();
    ByteBuffer frame = scene(W, H);
    int id = -1;
    boolean fed = true;
    for (int n = 1; n <= 20; ++n) {
      fed &= feed(p, frame);
      if (n == 3) id = boxes.register(320, 240, 100, 80);
      if (n == 5) {
        final int box = id;
        check(id >= 0 && within(5000, () -> boxes.getTracked(box)),
            "box registered on frame 3 tracked within two accepted frames");
      }
    }
    check(fed, "20 frames accepted");
    check(boxes.register(Float.NaN, 240, 100, 80) == -1 && boxes.register(320, 240, 0, 80) == -1,
        "box without a finite centre or an area: -1");
    check(within(5000, s::stable), "20 still frames: stable");
    check(s.getUpdate() == 1, "getUpdate: 1");
    check(s.getUpdate() == 0, "getUpdate again: 0");
    check(s.getLastFeatureCount() >= 0, "feature count after frames");
    Point out = new Point(0, 0);
    check(s.mapFromAnchor(new Point(0.5f, 0.5f), out)
        && Math.abs(out.x - 0.5f) < 0.02f && Math.abs(out.y - 0.5f) < 0.02f,
        "anchor centre maps near itself on a still camera: " + out.x + ", " + out.y);
    check(Math.abs(boxes.getCenterX(id) - 320) < 3 && Math.abs(boxes.getCenterY(id) - 240) < 3
        && Math.abs(boxes.getWidth(id) - 100) < 5,
        "still box stays put: " + boxes.getCenterX(id) + ", " + boxes.getCenterY(id));
    p.stop();
    p.release();
    check(!boxes.getTracked(id) && boxes.register(1, 1, 1, 1) == -1, "box calls after release");
    boxes.release();
    s.release();
  }

  public static void main(String[] args) throws Exception {
    System.load(args[0]);
    handles();
    stillFrames();
    System.out.println(failures == 0 ? "ALL PASS" : failures + " FAILURES");
    System.exit(failures == 0 ? 0 : 1);
  }
}
