import com.google.protobuf.InvalidProtocolBufferException;
import com.zorbel.speech.proto.Alignment.AlignmentProto;
import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.Recognizer.EndpointerEvent;
import com.zorbel.speech.proto.vesko.Recognizer.Hypothesis;
import com.zorbel.speech.proto.vesko.Recognizer.RecognitionEvent;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.AbstractRecognizer;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * Streams the samples of a 16-bit PCM mono WAV file through a recognizer
 * built from a pipeline definition and prints every event, the final
 * result's status, and the recognized words with their times. Any other
 * file is refused with a message and exit status 1.
 * Arguments: the engine library, the pipeline definition, the WAV file.
 */
public class RecognizeWav {
  static class WavRecognizer extends AbstractRecognizer {
    private final byte[] pcm;
    private int pos = 0;
    /** The last recognition event that carried a final result. */
    private RecognitionEvent finalEvent;

    WavRecognizer(byte[] pcm) {
      this.pcm = pcm;
    }

    synchronized RecognitionEvent finalEvent() {
      return finalEvent;
    }

    @Override
    protected int read(byte[] buffer) {
      int n = Math.min(buffer.length, pcm.length - pos);
      System.arraycopy(pcm, pos, buffer, 0, n);
      pos += n;
      return n;
    }

    private static void print(String kind, byte[] event) {
      StringBuilder hex = new StringBuilder();
      for (byte b : event) hex.append(String.format("%02x", b));
      System.out.println("event " + kind + " (" + event.length + " bytes): " + hex);
    }

    @Override
    protected synchronized void handleRecognitionEvent(byte[] bytes) {
      RecognitionEvent event;
      try {
        event = parseRecognitionEvent(bytes);
      } catch (InvalidProtocolBufferException e) {
        System.out.println("event recognition: does not parse (" + e.getMessage() + ")");
        return;
      }
      System.out.println("event recognition: " + describeRecognitionEvent(event));
      if (event.hasResult()) finalEvent = event;
    }

    @Override
    protected void handleEndpointerEvent(byte[] bytes) {
      try {
        System.out.println("event endpointer: "
            + describeEndpointerEvent(EndpointerEvent.newBuilder().mergeFrom(bytes).buildPartial()));
      } catch (InvalidProtocolBufferException e) {
        System.out.println("event endpointer: does not parse (" + e.getMessage() + ")");
      }
    }

    @Override
    protected void handleAudioLevelEvent(byte[] event) {
      print("audio_level", event);
    }

    @Override
    protected void handleHotwordEvent(byte[] event) {
      print("hotword", event);
    }
  }

  /**
   * A recognition event as the engine serialized it. Required fields of the
   * alignments that are missing are kept missing rather than failing the
   * parse, so a faulty event is still shown.
   */
  static RecognitionEvent parseRecognitionEvent(byte[] bytes) throws InvalidProtocolBufferException {
    return RecognitionEvent.newBuilder().mergeFrom(bytes).buildPartial();
  }

  static String describeEndpointerEvent(EndpointerEvent e) {
    StringBuilder text = new StringBuilder(e.getEventType().name());
    if (e.hasTimeUsec()) text.append(" at ").append(e.getTimeUsec()).append(" us");
    if (e.hasDetectedTimeUsec()) text.append(", detected at ").append(e.getDetectedTimeUsec()).append(" us");
    return text.toString();
  }

  static String describeRecognitionEvent(RecognitionEvent e) {
    StringBuilder text = new StringBuilder(e.getEventType().name());
    if (e.hasStatus()) text.append(' ').append(e.getStatus().name());
    if (e.hasPartialResult()) {
      StringBuilder partial = new StringBuilder();
      e.getPartialResult().getPartList().forEach(p -> partial.append(p.getText()));
      text.append(", partial \"").append(partial).append('"');
    }
    if (e.hasResult()) {
      text.append(", result");
      if (e.getResult().getHypothesisCount() > 0) {
        text.append(" \"").append(e.getResult().getHypothesis(0).getText()).append('"');
      }
    }
    return text.toString();
  }

