import com.zorbel.android.libraries.vurn.common.behaviors.BoxTrackingNativeImpl;
import com.zorbel.android.libraries.vurn.common.behaviors.StabilityDetectionNativeImpl;
import com.zorbel.android.libraries.vurn.common.components.CameraProcessorNativeImpl;
import java.io.DataInputStream;
import java.io.EOFException;
import java.io.FileInputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.Locale;
import java.util.zip.GZIPInputStream;

/**
 * Tracks a box and watches stability over a rendered 640 x 480 RGBA camera
 * sequence: a still camera that starts panning. Arguments: libcamtrack_jni,
 * the sequences directory (<test build>/examples/camera_sequences).
 */
public class TrackCamera {
  public static void main(String[] args) throws Exception {
    System.load(new java.io.File(args[0]).getAbsolutePath());
    final int width = 640, height = 480;
    CameraProcessorNativeImpl processor = new CameraProcessorNativeImpl();
    processor.newInstance();
    BoxTrackingNativeImpl boxes = new BoxTrackingNativeImpl();
    boxes.newInstance();
    StabilityDetectionNativeImpl stability = new StabilityDetectionNativeImpl();
    stability.newInstance();
    Sample.require(processor.addBehavior(boxes) && processor.addBehavior(stability),
        "add the behaviours");
    processor.start();
    int box = boxes.register(320, 240, 120, 90);  // centre and size in pixels

    ByteBuffer frame = ByteBuffer.allocateDirect(width * height * 4);  // process copies it
    try (DataInputStream camera = open(args[1] + "/still_pan.rgba.gz")) {
      for (int n = 0; next(camera, frame); ++n) {
        // Refused while the tracker is on the previous frame: an app drops it, this waits.
        while (!processor.process(width, height, 4, 4, width * 4, frame)) Thread.sleep(1);
        int update = stability.getUpdate();  // 1 became stable, 2 became unstable
        if (n % 10 == 0 || update != 0) {
          System.out.printf(Locale.ROOT, "frame %2d: box %s at (%.0f, %.0f), %s%n", n,
              boxes.getTracked(box) ? "tracked" : "lost", boxes.getCenterX(box),
              boxes.getCenterY(box),
              update == 1 ? "became stable" : update == 2 ? "became unstable"
                  : stability.stable() ? "stable" : "not stable");
        }
      }
    }
    processor.stop();
    processor.release();
    boxes.release();
    stability.release();
  }

  static DataInputStream open(String path) throws IOException {
    return new DataInputStream(new GZIPInputStream(new FileInputStream(path), 1 << 16));
  }

  /** Fills frame with the next frame's pixels; false at the end. */
  static boolean next(DataInputStream camera, ByteBuffer frame) throws IOException {
    byte[] pixels = new byte[frame.capacity()];
    try {
      camera.readFully(pixels);
    } catch (EOFException end) {
      return false;
    }
    frame.clear();
    frame.put(pixels).flip();
    return true;
  }
}
