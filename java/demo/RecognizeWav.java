import com.zorbel.speech.recognizer.AbstractRecognizer;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;

/**
 * Streams the PCM samples of a WAV file through a recognizer built from a
 * pipeline definition and prints every event and the final result.
 * Arguments: the engine library, the pipeline definition, the WAV file.
 */
public class RecognizeWav {
  static class WavRecognizer extends AbstractRecognizer {
    private final byte[] pcm;
    private int pos = 0;

    WavRecognizer(byte[] pcm) {
      this.pcm = pcm;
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
    protected void handleRecognitionEvent(byte[] event) {
      print("recognition", event);
    }

    @Override
    protected void handleEndpointerEvent(byte[] event) {
      System.out.println("event endpointer: " + describeEndpointerEvent(event));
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
   * An endpointer event (a serialized message of varint fields: 1 event
   * type, 2 audio time in microseconds, 3 detection time) as text.
   */
  static String describeEndpointerEvent(byte[] bytes) {
    String[] types = {"START_OF_SPEECH", "END_OF_SPEECH", "END_OF_AUDIO", "END_OF_UTTERANCE"};
    StringBuilder text = new StringBuilder();
    int i = 0;
    while (i < bytes.length) {
      int key = bytes[i++] & 0xff;
      if ((key & 7) != 0) return text + " (unexpected field)";
      long value = 0;
      int shift = 0;
      int b;
      do {
        if (i >= bytes.length) return text + " (truncated)";
        b = bytes[i++] & 0xff;
        value |= (long) (b & 0x7f) << shift;
        shift += 7;
      } while ((b & 0x80) != 0 && shift < 64);
      switch (key >>> 3) {
        case 1:
          text.append(value >= 0 && value < types.length ? types[(int) value] : "type " + value);
          break;
        case 2: text.append(" at ").append(value).append(" us"); break;
        case 3: text.append(", detected at ").append(value).append(" us"); break;
        default: text.append(" field ").append(key >>> 3).append('=').append(value); break;
      }
    }
    return text.toString();
  }

  /** The samples of the "data" chunk of a RIFF/WAVE file. */
  static byte[] pcmOf(byte[] wav) {
    ByteBuffer b = ByteBuffer.wrap(wav).order(ByteOrder.LITTLE_ENDIAN);
    int pos = 12;
    while (pos + 8 <= wav.length) {
      String id = new String(wav, pos, 4, java.nio.charset.StandardCharsets.US_ASCII);
      int size = b.getInt(pos + 4);
      if (id.equals("data")) {
        int n = Math.min(size, wav.length - pos - 8);
        byte[] pcm = new byte[n];
        System.arraycopy(wav, pos + 8, pcm, 0, n);
        return pcm;
      }
      pos += 8 + size + (size & 1);
    }
    throw new IllegalArgumentException("no data chunk");
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    String pipeline = args[1];
    byte[] wav = Files.readAllBytes(new File(args[2]).toPath());
    byte[] pcm = pcmOf(wav);
    float sampleRate = ByteBuffer.wrap(wav).order(ByteOrder.LITTLE_ENDIAN).getInt(24);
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
    // RecognizerSessionParams with sample_rate (field 2, a float) set from the file.
    ByteBuffer params = ByteBuffer.allocate(5).order(ByteOrder.LITTLE_ENDIAN);
    params.put((byte) 0x15).putFloat(sampleRate);
    byte[] result = recognizer.run(params.array());
    int status = result.length >= 2 && result[0] == 0x08 ? result[1] : 0;
    String[] names = {"SUCCESS", "INITIALIZATION_ERROR", "RECOGNITION_ERROR", "STREAM_BROKEN", "CANCELED"};
    System.out.println("result: status " + status + " (" + (status >= 0 && status < names.length ? names[status] : "?")
        + "), " + result.length + " bytes");
    recognizer.delete();
    rm.delete();
  }
}