  /** A word of a word alignment, with its times in seconds. */
  static final class TimedWord {
    final String word;
    final double start;
    final double end;

    TimedWord(String word, double start, double end) {
      this.word = word;
      this.start = start;
      this.end = end;
    }

    @Override
    public String toString() {
      return String.format(Locale.ROOT, "%s %.2f-%.2f s", word, start, end);
    }
  }

  /**
   * The words of an alignment: the segments with a word label, their frame
   * numbers turned into seconds by the alignment's frame duration.
   */
  static List<TimedWord> wordsOf(AlignmentProto align) {
    List<TimedWord> words = new ArrayList<>();
    double frame = align.getFrameDuration();
    for (AlignmentProto.Segment s : align.getSegmentList()) {
      if (s.getOlabel() == 0 || s.getOlabelStr().isEmpty()) continue;
      words.add(new TimedWord(s.getOlabelStr(), s.getStart() * frame, s.getEnd() * frame));
    }
    return words;
  }

  /**
   * The samples of a RIFF/WAVE file's "data" chunk, which must hold 16-bit
   * PCM mono; any other file throws IllegalArgumentException saying why.
   */
  static byte[] pcmOf(byte[] wav) {
    Sample.Wav parsed = Sample.parseWav(wav);
    if (!parsed.isPcm16Mono()) {
      throw new IllegalArgumentException(parsed.describe() + "; 16-bit PCM mono is needed");
    }
    return parsed.data;
  }

  public static void main(String[] args) throws Exception {
    if (args.length != 3) {
      System.err.println("usage: RecognizeWav LIBRARY PIPELINE WAV");
      System.exit(2);
    }
    // The engine streams 16-bit PCM mono as it is: any other file is refused.
    Sample.Wav wav = Sample.readWav(args[2]);
    byte[] pcm = wav.data;
    float sampleRate = wav.rate;
    System.load(new File(args[0]).getAbsolutePath());
    String pipeline = args[1];
    String[] dirs = {new File(pipeline).getAbsoluteFile().getParent()};

    ResourceManager rm = new ResourceManager();
    if (!rm.initFromFile(pipeline, dirs)) {
      System.err.println("could not load the resources of " + pipeline);
      System.exit(1);
    }
    WavRecognizer recognizer = new WavRecognizer(pcm);
    if (recognizer.initFromFile(rm, pipeline) != 0) {
      System.err.println("could not initialise the recognizer");
      System.exit(1);
    }
    System.out.println("streaming " + pcm.length + " bytes of 16-bit PCM at " + (int) sampleRate + " Hz");
    RecognizerSessionParams params = RecognizerSessionParams.newBuilder().setSampleRate(sampleRate).build();
    byte[] bytes = recognizer.run(params.toByteArray());
    NativeRecognitionResult result = NativeRecognitionResult.newBuilder().mergeFrom(bytes).buildPartial();
    System.out.println("result: status " + result.getStatus().getNumber() + " ("
        + result.getStatus().name().replaceFirst("^STATUS_", "") + "), " + bytes.length + " bytes");
    RecognitionEvent last = recognizer.finalEvent();
    if (last != null && last.getResult().getHypothesisCount() > 0
        && last.getResult().getHypothesis(0).getText().isEmpty()) {
      System.out.println("recognized nothing (the top hypothesis is empty)");
    } else if (last != null && last.getResult().getHypothesisCount() > 0) {
      Hypothesis top = last.getResult().getHypothesis(0);
      System.out.println("recognized: " + top.getText());
      for (TimedWord w : wordsOf(top.getWordAlign())) System.out.println("  word " + w);
    } else {
      System.out.println("recognized nothing");
    }
    recognizer.delete();
    rm.delete();
  }
}
