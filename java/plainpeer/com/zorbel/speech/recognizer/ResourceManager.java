package com.zorbel.speech.recognizer;

/** A resource-manager peer with only the natives of the library's JNI contract. */
public class ResourceManager {
  private long nativeObj = nativeConstruct();

  long handle() {
    return nativeObj;
  }

  public int initFromFile(String path, String[] dirs) {
    return nativeInitFromFile(nativeObj, path, dirs);
  }

  public void delete() {
    nativeDelete(nativeObj);
    nativeObj = 0;
  }

  private native long nativeConstruct();

  private native int nativeInitFromFile(long handle, String path, String[] dirs);

  private native int nativeInitFromProto(long handle, byte[] proto, String[] dirs);

  private native void nativeDelete(long handle);
}
