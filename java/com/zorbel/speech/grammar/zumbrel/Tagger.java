package com.zorbel.speech.grammar.zumbrel;

/**
 * The semantic tagger: parses a text against the actions of a frame and
 * returns the ranked hypotheses as a serialized {@code ZumbrelTaggerResults}
 * (empty, never null, when nothing matches). Calls run on the calling
 * thread; Java validators are called back on it. Any number of threads may
 * tag at once; a delete of the tagger, a frame or validators while a tag
 * uses them (from another thread or a validator callback) frees them when
 * that tag returns.
 */
public final class Tagger {
  private final NativeUse use;

  private Tagger(long handle) {
    use = new NativeUse(handle, Tagger::nativeDelete);
  }

  /**
   * A tagger for a serialized {@code ZumbrelConfig}; null when it does not
   * parse or its validators cannot be built (the reason is in the native log).
   */
  public static Tagger create(byte[] zumbrelConfig) {
    long handle = nativeConstruct(zumbrelConfig);
    return handle == 0 ? null : new Tagger(handle);
  }

  /** The best hypothesis, as serialized results; empty for a null argument. */
  public byte[] tag(ActionFrame frame, UserValidators validators, String text) {
    return withUses(frame, validators, (t, f, v) -> nativeTag(t, f, v, text));
  }

  /** At most n hypotheses, best first, as serialized results. */
  public byte[] tagAndGetNBest(ActionFrame frame, UserValidators validators, String text, int n) {
    return withUses(frame, validators, (t, f, v) -> nativeTagAndGetNBest(t, f, v, text, n));
  }

  /**
   * Frees the native tagger (once no call uses it); deleting twice is
   * harmless.
   */
  public void delete() {
    use.delete();
  }

  private interface TagCall {
    byte[] run(long tagger, long frame, long validators);
  }

  /** Runs call with uses of this tagger, the frame and the validators (0 for a null or deleted one). */
  private byte[] withUses(ActionFrame frame, UserValidators validators, TagCall call) {
    long tagger = use.acquire();
    long frameHandle = frame == null ? 0 : frame.use.acquire();
    long validatorsHandle = validators == null ? 0 : validators.use.acquire();
    try {
      return call.run(tagger, frameHandle, validatorsHandle);
    } finally {
      if (validatorsHandle != 0) validators.use.release();
      if (frameHandle != 0) frame.use.release();
      if (tagger != 0) use.release();
    }
  }

  private static native long nativeConstruct(byte[] zumbrelConfig);

  private static native void nativeDelete(long tagger);

  private static native byte[] nativeTagAndGetNBest(
      long tagger, long frame, long userValidators, String text, int n);

  private static native byte[] nativeTag(long tagger, long frame, long userValidators, String text);
}
