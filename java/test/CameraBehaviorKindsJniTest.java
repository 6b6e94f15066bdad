import com.zorbel.android.libraries.vurn.common.behaviors.BoxTrackingNativeImpl;
import com.zorbel.android.libraries.vurn.common.behaviors.StabilityDetectionNativeImpl;
import com.zorbel.android.libraries.vurn.common.components.CameraProcessorNativeImpl;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * One behaviour of each kind per camera processor: a second box-tracking or
 * stability behaviour is refused by addBehavior (false, with a log line
 * naming the kind), start then runs, and the first behaviour of the kind
 * works on the frames that follow. Each log line also reaches standard error,
 * with its severity: the refusal as a warning, a null behaviour as an error.
 * Arguments: libcamtrack_jni, the file that SPEECH_ANDROID_LOG_FILE names and
 * the file the process's standard error is redirected to.
 */
public class CameraBehaviorKindsJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static final int W = 320;
  static final int H = 240;

  static String log(Path file) throws Exception {
    return Files.exists(file) ? new String(Files.readAllBytes(file), StandardCharsets.UTF_8) : "";
  }

  /** The last line of the log file that contains what, or "". */
  static String lastLineWith(Path file, String what) throws Exception {
    String found = "";
    for (String line : log(file).split("\n")) {
      if (line.contains(what)) found = line;
    }
    return found;
  }

  /**
   * kind "box" or "stability": two behaviours of it and one of the other
   * kind on one processor, then 12 still frames.
   */
  static void secondOfAKind(String kind, Path logFile, Path stderrFile) throws Exception {
    final String name = kind.equals("box") ? "BoxTrackingRecognizer" : "StabilityRecognizer";
    CameraProcessorNativeImpl p = new CameraProcessorNativeImpl();
    p.newInstance();
    BoxTrackingNativeImpl boxes = new BoxTrackingNativeImpl();
    boxes.newInstance();
    BoxTrackingNativeImpl boxes2 = new BoxTrackingNativeImpl();
    boxes2.newInstance();
    StabilityDetectionNativeImpl stability = new StabilityDetectionNativeImpl();
    stability.newInstance();
    StabilityDetectionNativeImpl stability2 = new StabilityDetectionNativeImpl();
    // The custom options do not make it another kind.
    stability2.newInstance(0.5, 1.0, 5);

    final int before = log(logFile).split(name, -1).length;
    boolean first = kind.equals("box") ? p.addBehavior(boxes) : p.addBehavior(stability);
    boolean second = kind.equals("box") ? p.addBehavior(boxes2) : p.addBehavior(stability2);
    boolean other = kind.equals("box") ? p.addBehavior(stability) : p.addBehavior(boxes);
    check(first && !second && other, kind + ": first true, second of the kind false, other kind true");
    String text = log(logFile);
    check(text.split(name, -1).length == before + 1
        && text.contains("second behaviour of kind " + name),
        kind + ": one log line naming " + name);
    String refusal = lastLineWith(logFile, "second behaviour of kind " + name);
    check(refusal.matches("W/native: camera_processor:[0-9]+ Refusing a second behaviour .*")
        && log(stderrFile).contains(refusal + "\n"),
        kind + ": the refusal reaches standard error as the warning line of the log file");
    check(!(kind.equals("box") ? p.addBehavior(boxes2) : p.addBehavior(stability2)),
        kind + ": refused again");

    p.start();
    ByteBuffer frame = CameraTrackingJniTest.scene(W, H);
    int id = -1;
    int accepted = 0;
    for (int n = 0; n < 12; ++n) {
      for (int i = 0; i < 2000 && !p.process(W, H, 1, 1, W, frame); ++i) Thread.sleep(2);
      ++accepted;
      if (n == 1) id = boxes.register(160, 120, 60, 40);
    }
    check(accepted == 12, kind + ": frames processed after start");
    final int box = id;
    check(box >= 0 && CameraTrackingJniTest.within(5000, () -> boxes.getTracked(box))
        && Math.abs(boxes.getCenterX(box) - 160) < 3,
        kind + ": the first box behaviour tracks its box");
    check(CameraTrackingJniTest.within(5000, stability::stable) && stability.getUpdate() == 1,
        kind + ": the first stability behaviour turns stable");
    check(boxes2.register(1, 1, 1, 1) == -1 && stability2.getUpdate() == -1,
        kind + ": the refused behaviour stays unattached");
    p.stop();
    p.release();
    boxes.release();
    boxes2.release();
    stability.release();
    stability2.release();
  }

  public static void main(String[] args) throws Exception {
    System.load(args[0]);
    Path logFile = Paths.get(args[1]);
    Path stderrFile = Paths.get(args[2]);
    secondOfAKind("box", logFile, stderrFile);
    secondOfAKind("stability", logFile, stderrFile);
    CameraProcessorNativeImpl p = new CameraProcessorNativeImpl();
    p.newInstance();
    check(!p.addBehavior(null), "a null behaviour is refused");
    String refusal = lastLineWith(logFile, "addBehavior: null behaviour");
    check(refusal.matches("E/native: camera_tracking_jni:[0-9]+ "
            + "CameraProcessorNativeImpl\\.addBehavior: null behaviour")
        && log(stderrFile).contains(refusal + "\n"),
        "a null behaviour reaches standard error as the error line of the log file");
    p.release();
    System.out.println(failures == 0 ? "ALL PASS" : failures + " FAILURES");
    System.exit(failures == 0 ? 0 : 1);
  }
}
