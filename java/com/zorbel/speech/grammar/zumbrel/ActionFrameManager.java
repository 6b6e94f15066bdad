package com.zorbel.speech.grammar.zumbrel;

/**
 * Builds action frames from serialized {@code ActionSetConfig} messages and
 * caches the actions they share. Failures return null; the reason is in the
 * native log.
 */
public final class ActionFrameManager {
  private final Tagger.NativeUse use;

  /** An empty manager whose actions come from grammar archives. */
  public ActionFrameManager() {
    this(nativeCreate());
  }

  private ActionFrameManager(long handle) {
    use = new Tagger.NativeUse(handle, ActionFrameManager::nativeDelete);
  }

  /**
   * A manager over a memory-mapped frame file, whose actions it serves
   * before grammar archives; null when the file cannot be loaded.
   */
  public static ActionFrameManager createFromMMap(String path) {
    long handle = nativeCreateFromMMap(path);
    return handle == 0 ? null : new ActionFrameManager(handle);
  }

  /** A frame of the actions of a serialized ActionSetConfig, or null. */
  public ActionFrame loadActionFrame(byte[] actionSetConfig) {
    long manager = use.acquire();
    try {
      return frame(nativeLoadActionFrame(manager, actionSetConfig));
    } finally {
      if (manager != 0) use.release();
    }
  }

  /** A new frame holding the actions of both; null when either is null. */
  public ActionFrame combine(ActionFrame a, ActionFrame b) {
    long manager = use.acquire();
    long frameA = a == null ? 0 : a.use.acquire();
    long frameB = b == null ? 0 : b.use.acquire();
    try {
      return frame(nativeCombine(manager, frameA, frameB));
    } finally {
      if (frameB != 0) b.use.release();
      if (frameA != 0) a.use.release();
      if (manager != 0) use.release();
    }
  }

  /** A Java frame for a new native one, holding this manager. */
  private ActionFrame frame(long handle) {
    if (handle == 0) return null;
    use.retain();
    return new ActionFrame(handle, use);
  }

  /**
   * Frees the native manager once no call uses it and its frames are
   * deleted; deleting twice is harmless.
   */
  public void delete() {
    use.delete();
  }

  private static native long nativeCreate();

  private static native void nativeDelete(long manager);

  private static native long nativeCombine(long manager, long frameA, long frameB);

  private static native long nativeLoadActionFrame(long manager, byte[] actionSetConfig);

  private static native long nativeCreateFromMMap(String path);
}
