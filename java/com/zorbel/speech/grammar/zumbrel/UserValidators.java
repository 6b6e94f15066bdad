package com.zorbel.speech.grammar.zumbrel;

/**
 * The application's argument validators for the tagger: native kinds (sets,
 * maps, contacts, the date-annotation library for "TIME") and types that
 * this object validates itself. Subclasses override {@link #getPosterior}
 * and {@link #canonicalize} for the types given to {@link
 * #addJavaValidator}; the tagger calls them on its calling thread. An add or
 * set call with a null argument changes nothing (the native log says which).
 */
public class UserValidators {
  private long nativeObj;

  /**
   * Validators with the contact settings of a serialized {@code
   * ZumbrelConfig}; {@link #isValid} is false when it does not parse.
   */
  public UserValidators(byte[] zumbrelConfig) {
    nativeObj = nativeCreate(zumbrelConfig);
  }

  public boolean isValid() {
    return nativeObj != 0;
  }

  /** The handle of validators; 0, which the native side refuses, for null. */
  static long handleOf(UserValidators validators) {
    return validators == null ? 0 : validators.nativeObj;
  }

  /** This object scores and canonicalizes arguments of the type. */
  public void addJavaValidator(String type) {
    nativeAddJavaValidator(nativeObj, type);
  }

  /** The date-annotation library at libraryPath validates "TIME" (other types are ignored). */
  public void addTrovelinValidator(String type, String libraryPath, int option) {
    nativeAddTrovelinValidator(nativeObj, type, libraryPath, option);
  }

  /** Values of the type canonicalize through keys[i] -> values[i]. */
  public void addMapBasedValidator(String type, String[] keys, String[] values) {
    nativeAddMapBasedValidator(nativeObj, type, keys, values);
  }

  /** The type accepts exactly these values. */
  public void addUserValidator(String type, String[] values) {
    nativeAddUserValidator(nativeObj, type, values);
  }

  /** The contacts that "CONTACT" arguments name. */
  public void setContacts(String[] contacts) {
    nativeSetContacts(nativeObj, contacts);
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

  /** Frees the native validators; deleting twice is harmless. */
  public void delete() {
    nativeDelete(nativeObj);
    nativeObj = 0;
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
