import com.zorbel.speech.recognizer.AbstractRecognizer;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Runs 1 s of silence, 1 s of a 1 kHz tone and 1 s of silence at 16 kHz
 * through decoder, framer, log energy, endpointer and endpointer events, and
 * checks the events that reach the Java handler through "endpointer_events".
 * Argument: the engine library.
 */
public class EndpointerEventsJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static final int RATE = 16000;
  static final int TONE_START = RATE;      // first tone sample
  static final int TONE_END = 2 * RATE;    // first silent sample after it
  static final int TOTAL = 3 * RATE;

  // Framer defaults: 25 ms frames (400 samples) plus one pre-emphasis
  // sample, every 10 ms (160 samples). Frame k holds samples 160k .. 160k+400
  // and the energy measures its first 400 of them.
  static final int STEP = 160;
  static final int MEASURED = 400;
  static final int FRAME = 401;
  static final long FRAME_USEC = 10000;

  /** 16-bit little-endian PCM of silence, tone, silence. */
  static byte[] audio() {
    ByteBuffer pcm = ByteBuffer.allocate(2 * TOTAL).order(ByteOrder.LITTLE_ENDIAN);
    for (int n = 0; n < TOTAL; ++n) {
      double v = 0;
      if (n >= TONE_START && n < TONE_END) v = 8000 * Math.sin(2 * Math.PI * 1000 * (n - TONE_START) / RATE);
      pcm.putShort((short) Math.round(v));
    }
    return pcm.array();
  }

  /** Decoded EndpointerEvent: type, time_usec, detected_time_usec (-1 when absent). */
  static final class Event {
    int type = -1;
    long time = -1;
    long detected = -1;

    @Override
    public String toString() {
      String[] names = {"START_OF_SPEECH", "END_OF_SPEECH", "END_OF_AUDIO", "END_OF_UTTERANCE"};
      return (type >= 0 && type < names.length ? names[type] : "?" + type) + "@" + time + "/" + detected;
    }
  }

  static Event parse(byte[] bytes) {
    Event e = new Event();
    int i = 0;
    while (i < bytes.length) {
      int key = bytes[i++] & 0xff;
      if ((key & 7) != 0) throw new IllegalArgumentException("unexpected wire type in event");
      long value = 0;
      int shift = 0;
      int b;
      do {
        b = bytes[i++] & 0xff;
        value |= (long) (b & 0x7f) << shift;
        shift += 7;
      } while ((b & 0x80) != 0);
      switch (key >>> 3) {
        case 1: e.type = (int) value; break;
        case 2: e.time = value; break;
        case 3: e.detected = value; break;
        default: break;
      }
    }
    return e;
  }

  static class AudioRecognizer extends AbstractRecognizer {
    final byte[] pcm;
    int pos = 0;
    final List<Event> events = new ArrayList<>();

    AudioRecognizer(byte[] pcm) {
      this.pcm = pcm;
    }

    @Override
    protected int read(byte[] buffer) {
      int n = Math.min(Math.min(buffer.length, 640), pcm.length - pos);
      System.arraycopy(pcm, pos, buffer, 0, n);
      pos += n;
      return n;
    }

    @Override
    protected void handleRecognitionEvent(byte[] event) {}

    @Override
    protected synchronized void handleEndpointerEvent(byte[] event) {
      events.add(parse(event));
    }

    @Override
    protected void handleAudioLevelEvent(byte[] event) {}

    @Override
    protected void handleHotwordEvent(byte[] event) {}
  }

  static String pipeline(String endpointerParams) {
    return "stream { name: \"input\" classname: \"AudioDecoderStream\" }\n"
        + "stream { name: \"framer\" classname: \"Framer\" }\n"
        + "stream { name: \"energy\" classname: \"Energy\" params { [vesko.EnergyParams.id] {} } }\n"
        + "stream { name: \"endpointer\" classname: \"EndpointerStream\" params { [vesko.EndpointerParams.id] { "
        + endpointerParams + " } } }\n"
        + "stream { name: \"endpointer_events\" classname: \"EndpointerEventStream\" }\n"
        + "connect { from: \"input\" to: \"framer\" }\n"
        + "connect { from: \"framer\" to: \"energy\" }\n"
        + "connect { from: \"energy\" to: \"endpointer\" }\n"
        + "connect { from: \"endpointer\" to: \"endpointer_events\" }\n";
  }

  /** Runs one session over the audio; the events in arrival order. */
  static List<Event> run(Path dir, String name, String endpointerParams) throws Exception {
    Path file = dir.resolve(name);
    Files.write(file, pipeline(endpointerParams).getBytes(StandardCharsets.UTF_8));
    String[] dirs = {dir.toString()};
    ResourceManager rm = new ResourceManager();
    check(rm.initFromFile(file.toString(), dirs), name + ": resource manager");
    AudioRecognizer r = new AudioRecognizer(audio());
    check(r.initFromFile(rm, file.toString()) == 0, name + ": recognizer");
    // RecognizerSessionParams with sample_rate (field 2, float).
    ByteBuffer params = ByteBuffer.allocate(5).order(ByteOrder.LITTLE_ENDIAN);
    params.put((byte) 0x15).putFloat(RATE);
    byte[] result = r.run(params.array());
    check(result != null && (result.length < 2 || result[0] != 0x08 || result[1] == 0),
        name + ": session ends with status 0");
    List<Event> events = new ArrayList<>(r.events);
    r.delete();
    rm.delete();
    System.out.println(name + ": " + events);
    return events;
  }

  static void expect(List<Event> events, int index, int type, long time, long detected, String what) {
    boolean ok = events.size() > index && events.get(index).type == type && events.get(index).time == time
        && events.get(index).detected == detected;
    check(ok, what + " (expected " + type + "@" + time + "/" + detected + ", got "
        + (events.size() > index ? events.get(index) : "nothing") + ")");
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    Path dir = Files.createTempDirectory("endpointer_events");

    // Silence is digital zero, so its log energy is 0.1 * ln(1) = 0; any
    // frame that measures tone samples is far above 1.0.
    int firstSpeech = (TONE_START - MEASURED + 1 + STEP - 1) / STEP;  // 98
    int lastSpeech = (TONE_END - 1) / STEP;                           // 199
    int lastFrame = (TOTAL - FRAME) / STEP;                           // 297

    // Raw decisions: each frame is decided as it arrives.
    List<Event> raw = run(dir, "threshold.txt", "type: THRESHOLD ep_decision_threshold: 1.0");
    check(raw.size() == 3, "threshold: three events (" + raw.size() + ")");
    expect(raw, 0, 0, firstSpeech * FRAME_USEC, firstSpeech * FRAME_USEC, "threshold: START_OF_SPEECH");
    expect(raw, 1, 1, (lastSpeech + 1) * FRAME_USEC, (lastSpeech + 1) * FRAME_USEC, "threshold: END_OF_SPEECH");
    expect(raw, 2, 2, lastFrame * FRAME_USEC, -1, "threshold: END_OF_AUDIO");

    // The state machine with its defaults (10 ms frames): an onset is
    // suspected once 10 of the 15 frames of the onset window are speech
    // (frames from the second on are recorded) and confirmed one frame later;
    // speech is widened by the 20-frame margin on both sides. Speech is left
    // when at most 9 of the 39 frames of the speech-on window are speech
    // (30 frames after the last one), the offset is confirmed one frame
    // later, and speech lasts until 12 + 1 frames before that plus the
    // margin; non-speech is then decided 22 frames behind the input.
    int margin = 20;
    int confirmed = firstSpeech + 10;
    int startFrame = firstSpeech - margin;
    int silenceAt = lastSpeech + 31;
    int endFrame = silenceAt - 12 - 1 + margin + 1;
    List<Event> smoothed = run(dir, "hysteresis.txt", "ep_decision_threshold: 1.0");
    check(smoothed.size() == 3, "hysteresis: three events (" + smoothed.size() + ")");
    expect(smoothed, 0, 0, startFrame * FRAME_USEC, confirmed * FRAME_USEC, "hysteresis: START_OF_SPEECH");
    expect(smoothed, 1, 1, endFrame * FRAME_USEC, (endFrame + 22) * FRAME_USEC, "hysteresis: END_OF_SPEECH");
    expect(smoothed, 2, 2, lastFrame * FRAME_USEC, -1, "hysteresis: END_OF_AUDIO");

    for (File f : dir.toFile().listFiles()) f.delete();
    dir.toFile().delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
