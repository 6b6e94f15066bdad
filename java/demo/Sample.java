import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.util.Arrays;

/** What the samples share: failing on a refused call, WAV files, one recognition. */
final class Sample {
  private Sample() {}

  /** Ends the sample with an error when a call was refused. */
  static void require(boolean ok, String what) {
    if (!ok) throw new IllegalStateException(what + " failed (the reason is in the native log)");
  }

  /**
   * One session of a recognizer over the pipeline definition, its files
   * looked up in dirs in order: "STATUS: top hypothesis".
   */
  static String recognize(String pipeline, String[] dirs, byte[] pcm,
      RecognizerSessionParams params) throws IOException {
    ResourceManager rm = new ResourceManager();
    require(rm.initFromFile(pipeline, dirs), "resource manager init");
    SampleRecognizer recognizer = new SampleRecognizer(pcm);
    require(recognizer.initFromFile(rm, pipeline) == 0, "recognizer init");
    byte[] result = recognizer.run(params.toByteArray());
    String text = NativeRecognitionResult.parseFrom(result).getStatus() + ": " + recognizer.text();
    recognizer.delete();
    rm.delete();
    return text;
  }

  /** Session parameters for 16 kHz audio. */
  static RecognizerSessionParams.Builder at16kHz() {
    return RecognizerSessionParams.newBuilder().setSampleRate(16000);
  }

  /** The 16-bit PCM bytes of a WAV file's "data" chunk; see readWav. */
  static byte[] pcm(String wav) {
    return readWav(wav).data;
  }

  /** A WAV file's format and the bytes of its "data" chunk. */
  static final class Wav {
    /** The format tag (1 PCM, 3 float, 6 A-law, 7 mu-law); an extensible file's sub-format. */
    final int format;
    final int bits;
    final int channels;
    final int rate;
    final byte[] data;

    Wav(int format, int bits, int channels, int rate, byte[] data) {
      this.format = format;
      this.bits = bits;
      this.channels = channels;
      this.rate = rate;
      this.data = data;
    }

    /** 16-bit PCM, one channel: what the engine's audio input and the music detector take. */
    boolean isPcm16Mono() {
      return format == 1 && bits == 16 && channels == 1;
    }

    /** What the file holds, for example "24-bit PCM, 2 channels at 44100 Hz". */
    String describe() {
      String kind = format == 1 ? "PCM" : format == 3 ? "float" : format == 6 ? "A-law"
          : format == 7 ? "mu-law" : String.format("format 0x%04x", format);
      return bits + "-bit " + kind + ", " + channels + (channels == 1 ? " channel" : " channels")
          + " at " + rate + " Hz";
    }

    /** The samples of 16-bit PCM. */
    short[] samples() {
      short[] samples = new short[data.length / 2];
      ByteBuffer.wrap(data).order(ByteOrder.LITTLE_ENDIAN).asShortBuffer().get(samples);
      return samples;
    }
  }

  /**
   * Parses a RIFF/WAVE file: chunks in any order, unknown ones skipped, odd
   * sizes padded, WAVE_FORMAT_EXTENSIBLE read through its sub-format. What
   * cannot be read (no RIFF/WAVE header, no "fmt " or "data" chunk, a file
   * shorter than its headers say) throws IllegalArgumentException saying so.
   */
  static Wav parseWav(byte[] bytes) {
    ByteBuffer b = ByteBuffer.wrap(bytes).order(ByteOrder.LITTLE_ENDIAN);
    if (bytes.length < 12 || !ascii(bytes, 0).equals("RIFF") || !ascii(bytes, 8).equals("WAVE")) {
      throw new IllegalArgumentException("not a WAV file (no RIFF/WAVE header)");
    }
    long end = 8 + (b.getInt(4) & 0xffffffffL);
    if (end > bytes.length) {
      throw new IllegalArgumentException("truncated: the RIFF header announces " + end
          + " bytes, the file has " + bytes.length);
    }
    int fmt = -1, fmtSize = 0, data = -1, dataSize = 0;
    for (int at = 12; at < end; ) {
      if (end - at < 8) throw new IllegalArgumentException("truncated chunk header at byte " + at);
      String id = ascii(bytes, at);
      long size = b.getInt(at + 4) & 0xffffffffL;
      if (size > end - at - 8) {
        throw new IllegalArgumentException("truncated: the \"" + id + "\" chunk announces " + size
            + " bytes, " + (end - at - 8) + " follow");
      }
      if (id.equals("fmt ") && fmt < 0) {
        fmt = at + 8;
        fmtSize = (int) size;
      } else if (id.equals("data") && data < 0) {
        data = at + 8;
        dataSize = (int) size;
      }
      at += 8 + (int) size + (int) (size & 1);
    }
    if (fmt < 0) throw new IllegalArgumentException("no \"fmt \" chunk");
    if (data < 0) throw new IllegalArgumentException("no \"data\" chunk");
    if (fmtSize < 16) {
      throw new IllegalArgumentException(
          "\"fmt \" chunk of " + fmtSize + " bytes, at least 16 needed");
    }
    int format = b.getShort(fmt) & 0xffff;
    if (format == 0xfffe) {
      if (fmtSize < 40) throw new IllegalArgumentException("extensible \"fmt \" chunk too short");
      format = b.getShort(fmt + 24) & 0xffff;
    }
    return new Wav(format, b.getShort(fmt + 14) & 0xffff, b.getShort(fmt + 2) & 0xffff,
        b.getInt(fmt + 4), Arrays.copyOfRange(bytes, data, data + dataSize));
  }

  private static String ascii(byte[] bytes, int at) {
    return new String(bytes, at, 4, StandardCharsets.US_ASCII);
  }

  /**
   * The 16-bit PCM mono WAV file at path (at one of rates, when given): the
   * audio the samples stream as it is. Any other file ends the sample with
   * exit status 1 and a message on standard error that says what the file
   * is and what is needed.
   */
  static Wav readWav(String path, int... rates) {
    Wav wav;
    try {
      wav = parseWav(Files.readAllBytes(new File(path).toPath()));
    } catch (NoSuchFileException e) {
      throw refuse(path + ": no such file");
    } catch (IOException e) {
      throw refuse(path + ": cannot be read (" + e.getMessage() + ")");
    } catch (IllegalArgumentException e) {
      throw refuse(path + ": " + e.getMessage());
    }
    boolean rateOk = rates.length == 0;
    StringBuilder needed = new StringBuilder("16-bit PCM mono");
    for (int i = 0; i < rates.length; i++) {
      rateOk |= wav.rate == rates[i];
      needed.append(i == 0 ? " at " : i == rates.length - 1 ? " or " : ", ").append(rates[i]);
    }
    if (rates.length > 0) needed.append(" Hz");
    if (!wav.isPcm16Mono() || !rateOk) {
      throw refuse(path + ": " + wav.describe() + "; " + needed + " is needed");
    }
    if (wav.data.length % 2 != 0) {
      throw refuse(path + ": a \"data\" chunk of " + wav.data.length
          + " bytes, not whole 16-bit samples");
    }
    return wav;
  }

  /** Ends the sample: the message on standard error, exit status 1. */
  private static IllegalStateException refuse(String message) {
    System.err.println(message);
    System.exit(1);
    return new IllegalStateException(message);  // not reached
  }
}
