/**
 * The test builds of the speech libraries can make the JNI layer's next
 * requests to the VM fail, as they fail when the Java heap is full: request
 * 0 attaches an engine thread, 1 allocates the audio read's array.
 */
final class JniRefusals {
  private JniRefusals() {}

  static native void refuse(int request, int times);
}
