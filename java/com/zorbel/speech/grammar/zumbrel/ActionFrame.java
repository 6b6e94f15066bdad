package com.zorbel.speech.grammar.zumbrel;

/**
 * The actions offered to the tagger at one moment, made by an {@link
 * ActionFrameManager}. A frame keeps its manager's native object (a
 * memory-mapped manager's file too) until the frame is deleted, whichever is
 * deleted first.
 */
public final class ActionFrame {
  final Tagger.NativeUse use;

  /** A frame of the manager's, which it keeps until the frame is freed. */
  ActionFrame(long handle, Tagger.NativeUse manager) {
    use = new Tagger.NativeUse(handle, h -> {
      nativeDelete(h);
      if (manager != null) manager.unretain();
    });
  }

  /** Frees the native frame (once no call uses it); deleting twice is harmless. */
  public void delete() {
    use.delete();
  }

  private static native void nativeDelete(long frame);
}
