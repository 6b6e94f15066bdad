package com.zorbel.speech.grammar.zumbrel;

/**
 * The application's argument validators for the tagger: native kinds (sets,
 * maps, contacts, the date-annotation library for "TIME") and types that
 * this object validates itself. Subclasses override {@link #getPosterior}
 * and {@link #canonicalize} for the types given to {@link
 * #addJavaValidator}; the tagger calls them on its calling thread. An add or
 * set call with a null argument changes nothing (the native log says which).
 * An add or set call waits while other threads' tags use these validators,
 * and changes nothing when made from a callback of a tag that uses them.
 */
public class UserValidators {
  final Tagger.NativeUse use;

  /**
   * Validators with the contact settings of a serialized {@code
   * ZumbrelConfig}; {@link #isValid} is false when it does not parse.
   */
  public UserValidators(byte[] zumbrelConfig) {
    use = new Tagger.NativeUse(nativeCreate(zumbrelConfig), this::nativeDelete);
  }

  public boolean isValid() {
    return use.peek() != 0;
  }

  /** This object scores and canonicalizes arguments of the type. */
  public void addJavaValidator(String type) {
    use.change(v -> nativeAddJavaValidator(v, type));
  }

  /** The date-annotation library at libraryPath validates "TIME" (other types are ignored). */
  public void addTrovelinValidator(String type, String libraryPath, int option) {
    use.change(v -> nativeAddTrovelinValidator(v, type, libraryPath, option));
  }

  /** Values of the type canonicalize through keys[i] -> values[i]. */
  public void addMapBasedValidator(String type, String[] keys, String[] values) {
    use.change(v -> nativeAddMapBasedValidator(v, type, keys, values));
  }

  /** The type accepts exactly these values. */
  public void addUserValidator(String type, String[] values) {
    use.change(v -> nativeAddUserValidator(v, type, values));
  }

  /** The contacts that "CONTACT" arguments name. */
  public void setContacts(String[] contacts) {
    use.change(v -> nativeSetContacts(v, contacts));
  }

  /**
   * The canonical form of a value of a Java type; null leaves it to the
   * native validators. By default the value itself.
   */
  public String canonicalize(String type, String value) {
    return value;
  }

  /** The posterior of a value of a Java type, 0 to 1; 0 drops it. By default 0.5. */
  public float getPosterior(String type, String value) {
    return 0.5f;
  }

  /**
   * Frees the native validators (once no tag uses them); deleting twice is
   * harmless.
   */
  public void delete() {
    use.delete();
  }

  private native long nativeCreate(byte[] zumbrelConfig);

  private native void nativeDelete(long validators);

  private native void nativeAddJavaValidator(long validators, String type);

  private native void nativeAddTrovelinValidator(
      long validators, String type, String libraryPath, int option);

  private native void nativeAddMapBasedValidator(
      long validators, String type, String[] keys, String[] values);

  private native void nativeAddUserValidator(long validators, String type, String[] values);

  private native void nativeSetContacts(long validators, String[] contacts);
}
