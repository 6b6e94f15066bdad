import com.google.protobuf.InvalidProtocolBufferException;
import com.zorbel.speech.proto.vesko.Recognizer.RecognitionEvent;
import com.zorbel.speech.recognizer.AbstractRecognizer;
import java.util.ArrayList;
import java.util.List;

/**
 * A recognizer of the JVM tests: reads its audio from bytes set before each
 * session, at most {@code maxChunk} bytes a read when that is positive, and
 * keeps every recognition event it receives, as received and fully parsed
 * (every required field of the alignments must be set), with the parse
 * errors.
 */
class PcmRecognizer extends AbstractRecognizer {
  byte[] pcm = new byte[0];
  int pos = 0;
  final int maxChunk;
  final List<RecognitionEvent> events = new ArrayList<>();
  final List<byte[]> rawEvents = new ArrayList<>();
  final List<String> parseErrors = new ArrayList<>();

  PcmRecognizer() {
    this(0);
  }

  PcmRecognizer(int maxChunk) {
    this.maxChunk = maxChunk;
  }

  synchronized void reset(byte[] audio) {
    pcm = audio;
    pos = 0;
    events.clear();
    rawEvents.clear();
    parseErrors.clear();
  }

  @Override
  protected synchronized int read(byte[] buffer) {
    int n = Math.min(buffer.length, pcm.length - pos);
    if (maxChunk > 0) n = Math.min(n, maxChunk);
    System.arraycopy(pcm, pos, buffer, 0, n);
    pos += n;
    return n;
  }

  @Override
  protected synchronized void handleRecognitionEvent(byte[] event) {
    rawEvents.add(event.clone());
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

  /** The parsed events so far. */
  synchronized List<RecognitionEvent> copyEvents() {
    return new ArrayList<>(events);
  }

  /** The events so far as received. */
  synchronized List<byte[]> copyRawEvents() {
    return new ArrayList<>(rawEvents);
  }

  /** The parse errors so far. */
  synchronized List<String> copyParseErrors() {
    return new ArrayList<>(parseErrors);
  }
}
