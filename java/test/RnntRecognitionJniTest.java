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
 * End-to-end RNN-T recognition through the phone recognizer library: audio
 * through the decoder, framer, window, FFT and filter bank, the
 * "RnntEncoderStream" and the "RnntDecoderStream" named
 * "recognition_events", over the toy networks, tables and tone audio that
 * rnnt_tone_files_writer writes (one tone per word piece). Two sessions on
 * one recognizer, each checked for partial results whose best text grows
 * piece by piece and for exactly one RECOGNITION_COMPLETED, last, with the
 * rendered words and an end time of frames x 10 ms. Arguments: the phone
 * library and the directory of the files.
 */
public class RnntRecognitionJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "PASS " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static final int RATE = 16000;
  static final int FRAME_STEP_MS = 10;

  static final String PIPELINE =
      "resource { name: \"encoder\" classname: \"NeuralNetworkResource\""
      + " params { [vesko.NeuralNetworkResourceParams.id] { filename: \"encoder.kefo\" } } }\n"
      + "resource { name: \"prediction\" classname: \"NeuralNetworkResource\""
      + " params { [vesko.NeuralNetworkResourceParams.id] { filename: \"prediction.kefo\" } } }\n"
      + "resource { name: \"joint\" classname: \"NeuralNetworkResource\""
      + " params { [vesko.NeuralNetworkResourceParams.id] { filename: \"joint.kefo\" } } }\n"
      + "resource { name: \"norm\" classname: \"MeanStdDev\""
      + " params { [vesko.ProtoParams.id] { filename: \"mean_std_dev.txt\" } } }\n"
      + "resource { name: \"pieces\" classname: \"SymbolTable\""
      + " params { [vesko.SymbolTableParams.id] { filename: \"pieces.txt\" } } }\n"
      + "stream { name: \"input\" classname: \"AudioDecoderStream\" }\n"
      + "stream { name: \"framer\" classname: \"Framer\" params { [vesko.FramerParams.id] {"
      + " frame_size_ms: 25 frame_step_ms: " + FRAME_STEP_MS + " } } }\n"
      + "stream { name: \"window\" classname: \"Window\" params { [vesko.WindowParams.id] {"
      + " window_size_ms: 25 preemphasis: 0 window_type: BLACKMAN } } }\n"
      + "stream { name: \"fft\" classname: \"Fft\" params { [vesko.FftParams.id] {"
      + " input_length_ms: 25 } } }\n"
      + "stream { name: \"filter_bank\" classname: \"FilterBank\" params {"
      + " [vesko.FftParams.id] { input_length_ms: 25 }"
      + " [vesko.FilterBankParams.id] { channel_count: 16 lower_band_limit: 125"
      + " upper_band_limit: 3800 output_transform: OUTPUT_LOG } } }\n"
      + "stream { name: \"encoder\" classname: \"RnntEncoderStream\" params {"
      + " [vesko.RnntEncoderStreamParams.id] { encoder_network_ref: \"encoder\""
      + " input_mean_std_dev_ref: \"norm\" } } }\n"
      + "stream { name: \"recognition_events\" classname: \"RnntDecoderStream\" params {"
      + " [vesko.RnntDecoderStreamParams.id] { decoder_network_ref: \"prediction\""
      + " joint_network_ref: \"joint\" symbol_table_ref: \"pieces\" is_grapheme_model: true"
      + " output_frame_rate_msec: " + FRAME_STEP_MS + " search_options { sos_id: 1 } } } }\n"
      + "connect { from: \"input\" to: \"framer\" }\n"
      + "connect { from: \"framer\" to: \"window\" }\n"
      + "connect { from: \"window\" to: \"fft\" }\n"
      + "connect { from: \"fft\" to: \"filter_bank\" }\n"
      + "connect { from: \"filter_bank\" to: \"encoder\" }\n"
      + "connect { from: \"encoder\" to: \"recognition_events\" }\n";

  /** A RecognitionEvent: type, status, best text and the final result's end time. */
  static final class Event {
    long type = 0;
    long status = 0;
    String text;
    long endTime = -1;

    @Override
    public String toString() {
      return type + "/" + status + " '" + text + "'" + (type == 1 ? "@" + endTime : "");
    }
  }

  static Event parse(byte[] bytes) {
    RecognitionEventWire.Event e = RecognitionEventWire.parse(bytes);
    Event out = new Event();
    out.type = e.type;
    out.status = e.status;
    out.text = e.type == 1 ? e.result : e.partial;
    for (Object[] f : RecognitionEventWire.fields(bytes)) {
      if ((int) f[0] != 3) continue;
      for (Object[] g : RecognitionEventWire.fields((byte[]) f[1])) {
        if ((int) g[0] == 2) out.endTime = (Long) g[1];
      }
    }
    return out;
  }

  static void session(PcmRecognizer r, String name, byte[] audio, String[] growth) {
    r.reset(audio);
    // RecognizerSessionParams with sample_rate (field 2, float).
    ByteBuffer params = ByteBuffer.allocate(5).order(ByteOrder.LITTLE_ENDIAN);
    params.put((byte) 0x15).putFloat(RATE);
    byte[] result = r.run(params.array());
    check(result != null && (result.length < 2 || result[0] != 0x08 || result[1] == 0),
        name + ": session ends with status 0");
    List<Event> events = new ArrayList<>();
    for (byte[] raw : r.copyRawEvents()) events.add(parse(raw));
    // The distinct best texts of the partial results, in order.
    List<String> texts = new ArrayList<>();
    int partials = 0;
    int completed = 0;
    for (Event e : events) {
      if (e.type == 0) {
        partials++;
        if (texts.isEmpty() || !texts.get(texts.size() - 1).equals(e.text)) texts.add(e.text);
      }
      if (e.type == 1) completed++;
    }
    System.out.println(name + ": " + partials + " partial results, texts " + texts);
    List<String> expected = new ArrayList<>();
    expected.add("");
    for (String t : growth) expected.add(t);
    check(texts.equals(expected), name + ": the best text grows piece by piece " + expected);
    check(completed == 1, name + ": exactly one RECOGNITION_COMPLETED (" + completed + ")");
    Event last = events.isEmpty() ? null : events.get(events.size() - 1);
    check(last != null && last.type == 1 && last.status == 0,
        name + ": RECOGNITION_COMPLETED with status SUCCESS comes last");
    String words = growth[growth.length - 1];
    check(last != null && words.equals(last.text),
        name + ": hypothesis \"" + words + "\" (got " + (last == null ? null : last.text) + ")");
    // One partial result per encoder frame, so the frames are the partials.
    check(last != null && last.endTime == (long) partials * FRAME_STEP_MS * 1000,
        name + ": end time " + (last == null ? null : last.endTime) + " = " + partials
            + " frames x " + FRAME_STEP_MS + " ms");
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    Path dir = Path.of(args[1]);
    Path file = dir.resolve("rnnt_pipeline.txt");
    Files.write(file, PIPELINE.getBytes(StandardCharsets.UTF_8));

    ResourceManager rm = new ResourceManager();
    check(rm.initFromFile(file.toString(), new String[] {dir.toString()}), "resource manager");
    PcmRecognizer r = new PcmRecognizer(640);
    check(r.initFromFile(rm, file.toString()) == 0, "recognizer");
    session(r, "first session", Files.readAllBytes(dir.resolve("first.pcm")),
        new String[] {"he", "hello", "hello wor", "hello world"});
    session(r, "second session", Files.readAllBytes(dir.resolve("second.pcm")),
        new String[] {"wor", "world", "world he", "world hello"});
    r.delete();
    rm.delete();
    file.toFile().delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
