import com.google.protobuf.InvalidProtocolBufferException;
import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.Recognizer.Hypothesis;
import com.zorbel.speech.proto.vesko.Recognizer.RecognitionEvent;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.AbstractRecognizer;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;

/**
 * Recognizes the samples of a 16-bit PCM mono WAV file with the phone
 * recognizer library (libphone_recognizer_jni) and prints each recognition
 * event that differs from the one before (an RNN-T decoder gives one per
 * 10 ms frame), the session's status, what the session's recognizer log
 * holds, and the recognized words with their times. Any other file is
 * refused with a message and exit status 1. Arguments: the phone library,
 * a pipeline definition (rnnt_recognizer.txt or dual_recognizer.txt of
 * <build>/examples/phone), the WAV file.
 */
public class RecognizePhone {
  static class PhoneRecognizer extends AbstractRecognizer {
    private final byte[] pcm;
    private int pos = 0;
    private String previous = "";
    private int events = 0;
    private RecognitionEvent finalEvent;

    PhoneRecognizer(byte[] pcm) {
      this.pcm = pcm;
    }

    synchronized RecognitionEvent finalEvent() {
      return finalEvent;
    }

    synchronized int events() {
      return events;
    }

    @Override
    protected synchronized int read(byte[] buffer) {
      int n = Math.min(buffer.length, pcm.length - pos);
      System.arraycopy(pcm, pos, buffer, 0, n);
      pos += n;
      return n;  // 0 ends the audio
    }

    @Override
    protected synchronized void handleRecognitionEvent(byte[] bytes) {
      events++;
      RecognitionEvent event;
      try {
        event = RecognizeWav.parseRecognitionEvent(bytes);
      } catch (InvalidProtocolBufferException e) {
        System.out.println("event recognition: does not parse (" + e.getMessage() + ")");
        return;
      }
      String line = "event recognition: " + RecognizeWav.describeRecognitionEvent(event);
      if (!line.equals(previous)) System.out.println(line);
      previous = line;
      if (event.hasResult()) finalEvent = event;
    }

    @Override
    protected void handleEndpointerEvent(byte[] event) {}

    @Override
    protected void handleAudioLevelEvent(byte[] event) {}

    @Override
    protected void handleHotwordEvent(byte[] event) {}
  }

  public static void main(String[] args) throws Exception {
    if (args.length != 3) {
      System.err.println("usage: RecognizePhone LIBRARY PIPELINE WAV");
      System.exit(2);
    }
    // Streamed as it is: a file other than 16-bit PCM mono is refused.
    Sample.Wav wav = Sample.readWav(args[2]);
    byte[] pcm = wav.data;
    float sampleRate = wav.rate;
    System.load(new File(args[0]).getAbsolutePath());
    String pipeline = args[1];
    // The definition's files are looked up in its own folder.
    String[] dirs = {new File(pipeline).getAbsoluteFile().getParent()};

    ResourceManager rm = new ResourceManager();
    Sample.require(rm.initFromFile(pipeline, dirs), "resource manager init");
    PhoneRecognizer recognizer = new PhoneRecognizer(pcm);
    Sample.require(recognizer.initFromFile(rm, pipeline) == 0, "recognizer init");
    System.out.println("streaming " + pcm.length + " bytes of 16-bit PCM at " + (int) sampleRate + " Hz");
    RecognizerSessionParams params = RecognizerSessionParams.newBuilder().setSampleRate(sampleRate).build();
    NativeRecognitionResult result =
        NativeRecognitionResult.newBuilder().mergeFrom(recognizer.run(params.toByteArray())).buildPartial();
    System.out.println(recognizer.events() + " recognition events; result: status "
        + result.getStatus().getNumber() + " (" + result.getStatus().name().replaceFirst("^STATUS_", "")
        + ")");
    // The session's recognizer log: its status and top hypothesis come from
    // the recognition events that the definition logs.
    System.out.println("recognizer log: " + result.getRecognizerInfo().getRecognizerStatus()
        + ", top hypothesis \"" + result.getRecognizerInfo().getTopHypothesis().getHypothesis() + "\"");
    RecognitionEvent last = recognizer.finalEvent();
    if (last != null && last.getResult().getHypothesisCount() > 0
        && last.getResult().getHypothesis(0).getText().isEmpty()) {
      System.out.println("recognized nothing (the top hypothesis is empty)");
    } else if (last != null && last.getResult().getHypothesisCount() > 0) {
      Hypothesis top = last.getResult().getHypothesis(0);
      System.out.println("recognized: " + top.getText());
      for (RecognizeWav.TimedWord w : RecognizeWav.wordsOf(top.getWordAlign())) {
        System.out.println("  word " + w);
      }
    } else {
      System.out.println("recognized nothing");
    }
    recognizer.delete();
    rm.delete();
  }
}
