package com.zorbel.speech.grammar;

/**
 * Compiles ABNF grammars into the decoder graph a recognizer loads, through
 * one native compiler per object.
 *
 * <p>Calling order: one init call, optionally {@link #readCache}, then any
 * number of {@link #compile} calls, each followed by the writes wanted (the
 * products of the last successful compile are written), optionally {@link
 * #writeCache}, and finally {@link #delete}. Every method reports failure as
 * false; the reason is in the native log. The methods are synchronized: a
 * call from a second thread waits for the one under way, so a delete never
 * frees the compiler under a compile.
 */
public abstract class AbstractGrammarCompiler {
  private long nativeObj;

  protected AbstractGrammarCompiler() {
    nativeObj = nativeConstruct();
  }

  /** The native handle; 0 once deleted. */
  protected synchronized long handle() {
    return nativeObj;
  }

  /** Loads the models of a text pipeline definition; true on success. */
  public synchronized boolean initFromFile(String configPath, String[] modelDirs) {
    return nativeInitFromFile(nativeObj, configPath, modelDirs);
  }

  /** Loads the models of a serialized pipeline definition; true on success. */
  public synchronized boolean initFromProto(byte[] pipelineDef, String[] modelDirs) {
    return nativeInitFromProto(nativeObj, pipelineDef, modelDirs);
  }

  /** Puts a pronunciation cache, read from dir's prons.cache, in front of the generator. */
  public synchronized boolean readCache(String dir) {
    return nativeReadCache(nativeObj, dir);
  }

  /**
   * Saves the cache to dir's prons.cache; onlyUsed keeps just the words looked up. False when no
   * cache was read before ({@link #readCache}); true with nothing written for an empty dir.
   */
  public synchronized boolean writeCache(String dir, boolean onlyUsed) {
    return nativeWriteCache(nativeObj, dir, onlyUsed);
  }

  /** Compiles an ABNF grammar (its bytes as they stand). */
  public synchronized boolean compile(byte[] abnf) {
    return nativeCompile(nativeObj, abnf);
  }

  public synchronized boolean writeClgFst(String fstPath, String symbolsPath) {
    return nativeWriteClgFst(nativeObj, fstPath, symbolsPath);
  }

  public synchronized boolean writeSemanticFst(String fstPath, String symbolsPath) {
    return nativeWriteSemanticFst(nativeObj, fstPath, symbolsPath);
  }

  public synchronized boolean writeOutputSymbolsToFile(String path) {
    return nativeWriteOutputSymbolsToFile(nativeObj, path);
  }

  public synchronized boolean writeSemanticSymbolsToFile(String path) {
    return nativeWriteSemanticSymbolsToFile(nativeObj, path);
  }

  /** Frees the native compiler; deleting twice is harmless. */
  public synchronized void delete() {
    nativeDelete(nativeObj);
    nativeObj = 0;
  }

  private native long nativeConstruct();

  private native boolean nativeDelete(long handle);

  private native boolean nativeInitFromFile(long handle, String configPath, String[] dirs);

  private native boolean nativeInitFromProto(long handle, byte[] pipelineDef, String[] dirs);

  private native boolean nativeReadCache(long handle, String dir);

  private native boolean nativeWriteCache(long handle, String dir, boolean onlyUsed);

  private native boolean nativeCompile(long handle, byte[] abnf);

  private native boolean nativeWriteClgFst(long handle, String fstPath, String symbolsPath);

  private native boolean nativeWriteSemanticFst(long handle, String fstPath, String symbolsPath);

  private native boolean nativeWriteOutputSymbolsToFile(long handle, String path);

  private native boolean nativeWriteSemanticSymbolsToFile(long handle, String path);
}
