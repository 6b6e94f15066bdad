import com.zorbel.audio.aurl.MusicDetector;
import java.util.Arrays;
import java.util.Locale;

/**
 * Feeds a mono 16-bit WAV file (8, 16 or 32 kHz) to the music detector in
 * chunks of 4000 samples, as a capture loop would, and prints its answers.
 * Any other file is refused with a message and exit status 1.
 * Arguments: the engine library, the WAV file.
 */
public class DetectMusic {
  public static void main(String[] args) throws Exception {
    Sample.Wav wav = Sample.readWav(args[1], 8000, 16000, 32000);  // any other file is refused
    System.load(new java.io.File(args[0]).getAbsolutePath());
    int rate = wav.rate;
    short[] audio = wav.samples();
    Sample.require(MusicDetector.init(rate), "init at " + rate + " Hz");
    float answer = 0;
    for (int at = 0; at < audio.length; at += 4000) {
      int n = Math.min(4000, audio.length - at);
      // 0 before the first decision, then 1 + confidence: 1 and above is music.
      answer = MusicDetector.processShorts(Arrays.copyOfRange(audio, at, at + n), 2 * n);
      System.out.printf(Locale.ROOT, "%5.2f s: %.3f%n", (double) (at + n) / rate, answer);
    }
    MusicDetector.close();
    System.out.println(answer == 0 ? "no decision" : answer >= 1 ? "music" : "not music");
  }
}
