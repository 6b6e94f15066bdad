package com.zorbel.speech.recognizer;

/**
 * One recognizer. Subclasses supply audio through {@link #read} and receive
 * serialized events through the four handlers, on the engine's threads.
 */
public abstract class AbstractRecognizer {
  private long nativeObj;

  protected AbstractRecognizer() {
    nativeObj = nativeConstruct();
  }

  /** 0 on success, 1 on failure. */
  public int initFromFile(ResourceManager rm, String pipelinePath) {
    return nativeInitFromFile(nativeObj, rm.getNativeHandle(), pipelinePath);
  }

  /** 0 on success, 1 on failure. */
  public int initFromProto(ResourceManager rm, byte[] pipelineDef) {
    return nativeInitFromProto(nativeObj, rm.getNativeHandle(), pipelineDef);
  }

  /** Blocks for one session; returns a serialized NativeRecognitionResult. */
  public byte[] run(byte[] sessionParams) {
    return nativeRun(nativeObj, sessionParams);
  }

  /** Cancels the running session, from any thread. */
  public void cancel() {
    nativeCancel(nativeObj);
  }

  public void delete() {
    nativeDelete(nativeObj);
    nativeObj = 0;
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
