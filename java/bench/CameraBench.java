import com.zorbel.android.libraries.vurn.common.behaviors.BoxTrackingNativeImpl;
import com.zorbel.android.libraries.vurn.common.components.CameraProcessorNativeImpl;
import java.nio.ByteBuffer;
import java.util.Arrays;
import java.util.Locale;
import java.util.Random;

/**
 * The camera processor through its Java entry points, with one box
 * registered, on RGBA frames of a panning scene at 640 x 480 and 1280 x 720:
 *
 * - back to back: frames offered without pause for a few seconds; the
 *   frames accepted per second (the processor refuses a frame while the
 *   tracker is busy with the previous one);
 * - at 30 frames per second: one frame offered every 1/30 s; the share
 *   accepted;
 * - the cost of one process call, refused (tracker busy) and accepted (the
 *   frame is copied), timed call by call in the back-to-back run.
 *
 * Arguments: libcamtrack_jni, optionally the seconds of each run (default
 * 5) and the number of busy threads to run beside it (default 0), which
 * spin for the whole run at the same priority as the app. Run it also under
 * "taskset -c 0" for one core; "taskset -c 0,1 ... 5 2" is a 2-core device
 * that other work keeps busy.
 */
public class CameraBench {
  static final int FRAMES = 24;

  /** A pan over a scene of grey-level rectangles in colour, back and forth. */
  static ByteBuffer[] frames(int width, int height) {
    int tw = width + 4 * FRAMES, th = height + 2 * FRAMES;
    byte[] texture = new byte[tw * th * 4];
    for (int y = 0; y < th; ++y) {
      for (int x = 0; x < tw; ++x) {
        int i = 4 * (y * tw + x);
        texture[i] = (byte) (40 + (x + y) / 16);
        texture[i + 1] = (byte) (60 + x / 12);
        texture[i + 2] = (byte) (80 + y / 12);
        texture[i + 3] = (byte) 255;
      }
    }
    Random rng = new Random(7);
    for (int r = 0; r < tw * th / 2000; ++r) {
      int rw = 8 + rng.nextInt(40), rh = 8 + rng.nextInt(40);
      int x0 = rng.nextInt(tw - rw), y0 = rng.nextInt(th - rh);
      byte red = (byte) (rng.nextInt(200) + 30), green = (byte) (rng.nextInt(200) + 30),
          blue = (byte) (rng.nextInt(200) + 30);
      for (int y = y0; y < y0 + rh; ++y) {
        for (int x = x0; x < x0 + rw; ++x) {
          int i = 4 * (y * tw + x);
          texture[i] = red;
          texture[i + 1] = green;
          texture[i + 2] = blue;
        }
      }
    }
    // Forward over FRAMES / 2 steps of (4, 2) pixels, then back.
    ByteBuffer[] out = new ByteBuffer[FRAMES];
    for (int f = 0; f < FRAMES; ++f) {
      int step = f < FRAMES / 2 ? f : FRAMES - f;
      int ox = 4 * step, oy = 2 * step;
      ByteBuffer b = ByteBuffer.allocateDirect(width * height * 4);
      for (int y = 0; y < height; ++y) b.put(texture, 4 * ((y + oy) * tw + ox), 4 * width);
      b.rewind();
      out[f] = b;
    }
    return out;
  }

  /** A started processor with one box behaviour and one box registered. */
  static class Rig {
    final CameraProcessorNativeImpl p = new CameraProcessorNativeImpl();
    final BoxTrackingNativeImpl box = new BoxTrackingNativeImpl();
    final int id;

    Rig(int width, int height) {
      p.newInstance();
      box.newInstance();
      p.addBehavior(box);
      p.start();
      id = box.register(width / 2f, height / 2f, width / 5f, height / 5f);
    }

    /** Whether the box is still tracked; then releases everything. */
    boolean release() {
      boolean tracked = box.getTracked(id);
      p.stop();
      p.release();
      box.release();
      return tracked;
    }
  }

