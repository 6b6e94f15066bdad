package com.zorbel.speech.recognizer;

/** The shared models of one or more recognizers, loaded once. */
public class ResourceManager {
  private long nativeObj;

  public ResourceManager() {
    nativeObj = nativeConstruct();
  }

  /** Loads the resources of a text pipeline definition; true on success. */
  public boolean initFromFile(String path, String[] modelDirs) {
    return nativeInitFromFile(nativeObj, path, modelDirs) == 0;
  }

  /** Loads the resources of a serialized pipeline definition; true on success. */
  public boolean initFromProto(byte[] pipelineDef, String[] modelDirs) {
    return nativeInitFromProto(nativeObj, pipelineDef, modelDirs) == 0;
  }

  public long getNativeHandle() {
    return nativeObj;
  }

  /** Frees the models; every recognizer using them must be deleted first. */
  public void delete() {
    nativeDelete(nativeObj);
    nativeObj = 0;
  }

  private native long nativeConstruct();

  private native int nativeInitFromFile(long handle, String path, String[] dirs);

  private native int nativeInitFromProto(long handle, byte[] proto, String[] dirs);

  private native void nativeDelete(long handle);
}
