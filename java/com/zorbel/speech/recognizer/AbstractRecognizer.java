package com.zorbel.speech.recognizer;

/**
 * One recognizer. Subclasses supply audio through {@link #read} and receive
 * serialized events through the four handlers, on the engine's threads.
 *
 * <p>{@link #cancel} may be called from any thread at any time, also while or
 * after another thread calls {@link #delete}: the two exclude each other
 * through a small lock of this object, which {@link #run} holds only for a
 * moment as it starts, so a cancel reaches a running session at once, and
 * which a cancel holds while it waits for a call under way (100 ms at most).
 * Once deleted, the handle is 0 and
 * every further call fails as it does on a recognizer without a native
 * object (init returns 1, run returns a result with status 1, cancel does
 * nothing); deleting twice is harmless.
 *
 * <p>Sessions and inits of one recognizer take turns: a {@link #run} or init
 * called while another thread's session runs waits until that session has
 * returned. One called from this recognizer's own {@link #read} or handlers,
 * inside its running session, is refused at once (run returns status 1, init
 * 1, both logged). A {@link #delete} while a session runs, from any thread,
 * cancels the session as {@link #cancel} does and returns; the native
 * recognizer is freed when the session's run returns (with status 4).
 *
 * <p>The resource manager of the last successful init stays loaded until this
 * recognizer is deleted, even when the manager is deleted first.
 */
public abstract class AbstractRecognizer {
  /** Guards nativeObj, resources, running and deletedWhileRunning. */
  private final Object handleLock = new Object();
  /** Held by each session and init: one at a time on a recognizer. */
  private final Object sessionLock = new Object();

  private long nativeObj;
  /** The manager of the last successful init; counted as one of its users. */
  private ResourceManager resources;
  /** Whether a session is in nativeRun. */
  private boolean running;
  /** A handle deleted while its session ran, freed when that session returns. */
  private long deletedWhileRunning;
  /**
   * Set by a cancel() or delete() that reaches the session under way, before
   * it cancels natively; cleared as run() starts a session. A read or handler
   * call that the cancel overtook on its way into Java does not begin.
   */
  private volatile boolean sessionCanceled;

  protected AbstractRecognizer() {
    nativeObj = nativeConstruct();
  }

  private long handle() {
    synchronized (handleLock) {
      return nativeObj;
    }
  }

  /** Whether this thread is in this recognizer's own read or a handler. */
  private boolean inOwnSession(long handle) {
    return handle != 0 && nativeInOwnSession(handle);
  }

  /** 0 on success, 1 on failure (also for a null or deleted manager). */
  public int initFromFile(ResourceManager rm, String pipelinePath) {
    return init(rm, (handle, rmHandle) -> nativeInitFromFile(handle, rmHandle, pipelinePath));
  }

  /** 0 on success, 1 on failure (also for a null or deleted manager). */
  public int initFromProto(ResourceManager rm, byte[] pipelineDef) {
    return init(rm, (handle, rmHandle) -> nativeInitFromProto(handle, rmHandle, pipelineDef));
  }

  private interface NativeInit {
    int call(long handle, long rmHandle);
  }

  /** An init in turn with the sessions; from this recognizer's own session, refused natively. */
  private int init(ResourceManager rm, NativeInit init) {
    long handle = handle();
    if (inOwnSession(handle)) {
      return init.call(handle, 0);  // refused and logged there
    }
    synchronized (sessionLock) {
      long rmHandle = rm == null ? 0 : rm.acquire();
      return keep(rm, rmHandle, init.call(handle(), rmHandle));
    }
  }

  /**
   * After an init with rm: on success rm replaces the manager in use (the
   * native side now uses rm); on failure the native side keeps its earlier
   * manager and rm's use ends. A 0 rmHandle was not counted.
   */
  private int keep(ResourceManager rm, long rmHandle, int result) {
    if (rmHandle == 0) {
      return result;
    }
    ResourceManager unused = rm;
    if (result == 0) {
      synchronized (handleLock) {
        if (nativeObj != 0) {
          unused = resources;
          resources = rm;
        }
      }
    }
    if (unused != null) {
      unused.release();
    }
    return result;
  }