  static double median(long[] values, int n) {
    if (n == 0) return 0;
    long[] sorted = Arrays.copyOf(values, n);
    Arrays.sort(sorted);
    return sorted[n / 2];
  }

  static void run(int width, int height, double seconds) throws InterruptedException {
    ByteBuffer[] frames = frames(width, height);
    int stride = width * 4;

    // Back to back, after one second of warm-up.
    Rig rig = new Rig(width, height);
    CameraProcessorNativeImpl p = rig.p;
    int next = 0;
    long warmEnd = System.nanoTime() + 1_000_000_000L;
    while (System.nanoTime() < warmEnd) {
      if (p.process(width, height, 4, 4, stride, frames[next])) next = (next + 1) % FRAMES;
    }
    long[] refused = new long[1 << 22];
    long[] accepted = new long[1 << 16];
    int nRefused = 0, nAccepted = 0;
    long start = System.nanoTime();
    long end = start + (long) (seconds * 1e9);
    long now = start;
    while (now < end) {
      long t0 = System.nanoTime();
      boolean ok = p.process(width, height, 4, 4, stride, frames[next]);
      now = System.nanoTime();
      if (ok) {
        next = (next + 1) % FRAMES;
        if (nAccepted < accepted.length) accepted[nAccepted++] = now - t0;
      } else if (nRefused < refused.length) {
        refused[nRefused++] = now - t0;
      }
    }
    double elapsed = (now - start) / 1e9;
    boolean tracked = rig.release();
    double refusedMean = 0, acceptedMean = 0;
    for (int i = 0; i < nRefused; ++i) refusedMean += refused[i];
    for (int i = 0; i < nAccepted; ++i) acceptedMean += accepted[i];
    refusedMean /= Math.max(1, nRefused);
    acceptedMean /= Math.max(1, nAccepted);
    System.out.printf(Locale.ROOT,
        "%dx%d back to back: %.1f frames accepted/s (%d in %.1f s)%n", width, height,
        nAccepted / elapsed, nAccepted, elapsed);
    System.out.printf(Locale.ROOT,
        "%dx%d refused call: median %.2f us, mean %.2f us (%d calls); accepted call:"
            + " median %.1f us, mean %.1f us%n",
        width, height, median(refused, nRefused) / 1e3, refusedMean / 1e3, nRefused,
        median(accepted, nAccepted) / 1e3, acceptedMean / 1e3);

    // At 30 frames per second.
    rig = new Rig(width, height);
    p = rig.p;
    long period = 1_000_000_000L / 30;
    int offered = (int) Math.round(seconds * 30), taken = 0;
    long due = System.nanoTime();
    for (int i = 0; i < offered; ++i) {
      long wait = due - System.nanoTime();
      if (wait > 0) Thread.sleep(wait / 1_000_000, (int) (wait % 1_000_000));
      if (p.process(width, height, 4, 4, stride, frames[i % FRAMES])) ++taken;
      due += period;
    }
    tracked &= rig.release();
    System.out.printf(Locale.ROOT, "%dx%d at 30 fps: %.1f %% accepted (%d of %d)%s%n", width,
        height, 100.0 * taken / offered, taken, offered, tracked ? "" : " (box lost)");
  }

  public static void main(String[] args) throws Exception {
    System.load(new java.io.File(args[0]).getAbsolutePath());
    double seconds = args.length > 1 ? Double.parseDouble(args[1]) : 5;
    int load = args.length > 2 ? Integer.parseInt(args[2]) : 0;
    System.out.println("available processors: " + Runtime.getRuntime().availableProcessors()
        + (load > 0 ? ", busy threads beside: " + load : ""));
    for (int i = 0; i < load; ++i) {
      Thread busy = new Thread(() -> {
        long x = 0;
        while (true) x += System.nanoTime() & 1;
      });
      busy.setDaemon(true);
      busy.start();
    }
    run(640, 480, seconds);
    run(1280, 720, seconds);
  }
}
