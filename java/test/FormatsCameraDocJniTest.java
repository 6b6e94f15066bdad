import com.zorbel.android.libraries.vurn.common.behaviors.StabilityDetectionNativeImpl;
import com.zorbel.android.libraries.vurn.common.components.CameraProcessorNativeImpl;
import java.io.File;
import java.nio.ByteBuffer;
import java.nio.file.Path;

/**
 * The file-format document's camera frame example through
 * CameraProcessorNativeImpl.process, beside the layouts the section
 * describes around it: other channel counts over the same bytes, row padding,
 * and buffers or strides too small for the layout. Each case is the first
 * frame of a run of its own, so the tracker is idle and no earlier size
 * binds it. Arguments: libcamtrack_jni, the document.
 */
public class FormatsCameraDocJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  /** A direct buffer of the capacity, starting with the example's bytes. */
  static ByteBuffer buffer(byte[] example, int capacity) {
    ByteBuffer b = ByteBuffer.allocateDirect(capacity);
    b.put(example, 0, Math.min(capacity, example.length));
    b.rewind();
    return b;
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    byte[] frame = DocExamples.read(Path.of(args[1])).get("frame_4x2.rgba");
    check(frame.length == 4 * 2 * 4, "the example holds 4 x 2 pixels of 4 bytes");

    CameraProcessorNativeImpl processor = new CameraProcessorNativeImpl();
    processor.newInstance();
    StabilityDetectionNativeImpl stability = new StabilityDetectionNativeImpl();
    stability.newInstance();
    check(processor.addBehavior(stability), "add the stability behaviour");

    Object[][] cases = {
        // what, width, height, channels, pixel stride, row stride, capacity, accepted
        {"the example, R, G, B, A", 4, 2, 4, 4, 16, 32, true},
        {"the example one byte short", 4, 2, 4, 4, 16, 31, false},
        {"R, G, B of each 4-byte pixel", 4, 2, 3, 4, 16, 32, true},
        {"grey, the first byte of each pixel", 4, 2, 1, 4, 16, 32, true},
        {"padded rows: the last row needs only its pixels", 4, 2, 4, 4, 20, 36, true},
        {"padded rows, one byte short", 4, 2, 4, 4, 20, 35, false},
        {"a row stride shorter than a row", 4, 2, 4, 4, 15, 32, false},
        {"a pixel stride below the channels", 4, 2, 4, 3, 12, 32, false},
        {"two channels", 4, 2, 2, 4, 16, 32, false},
    };
    for (Object[] c : cases) {
      processor.start();
      boolean accepted = processor.process((int) c[1], (int) c[2], (int) c[3], (int) c[4],
          (int) c[5], buffer(frame, (int) c[6]));
      check(accepted == (boolean) c[7], c[0] + (accepted ? ": accepted" : ": refused"));
      processor.stop();
    }
    // The pixels start at the buffer's first byte, wherever its position is.
    processor.start();
    ByteBuffer read = buffer(frame, frame.length);
    read.position(read.capacity());
    check(processor.process(4, 2, 4, 4, 16, read), "a buffer whose position is at its end");
    processor.stop();

    processor.release();
    stability.release();
    if (failures > 0) {
      System.out.println(failures + " check(s) failed");
      System.exit(1);
    }
    System.out.println("all checks passed");
  }
}
