package com.zorbel.speech.grammar.zumbrel;

/**
 * Builds action frames from serialized {@code ActionSetConfig} messages and
 * caches the actions they share. Failures return null; the reason is in the
 * native log.
 */
public final class ActionFrameManager {
  private long nativeObj;

  /** An empty manager whose actions come from grammar archives. */
  public ActionFrameManager() {
    nativeObj = nativeCreate();
  }

  private ActionFrameManager(long handle) {
    nativeObj = handle;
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
    long handle = nativeLoadActionFrame(nativeObj, actionSetConfig);
    return handle == 0 ? null : new ActionFrame(handle);
  }

  /** A new frame holding the actions of both; null when either is null. */
  public ActionFrame combine(ActionFrame a, ActionFrame b) {
    long handle = nativeCombine(nativeObj, ActionFrame.handleOf(a), ActionFrame.handleOf(b));
    return handle == 0 ? null : new ActionFrame(handle);
  }

  /** Frees the native manager; deleting twice is harmless. */
  public void delete() {
    nativeDelete(nativeObj);
    nativeObj = 0;
  }

  private static native long nativeCreate();

  private static native void nativeDelete(long manager);

  private static native long nativeCombine(long manager, long frameA, long frameB);

  private static native long nativeLoadActionFrame(long manager, byte[] actionSetConfig);

  private static native long nativeCreateFromMMap(String path);
}
