package com.zorbel.android.libraries.vurn.common.behaviors;

/**
 * Java peer of the native box-tracking behaviour. {@link #newInstance} makes
 * the native object; boxes are tracked once a camera processor it was added
 * to has started. Every method is synchronized, so {@link #release} never
 * overlaps another call on this peer; after it the handle is 0 and the calls
 * answer false, 0 or -1.
 */
public class BoxTrackingNativeImpl {
  private long mNativeInstance;

  public synchronized long getNativeInstance() {
    return mNativeInstance;
  }

  public synchronized native long newInstance();

  /** A new box in frame pixels; its id, or -1 when not attached. */
  public synchronized native int register(float centerX, float centerY, float width, float height);

  public synchronized native void unregister(int id);

  public synchronized native void unregisterAll();

  public synchronized native boolean getTracked(int id);

  public synchronized native float getCenterX(int id);

  public synchronized native float getCenterY(int id);

  public synchronized native float getWidth(int id);

  public synchronized native float getHeight(int id);

  public synchronized native float getScale(int id);

  public synchronized native float getRotation(int id);

  public synchronized native void release();
}
