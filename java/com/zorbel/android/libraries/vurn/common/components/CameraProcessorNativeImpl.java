package com.zorbel.android.libraries.vurn.common.components;

import java.nio.ByteBuffer;

/**
 * Java peer of the native camera processor. Add the behaviours, then
 * {@link #start}, {@link #process} each camera frame (refused while the
 * tracker is busy, and for a layout that does not fit the direct buffer or
 * differs from the first accepted frame's), {@link #stop}, {@link #release}.
 * The pixels are copied, so the buffer is free again on return. Every method
 * is synchronized, so {@link #release} never overlaps another call on this
 * peer.
 */
public class CameraProcessorNativeImpl {
  private long mNativeInstance;

  public synchronized long getNativeInstance() {
    return mNativeInstance;
  }

  public synchronized native long newInstance();

  /** behavior: an object with getNativeInstance()J naming a live behaviour. */
  public synchronized native boolean addBehavior(Object behavior);

  public synchronized native void start();

  public synchronized native void stop();

  public synchronized native boolean process(
      int width, int height, int numChannels, int pixelStride, int rowStride, ByteBuffer buffer);

  public synchronized native void release();
}
