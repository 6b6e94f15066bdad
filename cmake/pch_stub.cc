// Empty source: the target exists to build the precompiled headers.
