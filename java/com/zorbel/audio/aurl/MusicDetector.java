package com.zorbel.audio.aurl;

/**
 * Tells music from other audio in a stream of 16-bit mono PCM, through one
 * process-wide detector in the engine library (which the app loads first).
 *
 * <p>{@link #init} starts a new stream at 8000, 16000 or 32000 Hz; the
 * process calls then take the stream in chunks. Both take {@code length / 2}
 * samples (1 to 4000 of them): bytes as little-endian pairs, or shorts. The
 * answer is 0 until the detector's first decision (4352 samples at 8 kHz,
 * twice and four times that at 16 and 32 kHz), then 1 plus the newest
 * decision's confidence, in 0 … 2: 1 and above means music. A call that
 * completes no new decision answers the previous one again.
 *
 * <p>A call the detector cannot take (before init, after close or a failed
 * init, a null array, a length out of range or beyond the array) is logged
 * by the library and answers 0, leaving the stream as it was. The calls are
 * serialised by the library.
 */
public final class MusicDetector {
  private MusicDetector() {}

  /** Replaces the detector with a new one; false for an unsupported rate (no detector then). */
  public static native boolean init(int sampleRate);

  /** Frees the detector; harmless when there is none. */
  public static native void close();

  /** Takes length / 2 samples of 16-bit little-endian PCM from data. */
  public static native float process(byte[] data, int length);

  /** Takes length / 2 samples (not length) from data. */
  public static native float processShorts(short[] data, int length);
}
