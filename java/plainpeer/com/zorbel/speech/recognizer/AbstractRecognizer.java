package com.zorbel.speech.recognizer;

/**
 * A recognizer peer with only the natives and methods of the library's JNI
 * contract, and nothing of the shipped peer's own bookkeeping: it checks
 * that the native side needs no more of a Java class than that.
 */
public abstract class AbstractRecognizer {
  private long nativeObj;

  protected AbstractRecognizer() {
    nativeObj = nativeConstruct();
    nativeInit();
  }

  public long handle() {
    return nativeObj;
  }

  public int initFromFile(ResourceManager rm, String path) {
    return nativeInitFromFile(nativeObj, rm.handle(), path);
  }

  public int initFromProto(ResourceManager rm, byte[] def) {
    return nativeInitFromProto(nativeObj, rm.handle(), def);
  }

  public byte[] run(byte[] sessionParams) {
    return nativeRun(nativeObj, sessionParams);
  }

  public int cancel() {
    return nativeCancel(nativeObj);
  }

  public void delete() {
    nativeDelete(nativeObj);
    nativeObj = 0;
  }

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
