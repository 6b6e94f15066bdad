package com.zorbel.speech.grammar.zumbrel;

/**
 * The semantic tagger: parses a text against the actions of a frame and
 * returns the ranked hypotheses as a serialized {@code ZumbrelTaggerResults}
 * (empty, never null, when nothing matches). Calls run on the calling
 * thread; Java validators are called back on it.
 */
public final class Tagger {
  private long nativeObj;

  private Tagger(long handle) {
    nativeObj = handle;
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
    return nativeTag(nativeObj, ActionFrame.handleOf(frame), UserValidators.handleOf(validators),
        text);
  }

  /** At most n hypotheses, best first, as serialized results. */
  public byte[] tagAndGetNBest(ActionFrame frame, UserValidators validators, String text, int n) {
    return nativeTagAndGetNBest(nativeObj, ActionFrame.handleOf(frame),
        UserValidators.handleOf(validators), text, n);
  }

  /** Frees the native tagger; deleting twice is harmless. */
  public void delete() {
    nativeDelete(nativeObj);
    nativeObj = 0;
  }

  private static native long nativeConstruct(byte[] zumbrelConfig);

  private static native void nativeDelete(long tagger);

  private static native byte[] nativeTagAndGetNBest(
      long tagger, long frame, long userValidators, String text, int n);

  private static native byte[] nativeTag(long tagger, long frame, long userValidators, String text);
}
