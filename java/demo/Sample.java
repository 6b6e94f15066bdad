import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;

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

  /** The 16-bit PCM bytes of a WAV file's "data" chunk. */
  static byte[] pcm(String wav) throws IOException {
    return RecognizeWav.pcmOf(Files.readAllBytes(new File(wav).toPath()));
  }

  /** The same as samples. */
  static short[] samples(String wav) throws IOException {
    byte[] pcm = pcm(wav);
    short[] samples = new short[pcm.length / 2];
    ByteBuffer.wrap(pcm).order(ByteOrder.LITTLE_ENDIAN).asShortBuffer().get(samples);
    return samples;
  }

  /** The sample rate of a canonical WAV file. */
  static int sampleRate(String wav) throws IOException {
    return (int) RecognizeWav.sampleRateOf(Files.readAllBytes(new File(wav).toPath()));
  }
}
