package com.zorbel.speech.grammar.zumbrel;

/**
 * The actions offered to the tagger at one moment, made by an {@link
 * ActionFrameManager}. A frame of a memory-mapped manager reads that
 * manager's file: delete the frame first.
 */
public final class ActionFrame {
  private long nativeObj;

  ActionFrame(long handle) {
    nativeObj = handle;
  }

  /** The handle of frame; 0, which the native side refuses, for null. */
  static long handleOf(ActionFrame frame) {
    return frame == null ? 0 : frame.nativeObj;
  }

  /** Frees the native frame; deleting twice is harmless. */
  public void delete() {
    nativeDelete(nativeObj);
    nativeObj = 0;
  }

  private static native void nativeDelete(long frame);
}
