import com.zorbel.speech.proto.vesko.NativeRecognizer.NativeRecognitionResult;
import com.zorbel.speech.proto.vesko.Recognizer.RecognitionEvent;
import com.zorbel.speech.proto.vesko.RecognizerSessionParamsOuterClass.RecognizerSessionParams;
import com.zorbel.speech.recognizer.AbstractRecognizer;
import com.zorbel.speech.recognizer.ResourceManager;
import java.io.File;
import java.nio.file.Files;
import java.util.Arrays;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * A recognizer made from a peer class that declares only the natives and
 * methods of the JNI contract (its own AbstractRecognizer, first on the
 * class path): a sound session, one cancelled from another thread while its
 * read() blocks until the cancel has returned, and a delete. Arguments: the
 * library, the recognizer definition and a 16-bit PCM mono WAV file at
 * 16 kHz (its first second is streamed).
 */
public class PlainPeerJniTest {
  static int failures = 0;

  static void check(boolean ok, String what) {
    System.out.println((ok ? "ok: " : "FAILED: ") + what);
    if (!ok) failures++;
  }

  static class Recognizer extends AbstractRecognizer {
    final byte[] pcm;
    int pos = 0;
    int reads = 0;
    int blockAt = 0;
    final CountDownLatch blocked = new CountDownLatch(1);
    final CountDownLatch release = new CountDownLatch(1);
    volatile int finals = 0;

    Recognizer(byte[] pcm) {
      this.pcm = pcm;
    }

    @Override
    protected int read(byte[] buffer) {
      if (++reads == blockAt) {
        blocked.countDown();
        try {
          release.await(20, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
          return -1;
        }
      }
      int n = Math.min(Math.min(buffer.length, 160), pcm.length - pos);
      System.arraycopy(pcm, pos, buffer, 0, n);
      pos += n;
      return n;
    }

    @Override
    protected void handleRecognitionEvent(byte[] event) {
      try {
        if (RecognitionEvent.parseFrom(event).getEventType().getNumber() == 1) finals++;
      } catch (Exception e) {
        throw new IllegalStateException(e);
      }
    }

    @Override
    protected void handleEndpointerEvent(byte[] event) {}

    @Override
    protected void handleAudioLevelEvent(byte[] event) {}

    @Override
    protected void handleHotwordEvent(byte[] event) {}
  }

  /** The bytes of a WAV file's "data" chunk. */
  static byte[] dataChunk(byte[] wav) {
    int i = 12;
    while (i + 8 <= wav.length) {
      String id = new String(wav, i, 4, java.nio.charset.StandardCharsets.US_ASCII);
      int size = (wav[i + 4] & 0xff) | (wav[i + 5] & 0xff) << 8 | (wav[i + 6] & 0xff) << 16
          | (wav[i + 7] & 0xff) << 24;
      if (id.equals("data")) return Arrays.copyOfRange(wav, i + 8, Math.min(wav.length, i + 8 + size));
      i += 8 + size + (size & 1);
    }
    throw new IllegalArgumentException("no data chunk");
  }

  static int status(byte[] result) throws Exception {
    return result == null ? -1 : NativeRecognitionResult.parseFrom(result).getStatus().getNumber();
  }

  public static void main(String[] args) throws Exception {
    System.load(new File(args[0]).getAbsolutePath());
    String definition = args[1];
    byte[] wav = dataChunk(Files.readAllBytes(new File(args[2]).toPath()));
    byte[] pcm = Arrays.copyOf(wav, Math.min(wav.length, 32000));
    byte[] params = RecognizerSessionParams.newBuilder().setSampleRate(16000).build().toByteArray();
    ResourceManager rm = new ResourceManager();
    check(rm.initFromFile(definition, new String[] {new File(definition).getParent()}) == 0,
        "the resource manager loads");

    Recognizer sound = new Recognizer(pcm);
    check(sound.handle() != 0, "the recognizer is made");
    check(sound.initFromFile(rm, definition) == 0, "it initializes");
    int status = status(sound.run(params));
    check(status == 0 && sound.finals == 1,
        "a sound session ends with 0 (" + status + ") and one final result (" + sound.finals + ")");
    sound.delete();

    Recognizer canceled = new Recognizer(pcm);
    canceled.initFromFile(rm, definition);
    canceled.blockAt = 10;
    final byte[][] result = {null};
    Thread runner = new Thread(() -> result[0] = canceled.run(params));
    runner.start();
    canceled.blocked.await(60, TimeUnit.SECONDS);
    int answer = canceled.cancel();
    boolean stillBlocked = canceled.release.getCount() == 1;
    canceled.release.countDown();
    runner.join(60_000);
    status = runner.isAlive() ? -1 : status(result[0]);
    check(answer == 0 && stillBlocked && status == 4,
        "cancel() answers 0 (" + answer + ") while read() blocks (" + stillBlocked
        + "), and the session ends with 4 (" + status + ")");
    canceled.pos = 0;
    canceled.blockAt = 0;
    canceled.finals = 0;
    status = status(canceled.run(params));
    check(status == 0 && canceled.finals == 1, "the next session ends with 0 (" + status + ")");
    canceled.delete();
    rm.delete();
    System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
    System.exit(failures == 0 ? 0 : 1);
  }
}