  /** Blocks for one session; returns a serialized NativeRecognitionResult. */
  public byte[] run(byte[] sessionParams) {
    long current = handle();
    if (inOwnSession(current)) {
      return nativeRun(current, sessionParams);  // refused and logged there
    }
    synchronized (sessionLock) {
      long handle;
      synchronized (handleLock) {
        handle = nativeObj;
        running = handle != 0;
        sessionCanceled = false;
        // From here on a cancel() reaches this session, also before its
        // pipeline exists.
        nativeBeginRun(handle);
      }
      try {
        return nativeRun(handle, sessionParams);
      } finally {
        endRun();
      }
    }
  }

  /** Frees a recognizer that was deleted while its session ran. */
  private void endRun() {
    long doomed;
    ResourceManager unused = null;
    synchronized (handleLock) {
      running = false;
      doomed = deletedWhileRunning;
      deletedWhileRunning = 0;
      if (doomed != 0) {
        unused = resources;
        resources = null;
      }
    }
    if (doomed != 0) {
      nativeDelete(doomed);
    }
    if (unused != null) {
      unused.release();
    }
  }

  /**
   * Cancels the running session, from any thread: a cancel at any moment
   * after run() has begun its session and before it returns ends that
   * session with status 4 (STATUS_CANCELED), and no read() or handler call
   * begins after cancel() has returned. A read() or handler call already
   * running on another thread is waited for 100 ms at most: one that is
   * still running then goes on after cancel() has returned, and what it
   * brings back is dropped. A cancel with no session running does nothing;
   * nor does it reach a run() that still waits for another thread's session
   * of this recognizer to end.
   */
  public void cancel() {
    synchronized (handleLock) {
      if (running) {
        sessionCanceled = true;
      }
      nativeCancel(nativeObj);
    }
  }

  /**
   * Frees the native recognizer; later calls fail as on a 0 handle. A session
   * under way is cancelled as by {@link #cancel}, and the recognizer is freed
   * when it returns.
   */
  public void delete() {
    ResourceManager unused = null;
    synchronized (handleLock) {
      if (nativeObj == 0) {
        return;
      }
      if (running) {
        sessionCanceled = true;
        nativeCancel(nativeObj);
        deletedWhileRunning = nativeObj;
      } else {
        nativeDelete(nativeObj);
        unused = resources;
        resources = null;
      }
      nativeObj = 0;
    }
    if (unused != null) {
      unused.release();
    }
  }

  /** What readForEngine answers for a read that a cancel overtook. */
  private static final long CANCELED_READ = Long.MIN_VALUE;

  /** The engine's read: {@link #read}, unless the session was cancelled. */
  private long readForEngine(byte[] buffer) {
    if (sessionCanceled) {
      return CANCELED_READ;
    }
    return read(buffer);
  }

  /**
   * The engine's event of a kind (0 recognition, 1 endpointer, 2 audio
   * level, 3 hotword), handed to its handler unless the session was
   * cancelled.
   */
  private void eventForEngine(int kind, byte[] event) {
    if (sessionCanceled) {
      return;
    }
    switch (kind) {
      case 0:
        handleRecognitionEvent(event);
        break;
      case 1:
        handleEndpointerEvent(event);
        break;
      case 2:
        handleAudioLevelEvent(event);
        break;
      default:
        handleHotwordEvent(event);
        break;
    }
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

  private native void nativeBeginRun(long handle);

  private native byte[] nativeRun(long handle, byte[] sessionParams);

  private native boolean nativeInOwnSession(long handle);

  private native int nativeCancel(long handle);

  private native void nativeDelete(long handle);
}
