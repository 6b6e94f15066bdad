package com.zorbel.android.libraries.vurn.common.behaviors;

/**
 * Java peer of the native stability-detection behaviour. The mapping calls
 * read and write the float fields "x" and "y" of their point objects, as
 * fractions of the frame size. Every method is synchronized, so
 * {@link #release} never overlaps another call on this peer; after it the
 * handle is 0 and the calls answer false, 0 or -1.
 */
public class StabilityDetectionNativeImpl {
  private long mNativeInstance;

  public synchronized long getNativeInstance() {
    return mNativeInstance;
  }

  /** The default options. */
  public synchronized native long newInstance();

  /** boxFraction sets both box fractions. */
  public synchronized native long newInstance(
      double boxFraction, double motionThreshold, int stableFrames);

  public synchronized native boolean stable();

  /** 0: no change since the last call, 1: became stable, 2: became unstable; -1 unattached. */
  public synchronized native int getUpdate();

  public synchronized native void anchorNext();

  public synchronized native boolean mapFromAnchor(Object in, Object out);

  public synchronized native boolean mapToAnchor(Object in, Object out);

  public synchronized native int getLastFeatureCount();

  public synchronized native void release();
}
