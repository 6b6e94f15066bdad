import com.google.protobuf.InvalidProtocolBufferException;
import com.zorbel.speech.proto.vesko.Recognizer.RecognitionEvent;
import com.zorbel.speech.recognizer.AbstractRecognizer;

/**
 * The recognizer of the samples: its audio is a byte array of 16-bit PCM,
 * and it keeps the top hypothesis of the last recognition event that
 * carried a result. The engine calls read and the handlers on its own
 * threads, so they share this object's lock with the reader of the text.
 */
class SampleRecognizer extends AbstractRecognizer {
  private final byte[] pcm;
  private int pos = 0;
  private String text = "";

  SampleRecognizer(byte[] pcm) {
    this.pcm = pcm;
  }

  /** The top hypothesis of the last result; empty before one came. */
  synchronized String text() {
    return text;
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
    try {
      RecognitionEvent event = RecognitionEvent.parseFrom(bytes);
      if (event.hasResult() && event.getResult().getHypothesisCount() > 0) {
        text = event.getResult().getHypothesis(0).getText();
      }
    } catch (InvalidProtocolBufferException e) {
      System.err.println("a recognition event does not parse: " + e.getMessage());
    }
  }

  @Override
  protected void handleEndpointerEvent(byte[] event) {}

  @Override
  protected void handleAudioLevelEvent(byte[] event) {}

  @Override
  protected void handleHotwordEvent(byte[] event) {}
}
