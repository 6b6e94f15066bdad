package com.zorbel.speech.context;

/**
 * Compiles a recognition context offline into files (for a contacts model,
 * a class FST and its symbol table), through the context-aware model that a
 * resource configuration defines as "context_model".
 *
 * <p>The methods are synchronized, so a delete or a re-initialisation never
 * runs during a compile of the same object. After {@link #delete} the handle
 * is 0 and every call answers false.
 */
public abstract class AbstractContextCompiler {
  private long nativeObj;

  protected AbstractContextCompiler() {
    nativeObj = nativeConstruct();
  }

  /** Loads the resources of a text pipeline definition; true on success. */
  public synchronized boolean initFromFile(String path, String[] modelDirs) {
    return nativeInitFromFile(nativeObj, path, modelDirs);
  }

  /** Loads the resources of a serialized pipeline definition; true on success. */
  public synchronized boolean initFromProto(byte[] pipelineDef, String[] modelDirs) {
    return nativeInitFromProto(nativeObj, pipelineDef, modelDirs);
  }

  /**
   * Writes the compiled form of a serialized RecognitionContext into
   * outputDir; secondPath is handed to the model unchanged. True on success.
   */
  public synchronized boolean compile(byte[] recognitionContext, String outputDir,
      String secondPath) {
    return nativeCompile(nativeObj, recognitionContext, outputDir, secondPath);
  }

  /** Frees the native compiler; true when something was freed. */
  public synchronized boolean delete() {
    boolean deleted = nativeDelete(nativeObj);
    nativeObj = 0;
    return deleted;
  }

  private native long nativeConstruct();

  private native boolean nativeDelete(long handle);

  private native boolean nativeInitFromFile(long handle, String path, String[] dirs);

  private native boolean nativeInitFromProto(long handle, byte[] proto, String[] dirs);

  private native boolean nativeCompile(long handle, byte[] context, String outputDir,
      String secondPath);
}
