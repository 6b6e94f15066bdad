package com.zorbel.speech.grammar.zumbrel;

import java.util.function.LongConsumer;

/**
 * The semantic tagger: parses a text against the actions of a frame and
 * returns the ranked hypotheses as a serialized {@code ZumbrelTaggerResults}
 * (empty, never null, when nothing matches). Calls run on the calling
 * thread; Java validators are called back on it. Any number of threads may
 * tag at once; a delete of the tagger, a frame or validators while a tag
 * uses them (from another thread or a validator callback) frees them when
 * that tag returns.
 */
public final class Tagger {
  private final NativeUse use;

  private Tagger(long handle) {
    use = new NativeUse(handle, Tagger::nativeDelete);
  }

  /**
   * A tagger for a serialized {@code ZumbrelConfig}; null when it does not
   * parse or its validators cannot be built (the reason is in the native log).
   */
  public static Tagger create(byte[] zumbrelConfig) {
    long handle = nativeConstruct(zumbrelConfig);
    return handle == 0 ? null : new Tagger(handle);
  }

  /** The best hypothesis, as serialized results; empty for a null argument. */
  public byte[] tag(ActionFrame frame, UserValidators validators, String text) {
    return withUses(frame, validators, (t, f, v) -> nativeTag(t, f, v, text));
  }

  /** At most n hypotheses, best first, as serialized results. */
  public byte[] tagAndGetNBest(ActionFrame frame, UserValidators validators, String text, int n) {
    return withUses(frame, validators, (t, f, v) -> nativeTagAndGetNBest(t, f, v, text, n));
  }

  /**
   * Frees the native tagger (once no call uses it); deleting twice is
   * harmless.
   */
  public void delete() {
    use.delete();
  }

  private interface TagCall {
    byte[] run(long tagger, long frame, long validators);
  }

  /** Runs call with uses of this tagger, the frame and the validators (0 for a null or deleted one). */
  private byte[] withUses(ActionFrame frame, UserValidators validators, TagCall call) {
    long tagger = use.acquire();
    long frameHandle = frame == null ? 0 : frame.use.acquire();
    long validatorsHandle = validators == null ? 0 : validators.use.acquire();
    try {
      return call.run(tagger, frameHandle, validatorsHandle);
    } finally {
      if (validatorsHandle != 0) validators.use.release();
      if (frameHandle != 0) frame.use.release();
      if (tagger != 0) use.release();
    }
  }

  private static native long nativeConstruct(byte[] zumbrelConfig);

  private static native void nativeDelete(long tagger);

  private static native byte[] nativeTagAndGetNBest(
      long tagger, long frame, long userValidators, String text, int n);

  private static native byte[] nativeTag(long tagger, long frame, long userValidators, String text);

  /**
   * A native handle and the calls that use it. A call holds a use for its
   * duration; {@link #delete} hides the handle at once (later calls get 0,
   * which the native side refuses and logs) and frees the object when the last
   * use ends, so neither a delete from another thread nor one from a validator
   * callback frees an object under a call. A change of the object waits until
   * no other thread uses it, and is refused from a thread that holds a use (a
   * callback inside a tag that reads the object).
   */
  static final class NativeUse {
    private final LongConsumer free;
    private long handle;
    private boolean deleted = false;
    private boolean changing = false;
    private int uses = 0;
    private final ThreadLocal<int[]> held = ThreadLocal.withInitial(() -> new int[1]);

    NativeUse(long handle, LongConsumer free) {
      this.handle = handle;
      this.free = free;
    }

    /** The handle, 0 once deleted; for checks only, not for calls. */
    synchronized long peek() {
      return deleted ? 0 : handle;
    }

    /** Starts a use: the handle, or 0 (and no use to end) once deleted. */
    synchronized long acquire() {
      while (changing && held.get()[0] == 0) waitUninterruptibly();
      if (handle == 0 || deleted) return 0;
      uses++;
      held.get()[0]++;
      return handle;
    }

    /** Ends a use that acquire() started with a handle other than 0. */
    void release() {
      synchronized (this) {
        held.get()[0]--;
      }
      unretain();
    }

    /**
     * A use held by an object rather than a call (a frame of its manager),
     * taken while a call holds one: counted even when a delete has come
     * meanwhile, since the object is not freed yet and the holder will end it.
     */
    synchronized void retain() {
      uses++;
    }

    /** Ends a use that retain() started. */
    void unretain() {
      long doomed = 0;
      synchronized (this) {
        uses--;
        if (uses == 0) {
          notifyAll();
          if (deleted && !changing) {
            doomed = handle;
            handle = 0;
          }
        }
      }
      if (doomed != 0) free.accept(doomed);
    }

    /**
     * Runs change on the handle (0 once deleted) while no call uses it; false,
     * without running it, on a thread that holds a use.
     */
    boolean change(LongConsumer change) {
      long target;
      synchronized (this) {
        if (held.get()[0] > 0) return false;
        while (changing) waitUninterruptibly();
        changing = true;
        while (uses > 0) waitUninterruptibly();
        target = deleted ? 0 : handle;
      }
      try {
        change.accept(target);
      } finally {
        long doomed = 0;
        synchronized (this) {
          changing = false;
          notifyAll();
          if (deleted && uses == 0 && handle != 0) {
            doomed = handle;
            handle = 0;
          }
        }
        if (doomed != 0) free.accept(doomed);
      }
      return true;
    }

    /** Hides the handle; frees it now, or when the last use ends. Twice is harmless. */
    void delete() {
      long doomed = 0;
      synchronized (this) {
        if (deleted || handle == 0) return;
        deleted = true;
        if (uses == 0 && !changing) {
          doomed = handle;
          handle = 0;
        }
      }
      if (doomed != 0) free.accept(doomed);
    }

    private void waitUninterruptibly() {
      boolean interrupted = false;
      while (true) {
        try {
          wait();
          break;
        } catch (InterruptedException e) {
          interrupted = true;
        }
      }
      if (interrupted) Thread.currentThread().interrupt();
    }
  }
}
