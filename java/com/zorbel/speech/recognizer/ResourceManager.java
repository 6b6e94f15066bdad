package com.zorbel.speech.recognizer;

/**
 * The shared models of one or more recognizers, loaded once.
 *
 * <p>{@link #delete} and {@link #getNativeHandle} (and the init calls)
 * exclude each other through a small lock of this object; after delete the
 * handle is 0, so recognizers initialised with it from then on fail with 1,
 * and deleting twice is harmless. Recognizers that were initialised with
 * this manager keep using its native models: deleting the manager while any
 * of them is still alive is the caller's error, so delete every such
 * recognizer first.
 */
public class ResourceManager {
  /** Guards nativeObj; held through init, so a delete waits for a running init. */
  private final Object handleLock = new Object();

  private long nativeObj;

  public ResourceManager() {
    nativeObj = nativeConstruct();
  }

  /** Loads the resources of a text pipeline definition; true on success. */
  public boolean initFromFile(String path, String[] modelDirs) {
    synchronized (handleLock) {
      return nativeInitFromFile(nativeObj, path, modelDirs) == 0;
    }
  }

  /** Loads the resources of a serialized pipeline definition; true on success. */
  public boolean initFromProto(byte[] pipelineDef, String[] modelDirs) {
    synchronized (handleLock) {
      return nativeInitFromProto(nativeObj, pipelineDef, modelDirs) == 0;
    }
  }

  /** The native handle; 0 once deleted. */
  public long getNativeHandle() {
    synchronized (handleLock) {
      return nativeObj;
    }
  }

  /** Frees the models; every recognizer using them must be deleted first. */
  public void delete() {
    synchronized (handleLock) {
      if (nativeObj == 0) {
        return;
      }
      nativeDelete(nativeObj);
      nativeObj = 0;
    }
  }

  private native long nativeConstruct();

  private native int nativeInitFromFile(long handle, String path, String[] dirs);

  private native int nativeInitFromProto(long handle, byte[] proto, String[] dirs);

  private native void nativeDelete(long handle);
}
