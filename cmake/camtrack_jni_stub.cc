// libcamtrack_jni is built from its components' objects; a shared library
// target needs one source of its own until the JNI peers provide it.
