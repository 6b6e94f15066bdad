package com.zorbel.speech.recognizer;

/**
 * One recognizer. Subclasses supply audio through {@link #read} and receive
 * serialized events through the four handlers, on the engine's threads.
 *
 * <p>{@link #cancel} may be called from any thread at any time, also while or
 * after another thread calls {@link #delete}: the two exclude each other
 * through a small lock of this object, which {@link #run} never holds, so a
 * cancel reaches a running session at once. Once deleted, the handle is 0 and
 * every further call fails as it does on a recognizer without a native
 * object (init returns 1, run returns a result with status 1, cancel does
 * nothing); deleting twice is harmless. Deleting while {@link #run} is still
 * running on another thread remains the caller's error.
 */
public abstract class AbstractRecognizer {
  /** Guards nativeObj. */
  private final Object handleLock = new Object();

  private long nativeObj;

  protected AbstractRecognizer() {
    nativeObj = nativeConstruct();
  }

  private long handle() {
    synchronized (handleLock) {
      return nativeObj;
    }
  }

  /** 0 on success, 1 on failure. */
  public int initFromFile(ResourceManager rm, String pipelinePath) {
    return nativeInitFromFile(handle(), rm.getNativeHandle(), pipelinePath);
  }

  /** 0 on success, 1 on failure. */
  public int initFromProto(ResourceManager rm, byte[] pipelineDef) {
    return nativeInitFromProto(handle(), rm.getNativeHandle(), pipelineDef);
  }

  /** Blocks for one session; returns a serialized NativeRecognitionResult. */
  public byte[] run(byte[] sessionParams) {
    return nativeRun(handle(), sessionParams);
  }

  /** Cancels the running session, from any thread. */
  public void cancel() {
    synchronized (handleLock) {
      nativeCancel(nativeObj);
    }
  }

  /** Frees the native recognizer; later calls fail as on a 0 handle. */
  public void delete() {
    synchronized (handleLock) {
      if (nativeObj == 0) {
        return;
      }
      nativeDelete(nativeObj);
      nativeObj = 0;
    }
  }

  /** Fills buffer with audio; returns the count, 0 at the end, negative on failure. */
  protected abstract int read(byte[] buffer);

  protected abstract void handleRecognitionEvent(byte[] event);

  protected abstract void handleEndpointerEvent(byte[] event);

  protected abstract void handleAudioLevelEvent(byte[] event);

  protected abstract void handleHotwordEvent(byte[] event);

  private native long nativeConstruct();

  private native void nativeInit();

  private native int nativeInitFromFile(long handle, long rmHandle, String path);

  private native int nativeInitFromProto(long handle, long rmHandle, byte[] proto);

  private native byte[] nativeRun(long handle, byte[] sessionParams);

  private native int nativeCancel(long handle);

  private native void nativeDelete(long handle);
}
