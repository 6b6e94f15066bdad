package com.zorbel.speech.grammar.zumbrel;

import java.util.function.LongConsumer;

/**
 * A native handle and the calls that use it. A call holds a use for its
 * duration; {@link #delete} hides the handle at once (later calls get 0,
 * which the native side refuses and logs) and frees the object when the last
 * use ends, so neither a delete from another thread nor one from a validator
 * callback frees an object under a call. A change of the object waits until
 * no other thread uses it, and is refused from a thread that holds a use (a
 * callback inside a tag that reads the object).
 */
final class NativeUse {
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

  /** A use held by an object rather than a call (a frame of its manager). */
  synchronized long retain() {
    if (handle == 0 || deleted) return 0;
    uses++;
    return handle;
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
