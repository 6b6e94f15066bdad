package com.zorbel.speech.recognizer;

/**
 * The shared models of one or more recognizers, loaded once.
 *
 * <p>{@link #delete}, {@link #getNativeHandle} and the init calls exclude
 * each other through a small lock of this object. After delete the handle is
 * 0: recognizers initialised with this manager from then on fail with 1, and
 * deleting twice is harmless. Recognizers already initialised with it keep
 * using its native models, so those stay loaded until the last such
 * recognizer is deleted (or initialised with another manager); only then is
 * the native manager freed.
 *
 * <p>{@link #initFromFile} and {@link #initFromProto} may be called again,
 * in any mix: on success the new models replace the held ones for
 * recognizers initialised from then on, while recognizers initialised
 * earlier keep theirs (freed with the last of them); on failure the held
 * models stay.
 */
public class ResourceManager {
  /** Guards the fields below; held through init, so a delete waits for it. */
  private final Object handleLock = new Object();

  private long nativeObj;
  /** Live recognizers whose last successful init used this manager. */
  private int users = 0;
  private boolean deleted = false;

  public ResourceManager() {
    nativeObj = nativeConstruct();
  }

  /** Loads the resources of a text pipeline definition; true on success. */
  public boolean initFromFile(String path, String[] modelDirs) {
    synchronized (handleLock) {
      return nativeInitFromFile(deleted ? 0 : nativeObj, path, modelDirs) == 0;
    }
  }

  /** Loads the resources of a serialized pipeline definition; true on success. */
  public boolean initFromProto(byte[] pipelineDef, String[] modelDirs) {
    synchronized (handleLock) {
      return nativeInitFromProto(deleted ? 0 : nativeObj, pipelineDef, modelDirs) == 0;
    }
  }

  /** The native handle; 0 once deleted. */
  public long getNativeHandle() {
    synchronized (handleLock) {
      return deleted ? 0 : nativeObj;
    }
  }

  /**
   * Frees the models, at once when no live recognizer uses them, else when
   * the last one of those is deleted.
   */
  public void delete() {
    synchronized (handleLock) {
      if (deleted) {
        return;
      }
      deleted = true;
      if (users == 0) {
        freeNative();
      }
    }
  }

  /** The handle, counted as one more user; 0 (and not counted) once deleted. */
  long acquire() {
    synchronized (handleLock) {
      if (deleted) {
        return 0;
      }
      users++;
      return nativeObj;
    }
  }

  /** Ends one use counted by {@link #acquire}. */
  void release() {
    synchronized (handleLock) {
      users--;
      if (users == 0 && deleted) {
        freeNative();
      }
    }
  }

  private void freeNative() {
    nativeDelete(nativeObj);
    nativeObj = 0;
  }

  private native long nativeConstruct();

  private native int nativeInitFromFile(long handle, String path, String[] dirs);

  private native int nativeInitFromProto(long handle, byte[] proto, String[] dirs);

  private native void nativeDelete(long handle);
}
