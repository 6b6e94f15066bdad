import com.google.protobuf.InvalidProtocolBufferException;
import com.zorbel.speech.proto.vesko.Recognizer.RecognitionEvent;
import com.zorbel.speech.recognizer.AbstractRecognizer;
import java.util.ArrayList;
import java.util.List;

/**
 * A recognizer of the JVM tests: reads its audio from bytes set before each
 * session and keeps every recognition event it receives, fully parsed (every
 * required field of the alignments must be set), with the parse errors.
 */
class PcmRecognizer extends AbstractRecognizer {
  byte[] pcm = new byte[0];
  int pos = 0;
  final List<RecognitionEvent> events = new ArrayList<>();
  final List<String> parseErrors = new ArrayList<>();

  synchronized void reset(byte[] audio) {
    pcm = audio;
    pos = 0;
    events.clear();
    parseErrors.clear();
  }

  @Override
  protected int read(byte[] buffer) {
    int n = Math.min(buffer.length, pcm.length - pos);
    System.arraycopy(pcm, pos, buffer, 0, n);
    pos += n;
    return n;
  }

  @Override
  protected synchronized void handleRecognitionEvent(byte[] event) {
    try {
      events.add(RecognitionEvent.parseFrom(event));
    } catch (InvalidProtocolBufferException e) {
      parseErrors.add(e.getMessage());
    }
  }

  @Override
  protected void handleEndpointerEvent(byte[] event) {}

  @Override
  protected void handleAudioLevelEvent(byte[] event) {}

  @Override
  protected void handleHotwordEvent(byte[] event) {}
}
